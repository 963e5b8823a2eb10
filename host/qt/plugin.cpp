// The plugin's entry point: keys pcx and dcx, each paired with its MIME types in pcxfilter.json.
#include <QImageIOPlugin>

#include "host/qt/handler.h"

namespace pcxqt {

class Plugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "pcxfilter.json")

  public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override {
        if (format == "pcx" || format == "dcx") {
            return {CanRead | CanWrite};
        }
        // Asked by content: a viewer that picks plugins by bytes finds DCX too.
        Capabilities found;
        if (format.isEmpty() && device != nullptr && device->isReadable() &&
            peekContent(device) != Content::None) {
            found |= CanRead;
        }
        return found;
    }

    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override {
        auto* handler = new Handler;
        handler->setDevice(device);
        if (format.isEmpty()) {
            handler->setFormat(peekContent(device) == Content::Dcx ? "dcx" : "pcx");
        } else {
            handler->setFormat(format);
        }
        return handler;
    }
};

bool filterReady() {
    static const char anchor = 0;
    const std::string& problem = pcxhost::pluginFilterProblem(&anchor);
    if (problem.empty()) {
        return true;
    }
    qWarning("pcxfilter: %s", problem.c_str());
    return false;
}

} // namespace pcxqt

#include "plugin.moc"
