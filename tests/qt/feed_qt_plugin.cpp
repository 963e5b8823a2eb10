// Feeds files to the Qt image-format plugin as Qt would, without Qt's plugin search: the
// plugin loaded by its path, a handler made for each file on disk (by content, as a viewer
// asks) and for its bytes in memory (by key), every page read whole, scaled down and clipped.
// Whatever a file holds, each read ends in an image or in a pcxfilter warning (never both,
// never neither), an image has the size the handler announced, and no kernel block or file
// handle is left behind. Built with the sanitizers, this runs the plugin's code under them
// although Qt itself is not.
//
//   feed_qt_plugin PLUGIN FOLDER...
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QPluginLoader>
#include <QRect>
#include <QSize>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "kernel/kernel.h"

namespace {

// The warnings said since the last take(), the plugin's own counted apart.
struct Said {
    int ours = 0;
    int others = 0;
};
Said said;

void listen(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (text.startsWith(QStringLiteral("pcxfilter"))) {
        ++said.ours;
    } else {
        ++said.others;
    }
}

struct Counts {
    int reads = 0;
    int images = 0;
    int faults = 0;
};

enum class Ask { Whole, Scaled, Clipped };

void fault(const std::string& what, const char* why, Counts& counts) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), why);
    ++counts.faults;
}

// One read of the handler's current page; true for an image.
bool readOne(QImageIOHandler& handler, Ask ask, const std::string& what, Counts& counts) {
    const QSize size = handler.option(QImageIOHandler::Size).toSize();
    QSize expected = size;
    if (size.isValid() && ask == Ask::Scaled) {
        expected = QSize(size.width() / 3 + 1, size.height() / 2 + 1);
        handler.setOption(QImageIOHandler::ScaledSize, expected);
    } else if (size.isValid() && ask == Ask::Clipped) {
        const QRect part(size.width() / 4, size.height() / 3, size.width() / 2 + 1,
                         size.height() / 3 + 1);
        handler.setOption(QImageIOHandler::ClipRect, part);
        expected = part.intersected(QRect(QPoint(0, 0), size)).size();
    }
    said = Said{};
    QImage image;
    const bool read = handler.read(&image);
    ++counts.reads;
    if (said.others > 0) {
        fault(what, "a warning not in the plugin's words", counts);
    }
    if (read == image.isNull()) {
        fault(what, read ? "read without an image" : "an image and a failure", counts);
    } else if (!read && said.ours != 1) {
        fault(what, "failed without exactly one warning", counts);
    } else if (read && (!size.isValid() || image.size() != expected)) {
        fault(what, "an image of another size than announced", counts);
    }
    handler.setOption(QImageIOHandler::ScaledSize, QSize());
    handler.setOption(QImageIOHandler::ClipRect, QRect());
    counts.images += read;
    return read;
}

// Every page of the device through a fresh handler, each asked for in the given way.
void readAll(const QImageIOPlugin& plugin, QIODevice& device, const QByteArray& format, Ask ask,
             const std::string& what, Counts& counts) {
    std::unique_ptr<QImageIOHandler> handler(plugin.create(&device, format));
    if (!handler) {
        fault(what, "no handler", counts);
        return;
    }
    const int pages = handler->imageCount();
    if (pages < 0) {
        fault(what, "a negative page count", counts);
    }
    // At least one read, so that a file of no pages gets its warning too.
    int page = 0;
    do {
        readOne(*handler, ask, what + " page " + std::to_string(page + 1), counts);
        ++page;
    } while (page < pages && handler->jumpToNextImage());
    if (page < pages) {
        fault(what, "could not walk to every page it counted", counts);
    }
}

void feed(const QImageIOPlugin& plugin, const std::string& path, Counts& counts) {
    const QString name = QString::fromStdString(path);
    for (Ask ask : {Ask::Whole, Ask::Scaled, Ask::Clipped}) {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly)) {
            fault(path, "cannot be opened", counts);
            return;
        }
        // Asked by content, as a viewer does for a file without a suffix.
        if (plugin.capabilities(&file, QByteArray()) & QImageIOPlugin::CanRead) {
            readAll(plugin, file, QByteArray(), ask, path, counts);
        }
        file.seek(0);
        QBuffer memory;
        memory.setData(file.readAll());
        memory.open(QIODevice::ReadOnly);
        readAll(plugin, memory, QByteArrayLiteral("dcx"), ask, path + " (memory)", counts);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: feed_qt_plugin PLUGIN FOLDER...\n");
        return 2;
    }
    qInstallMessageHandler(listen);
    QPluginLoader loader(QString::fromLocal8Bit(argv[1]));
    auto* plugin = qobject_cast<QImageIOPlugin*>(loader.instance());
    if (plugin == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1],
                     loader.errorString().toLocal8Bit().constData());
        return 2;
    }
    int files = 0;
    Counts counts;
    for (int i = 2; i < argc; ++i) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
            if (entry.is_regular_file()) {
                ++files;
                feed(*plugin, entry.path().string(), counts);
            }
        }
    }
    const int64_t blocks = kernelLiveBlocks();
    const int64_t handles = kernelLiveHandles();
    std::printf("%d files: %d reads, %d images, %d refused; %d faults; %lld blocks and %lld files "
                "left open\n",
                files, counts.reads, counts.images, counts.reads - counts.images, counts.faults,
                static_cast<long long>(blocks), static_cast<long long>(handles));
    return files > 0 && counts.faults == 0 && blocks == 0 && handles == 0 ? 0 : 1;
}
