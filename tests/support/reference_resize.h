#pragma once

#include "support/fixtures.h"
#include "support/picture_compare.h"

namespace tolvane::test {

// A reference to measure the engine's scaling against: the same Lanczos
// filter of three lobes, written out in double precision, separable,
// widened by the reduction factor and centred on each output pixel the way
// Pillow's Image.resize(LANCZOS) places it. Rounded to the nearest level.
Picture LanczosResize(const Picture& source, int width, int height);

// A photograph-like picture: smooth shading under detail at several scales
// (sums of waves of fixed, irregular frequencies and phases), with distinct
// corners, so a filter that blurs, rings, aliases or shifts shows.
Picture MakeTexture(int width, int height, int components);

// The picture turned as EXIF orientation `orientation` stores it: the
// stored picture, from which turning by the orientation gives `upright`.
Picture StoreTurned(const Picture& upright, int orientation);

// One component (grey) from three, with the engine's weights.
Picture ToGrey(const Picture& picture);

}  // namespace tolvane::test
