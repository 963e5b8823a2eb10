// Images in memory: a pixel's colour, its grey level, and samples split into channels.
#include "host/client/image.h"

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
    for (size_t x = 0; x < width;) {
        const uint8_t level = row[x];
        size_t end = x + 1;
        while (end < width && row[end] == level) {
            ++end;
        }
        const size_t run = end - x;
        pieces += (run + MOST - 1) / MOST;
        singles[level] += run % MOST == 1 ? 1 : 0;
        present[level] = true;
        x = end;
    }
}

uint8_t luminance(Rgb colour) {
    return static_cast<uint8_t>((299 * colour.red + 587 * colour.green + 114 * colour.blue + 500) /
                                1000);
}

} // namespace pcxhost
