#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace tolvane::test {

// HEIF files (HEIC and AVIF) written with libheif's own encoders, x265 and
// aom, and read back with libheif's decoders as the reference.

enum class HeifCodec { kHevc, kAv1 };

struct HeifFixture {
    HeifCodec codec = HeifCodec::kHevc;
    // The picture as it is coded, before its orientation is applied.
    int width = 64;
    int height = 48;
    // 8, 10 or 12 bits per sample. libheif 1.15's aom encoder writes 8 and
    // 12 bits only (it asks aom for the wrong profile at 10).
    int bits = 8;
    bool alpha = false;
    // 1 to 8 as in EXIF, written as the irot and imir boxes libheif applies.
    int orientation = 1;
    // An EXIF orientation (1 to 8) in an Exif item of the picture; 0 for
    // none. libheif does not apply it.
    int exifOrientation = 0;
    // A 'prof' colour box when not empty.
    std::vector<uint8_t> iccProfile{};
    // An 'nclx' colour box when `nclxPrimaries` is not 0: colour primaries,
    // transfer characteristics (ISO/IEC 23091-2 codes), full range.
    int nclxPrimaries = 0;
    int nclxTransfer = 13;
    // Odd sizes are coded larger and cropped: with a 'clap' box, or with a
    // grid of one tile around the coded picture.
    bool cropWithGrid = false;
    int quality = 80;
};

// The pattern the fixture codes at its depth: MakePattern's picture in its
// top bits, a small ripple in the bits below, so that rounding and dropping
// them differ; alpha, when asked, a ramp across the picture. Interleaved
// red, green, blue (and alpha) samples of `bits` bits, one per element.
std::vector<uint16_t> HeifSourceSamples(const HeifFixture& fixture);

// Writes the fixture. Throws when libheif cannot.
void WriteHeif(const std::string& path, const HeifFixture& fixture);
Bytes HeifBytes(const HeifFixture& fixture);

// libheif's decode of the primary picture with its transformations applied:
// red, green, blue and, when the file has alpha, alpha. Samples deeper than
// 8 bits are rounded to 8, the way the reader must reduce them.
Picture DecodeHeif(const std::string& path);

// Display P3 in nclx codes: primaries SMPTE EG 432-1, the sRGB curve.
constexpr int kNclxDisplayP3 = 12;
constexpr int kNclxSrgbTransfer = 13;
constexpr int kNclxBt709 = 1;

}  // namespace tolvane::test
