// The Qt image-format handler for PCX and DCX: pages read through the client library as the
// QImage format that keeps them, DCX pages walked as the images of one file, and images written
// as a page at 1, 4, 8 or 24 bits. Built once against Qt 6 and once against Qt 5.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QRect>
#include <QSize>
#include <QVariant>

#include <memory>
#include <optional>
#include <string>

#include "host/client/describe.h"
#include "host/client/plugin.h"

namespace pcxqt {

// What a file starts with, from its first bytes: a DCX page table's signature, or a PCX
// header of a page the filter decodes.
enum class Content { None, Pcx, Dcx };
Content contentOf(const QByteArray& head);
Content peekContent(QIODevice* device);

// The filter, opened on first use; false with the reason sent through qWarning.
bool filterReady();

class Handler : public QImageIOHandler {
  public:
    Handler() = default;
    ~Handler() override;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    bool canRead() const override;
    bool read(QImage* image) override;
    bool write(const QImage& image) override;

    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant& value) override;
    bool supportsOption(ImageOption option) const override;

    int imageCount() const override;
    bool jumpToImage(int imageNumber) override;
    bool jumpToNextImage() override;
    int currentImageNumber() const override;

  private:
    // The device's bytes as a file the filter opens by name, counted once.
    struct Source {
        std::string path;
        std::string shown; // the name in messages
        std::unique_ptr<pcxhost::MemoryFile> memory;
        int32_t pages = 0;
        std::optional<pcxhost::Failure> failure;
    };
    const Source& source() const;
    // The current page's description (from the source's first open on), or its failure.
    const pcxhost::DescribedPage& page() const;
    // The rectangle of the page decoded and the size it comes out at.
    QRect clip(const FileInfo& info) const;
    QSize outputSize(const FileInfo& info) const;
    bool scaled(const FileInfo& info) const;
    QImage::Format formatOf(const FileInfo& info) const;

    mutable std::unique_ptr<Source> source_;
    mutable std::optional<pcxhost::DescribedPage> page_;
    int current_ = 0;
    QSize scaledSize_;
    QRect clipRect_;
    QRect scaledClipRect_;
    QByteArray subType_;
};

} // namespace pcxqt
