#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvane {

// A colour transform to sRGB that, in linear light, is a sum of one term per
// channel, followed by the sRGB curve: what the transform from a profile of
// curves and a matrix (what phones, cameras and editors embed) comes to.
// littleCMS's own transform runs at about 130 million pixels a second here,
// so a tagged 18-megapixel photo would take a third longer than an untagged
// one; adding up table terms takes a fraction of that.
class LinearTables {
  public:
    static constexpr int kLevels = 256;
    // Pixels whose linear light Fill takes: each level of red alone, then
    // of green, then of blue, then black.
    static constexpr std::size_t kSinglesCount = 3 * kLevels + 1;

    // `light` holds the linear sRGB (red, green, blue) of each of the
    // kSinglesCount pixels. False when a term would not fit the tables'
    // arithmetic (no sane profile comes close).
    bool Fill(std::span<const double> light);

    // Red, green and blue of one pixel, in place.
    void Apply(uint8_t* pixel) const;
    // `count` pixels of `bytesPerPixel` bytes, their red, green and blue
    // starting at `first`, in place.
    void ApplyRow(uint8_t* first, int32_t count, std::size_t bytesPerPixel) const;

    // The pixels Fill's `light` is for, red, green, blue each.
    static std::array<uint8_t, 3 * kSinglesCount> Singles();

  private:
    // Linear light is counted in 1/16384 on the way into the sRGB curve, with
    // 8 more bits while the terms are added up.
    static constexpr int kFraction = 14;
    static constexpr int kExtra = 8;
    static constexpr int32_t kOne = 1 << kFraction;

    // IEC 61966-2-1's formula from linear light in 1/16384 to 8 bits, worked
    // out once for the process: a constant.
    static const std::array<uint8_t, kOne + 1>& SrgbCurve();

    // The term of each channel's level: red, green and blue of linear sRGB,
    // and a fourth lane of 0, so that a pixel's sum is two vector additions.
    // Red's terms carry what black comes to, and half a step for rounding;
    // green's and blue's only what their level adds to black.
    alignas(16) int32_t m_terms[3][kLevels][4] = {};
    const std::array<uint8_t, kOne + 1>& m_encode = SrgbCurve();
};

}  // namespace tolvane
