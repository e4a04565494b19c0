#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace tolvane::test {

// WebP files written with libwebp's encoders and its muxer, and read back
// with libwebp's own decoders as the reference.

enum class WebpKind { kLossy, kLossless, kAnimated };

struct WebpFixture {
    WebpKind kind = WebpKind::kLossy;
    int width = 64;
    int height = 48;
    // Lossy pictures keep it in an ALPH chunk, lossless ones in the
    // bitstream; animation frames always have it.
    bool alpha = false;
    // An ICCP chunk when not empty.
    std::vector<uint8_t> iccProfile{};
    int quality = 80;
    // Grain over the pattern, so that the file holds several pieces of the
    // size the reader gives its decoder at once.
    bool grainy = false;
    // Animations: frames after the first show other pictures. The first
    // covers the canvas from (firstLeft, firstTop), even offsets, to its
    // right and bottom edges.
    int frames = 3;
    int firstLeft = 0;
    int firstTop = 0;
};

// The pattern with an alpha ramp; the picture of frame `frame`.
Picture WebpSourcePicture(int width, int height, int frame, bool grainy = false);

void WriteWebp(const std::string& path, const WebpFixture& fixture);
Bytes WebpBytes(const WebpFixture& fixture);

// libwebp's decode: red, green, blue, and alpha when the file has it; for
// an animation its first frame on the canvas, always with alpha.
Picture DecodeWebp(const std::string& path);

}  // namespace tolvane::test
