// Images in memory: a pixel's colour, its grey level, and samples split into channels.
#include "host/client/image.h"

#include <algorithm>

namespace pcxhost {

Rgb Image::colour(size_t pixel) const {
    switch (kind) {
    case Kind::Palette: {
        const uint8_t index = pixels[pixel];
        return index < palette.size() ? palette[index] : Rgb{};
    }
    case Kind::Grey:
        return {pixels[pixel], pixels[pixel], pixels[pixel]};
    case Kind::Rgb:
        break;
    }
    return {pixels[3 * pixel], pixels[3 * pixel + 1], pixels[3 * pixel + 2]};
}

void splitChannels(Image& image, const std::vector<uint8_t>& samples, int channels) {
    const size_t count = static_cast<size_t>(image.width) * image.height;
    const int colourChannels = (channels == 2 || channels == 1) ? 1 : 3;
    const bool hasAlpha = channels == 2 || channels == 4;
    image.pixels.resize(count * colourChannels);
    if (hasAlpha) {
        image.alpha.resize(count);
    }
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < colourChannels; ++c) {
            image.pixels[i * colourChannels + c] = samples[i * channels + c];
        }
        if (hasAlpha) {
            image.alpha[i] = samples[i * channels + colourChannels];
        }
    }
}

void GreyRuns::add(const uint8_t* row, size_t width) {
    constexpr size_t MOST = 63; // pixels of one piece
    // Without a branch on the pixels, which are mostly runs of one in a noisy scan: a pixel
    // starts a piece when it is a whole number of pieces into its run, and the pixel before
    // was a piece of its own when it started one and this one starts another.
    size_t runStart = 0;
    size_t startedBefore = 0;
    uint8_t before = row[0];
    uint64_t pieces = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t level = row[x];
        // x when the level changes, else 0: the run's start is the latest of these.
        runStart = std::max(runStart, x * static_cast<size_t>(level != before));
        const size_t starts = (x - runStart) % MOST == 0 ? 1 : 0;
        pieces += starts;
        singles_[x % LANES][before] += startedBefore & starts;
        present_[level] = true;
        startedBefore = starts;
        before = level;
    }
    singles_[width % LANES][before] += startedBefore; // the last pixel
    pieces_ += pieces;
}

uint64_t GreyRuns::singles(size_t level) const {
    uint64_t sum = 0;
    for (const auto& lane : singles_) {
        sum += lane[level];
    }
    return sum;
}

uint8_t luminance(Rgb colour) {
    return static_cast<uint8_t>((299 * colour.red + 587 * colour.green + 114 * colour.blue + 500) /
                                1000);
}

} // namespace pcxhost
