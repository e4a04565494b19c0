/*
 * Turns engine image buffers into Pictures and measures how close two Pictures are. PictureOf
 * copies each row into the interleaved form, ColourOnly drops alpha, and Psnr compares the colour
 * samples of two pictures of one form.
 */
#include "support/picture_compare.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tolvane::test {

Picture PictureOf(const ImageBuffer& image) {
    Picture picture;
    picture.width = image.Width();
    picture.height = image.Height();
    const uint32_t bits = image.BitsPerPixel();
    // Any depth other than 32 or 24 bits is read as one grey byte per pixel.
    picture.components = bits == 32 ? 4 : bits == 24 ? 3 : 1;
    for (int32_t y = 0; y < image.Height(); ++y) {
        const uint8_t* row = image.Row(y);
        for (int32_t x = 0; x < image.Width(); ++x) {
            if (bits == 32) {
                const uint8_t* px = row + 4 * x;
                // The 32-bit buffer holds alpha in its first byte; it is moved last so the result
                // matches the red, green, blue, alpha order of the library decoders.
                picture.samples.insert(picture.samples.end(), {px[1], px[2], px[3], px[0]});
            } else if (bits == 24) {
                picture.samples.insert(picture.samples.end(), row + 3 * x, row + 3 * x + 3);
            } else {
                picture.samples.push_back(row[x]);
            }
        }
    }
    return picture;
}

Picture ColourOnly(const Picture& picture) {
    if (picture.components != 4) {
        return picture;
    }
    Picture colour = picture;
    colour.components = 3;
    colour.samples.clear();
    for (size_t i = 0; i < picture.samples.size(); i += 4) {
        colour.samples.insert(colour.samples.end(),
                              {picture.samples[i], picture.samples[i + 1], picture.samples[i + 2]});
    }
    return colour;
}

double Psnr(const Picture& a, const Picture& b) {
    const Picture left = ColourOnly(a);
    const Picture right = ColourOnly(b);
    if (left.width != right.width || left.height != right.height ||
        left.components != right.components || left.samples.size() != right.samples.size() ||
        left.samples.empty()) {
        throw std::invalid_argument("pictures of different forms have no PSNR");
    }
    double squares = 0.0;
    for (size_t i = 0; i < left.samples.size(); ++i) {
        const double difference =
            static_cast<double>(left.samples[i]) - static_cast<double>(right.samples[i]);
        squares += difference * difference;
    }
    if (squares == 0.0) {
        return std::numeric_limits<double>::infinity();
    }
    const double mean = squares / static_cast<double>(left.samples.size());
    // With a mean squared difference of 1, the result is 10 log10(65025), about 48.1 dB; larger
    // differences give smaller values.
    return 10.0 * std::log10(255.0 * 255.0 / mean);
}

}  // namespace tolvane::test
