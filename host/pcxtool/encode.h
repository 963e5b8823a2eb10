// The two sides of pcxtool encode: the sources read into pages (encode.cpp), and the pages
// written into their target (edit.cpp).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "host/client/convert.h"
#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/formats/formats.h"
#include "host/pcxtool/commands.h"
#include "host/pcxtool/compact.h"

namespace pcxtool {

pcxhost::Failure severalPagesIntoPcx(const std::string& output, size_t pages);
// The output is left as it was, since a source failed.
pcxhost::Failure notWritten(const std::string& output);

// Every image of every source as a page: a TIFF holds any number of them. PCX and DCX
// sources give their pages as stored, unless --bits asks for a depth. Every page is read
// before the output is written, so a bad source leaves the output as it was; the pages of a
// file of several (a fax TIFF of a hundred pages, say) are read one at a time as they are
// written instead, so only one is in memory. Each file is opened once to count its images
// and once to read them, in order.
class EncodeSources {
  public:
    EncodeSources(const std::vector<std::string>& inputs, const EncodeOptions& options)
        : inputs_(inputs), options_(options) {}
    // Lists the pages of every input; false when an input could not be read (each reported).
    bool plan();
    // Reads every page not left until it is written, side by side with jobs; false when one
    // failed (each reported).
    bool read(int jobs);

    size_t size() const { return sources_.size(); }
    const std::vector<StoredPage>& stored() const { return stored_; }
    // Page i, read now when it waits to be read as it is written. Throws what reading throws.
    const pcxhost::PageSource& page(size_t i);
    // The same, with a failure to read it thrown as SourceFailure.
    const pcxhost::PageSource& sourcePage(size_t i);
    // Drops page i when it was read only to be written.
    void done(size_t i);

  private:
    struct Input {
        size_t file;
        int32_t index;
        bool several; // one of several images of its file, read only when it is written
        bool pcx;     // a page of a PCX or DCX file
        bool last;    // the last image of its file
    };
    void planFile(size_t file);
    pcxhost::Failure failureOf(size_t i, const std::exception& error) const;
    void prepare(size_t i);
    void preparePcx(size_t i);
    void prepareImage(size_t i);
    int32_t streamedDepth(pcxhost::PageSource& page) const;

    const std::vector<std::string>& inputs_;
    const EncodeOptions& options_;
    std::vector<Input> sources_;
    std::vector<StoredPage> stored_;
    std::vector<pcxhost::DescribedPage> described_; // of each PCX page, as planned
    std::vector<pcxhost::PageSource> pages_;
    // The file of several images being written, open from its first image to its last.
    std::unique_ptr<pcxhost::ImageReader> several_;
};

// Writes the pages of sources into output (standard output for "-") as options ask; every
// failure is reported. Returns the exit status.
int writeEncoded(EncodeSources& sources, const std::string& output, const EncodeOptions& options);

} // namespace pcxtool
