#pragma once

#include "engine/image_buffer.h"
#include "support/fixtures.h"

namespace tolvane::test {

// A decoded image as a Picture: grey (1), red, green, blue (3), or for the
// 32-bit form red, green, blue and alpha (4), alpha last as libraries give
// it.
Picture PictureOf(const ImageBuffer& image);

// The red, green and blue samples alone; grey pictures as they are.
Picture ColourOnly(const Picture& picture);

// Peak signal-to-noise ratio in dB between two pictures of one size over
// their colour samples (alpha left out); infinity when they are equal.
double Psnr(const Picture& a, const Picture& b);

}  // namespace tolvane::test
