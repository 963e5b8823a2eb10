// pcxtool info: every page of each file described, as lines or as JSON.
#include <algorithm>
#include <concepts>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "host/client/describe.h"
#include "host/client/filter.h"
#include "host/pcxtool/commands.h"
#include "host/pcxtool/compact.h"
#include "host/pcxtool/jobs.h"
#include "host/pcxtool/json.h"
#include "host/pcxtool/streams.h"
#include "interface/results.h"

namespace pcxtool {

using namespace pcxhost;

namespace {

// Text and numbers put together as a stream would, without the C++ locale a stream sets up.
struct Text {
    // Collects the characters; runInfo moves them out once a file is finished, so the Text is not
    // used after that.
    std::string text;
    Text& operator<<(std::string_view part) {
        text += part;
        return *this;
    }
    // The template takes every integral type, so a char or an 8-bit field comes out as its number,
    // not as a character.
    template <std::integral Number> Text& operator<<(Number number) {
        text += std::to_string(number);
        return *this;
    }
};

// Writes by size, so a NUL byte inside the text does not cut it short. The caller holds
// outputLock().
void put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string jsonError(const Failure& failure) {
    return "{\"page\": " + std::to_string(failure.page) +
           ", \"code\": " + jsonString(failure.code) +
           ", \"message\": " + jsonString(failure.what()) + "}";
}

// A file's pages as JSON: the file, its container and unlisted bytes, the pages that failed,
// then the pages that read.
void describeJson(Text& out, const std::string& file, const std::string& shown, int32_t total,
                  const std::vector<FileInfo>& pages, const std::vector<Failure>& failures) {
    uint64_t unlisted = 0;
    try {
        unlisted = measureFile(file, file).unlisted;
    } catch (const Failure&) {
        // Read a moment ago by the filter; a file gone since has nothing unlisted.
    }
    out << "  {\"file\": " << jsonString(shown)
        << ", \"container\": " << jsonString(isDcx(file) ? "dcx" : "pcx")
        << ", \"pages\": " << total << ", \"unlistedBytes\": " << unlisted;
    if (!failures.empty()) {
        out << ", \"errors\": [";
        for (size_t f = 0; f < failures.size(); ++f) {
            out << (f ? ", " : "") << jsonError(failures[f]);
        }
        out << "]";
    }
    out << ", \"page\": [";
    for (size_t p = 0; p < pages.size(); ++p) {
        const FileInfo& info = pages[p];
        out << (p ? ", " : "") << "{\"number\": " << info.pageNumber
            << ", \"width\": " << info.width << ", \"height\": " << info.height
            << ", \"bitsPerPixel\": " << info.bitsPerPixel
            << ", \"planes\": " << pagePlanes(file, info.pageNumber)
            << ", \"xDpi\": " << info.xResolution << ", \"yDpi\": " << info.yResolution
            << ", \"imageSize\": " << info.imageSize
            << ", \"compression\": " << jsonString(compressionName(info)) << "}";
    }
    out << "]}";
}

// A file's pages as lines, one a page.
void describeLines(Text& out, const std::string& shown, int32_t total,
                   const std::vector<FileInfo>& pages) {
    for (const FileInfo& info : pages) {
        out << shown << ": page " << info.pageNumber << "/" << total << ": " << info.width << " x "
            << info.height << ", " << info.bitsPerPixel << " bit"
            << (info.bitsPerPixel == 1 ? "" : "s") << " per pixel, " << info.xResolution << " x "
            << info.yResolution << " dpi, " << compressionName(info) << "\n";
    }
}

// What info prints of one file; failed is set when a page of it does not read.
std::string describeFile(const std::string& file, bool json, char& failed) {
    const std::string shown = shownName(file);
    Text out;
    // Every page that reads is described; a bad page is reported and the others still go.
    const int32_t total = pageCount(file);
    std::vector<FileInfo> pages;
    std::vector<Failure> failures;
    for (int32_t page = 1; page <= std::max(total, 1); ++page) {
        try {
            pages.push_back(pageInfo(file, page));
        } catch (const Failure& failure) {
            failed = 1;
            report(failure);
            failures.push_back(failure);
        }
    }
    if (pages.empty()) {
        if (json) {
            out << "  {\"file\": " << jsonString(shown)
                << ", \"error\": " << jsonError(failures.front()) << "}";
        }
    } else if (json) {
        describeJson(out, file, shown, total, pages, failures);
    } else {
        describeLines(out, shown, total, pages);
    }
    return std::move(out.text);
}

} // namespace

int runInfo(const std::vector<std::string>& files, bool json, int jobs) {
    std::vector<std::string> results(files.size());
    std::vector<char> failed(files.size(), 0);
    Progress progress(files.size(), "info");
    forEach(files.size(), jobs, [&](size_t i) {
        results[i] = describeFile(files[i], json, failed[i]);
        progress.step();
    });
    std::lock_guard lock(outputLock());
    if (json) {
        std::string list;
        for (const auto& result : results) {
            if (!result.empty()) {
                list += (list.empty() ? "" : ",\n") + result;
            }
        }
        put("[\n" + list + (list.empty() ? "" : "\n") + "]\n");
    } else {
        for (const auto& result : results) {
            put(result);
        }
    }
    std::fflush(stdout);
    return std::find(failed.begin(), failed.end(), 1) == failed.end() ? 0 : 1;
}

} // namespace pcxtool
