/*
 * Turns a colour transform that is linear in light into integer tables. Singles gives the pixels
 * to measure: each level of each channel alone, then black. The caller passes their linear sRGB to
 * Fill, which scales them into per-level terms. Apply adds one term per channel, shifts off the
 * extra bits, clamps, and looks the result up in the shared sRGB curve; it relies on a Fill that
 * returned true.
 */
#include "engine/colour_tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace tolvane {
namespace {

#if defined(__SSE2__)
// _mm_load_si128 needs a 16-byte aligned address; each m_terms entry is four int32 in an
// alignas(16) array, so every entry qualifies.
__m128i Lanes(const int32_t* lanes) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
}
#endif

}  // namespace

const std::array<uint8_t, LinearTables::kOne + 1>& LinearTables::SrgbCurve() {
    // Example: i = 16384 is linear 1.0, encoded 1.055 - 0.055 = 1, so 255; i = 0 gives 0.
    static const std::array<uint8_t, kOne + 1> curve = [] {
        std::array<uint8_t, kOne + 1> table{};
        for (int32_t i = 0; i <= kOne; ++i) {
            const double linear = static_cast<double>(i) / kOne;
            const double encoded =
                linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
            table[static_cast<std::size_t>(i)] =
                static_cast<uint8_t>(std::lround(std::clamp(encoded, 0.0, 1.0) * 255.0));
        }
        return table;
    }();
    return curve;
}

std::array<uint8_t, 3 * LinearTables::kSinglesCount> LinearTables::Singles() {
    std::array<uint8_t, 3 * kSinglesCount> singles{};
    for (int channel = 0; channel < 3; ++channel) {
        for (int level = 0; level < kLevels; ++level) {
            // Only the pixel's own channel byte is set; the last pixel, index 768, stays all zero
            // as black. Example: green level 10 is pixel 266, byte 799.
            singles[static_cast<std::size_t>(3 * (kLevels * channel + level) + channel)] =
                static_cast<uint8_t>(level);
        }
    }
    return singles;
}

bool LinearTables::Fill(std::span<const double> light) {
    // Three doubles for each of the 769 pixels, 2307 in all.
    if (light.size() != 3 * kSinglesCount) {
        return false;
    }
    const double* dark = &light[3 * 3 * kLevels];  // the last pixel, black
    // One unit of linear light becomes kOne with 8 extra bits; kHalfStep, 128, makes the later
    // shift by kExtra round to nearest.
    constexpr double kScale = double{kOne} * (1 << kExtra);
    constexpr double kHalfStep = 1 << (kExtra - 1);
    for (int channel = 0; channel < 3; ++channel) {
        for (int level = 0; level < kLevels; ++level) {
            const double* value = &light[static_cast<std::size_t>(3 * (kLevels * channel + level))];
            for (int c = 0; c < 3; ++c) {
                // Black counts once in the sum, with red. Terms of sane
                // profiles stay far inside 32 bits.
                const double term =
                    channel == 0 ? value[c] * kScale + kHalfStep : (value[c] - dark[c]) * kScale;
                // A quarter of INT32_MAX per term keeps the sum of three in int32; the negated
                // test also rejects NaN.
                if (!(std::abs(term) < double{INT32_MAX} / 4)) {
                    return false;
                }
                m_terms[channel][level][c] = static_cast<int32_t>(std::lround(term));
            }
            m_terms[channel][level][3] = 0;
        }
    }
    return true;
}

void LinearTables::Apply(uint8_t* pixel) const {
#if defined(__SSE2__)
    // The four lanes at once, clipped to 0..1 on the way to 16 bits.
    const __m128i sum =
        _mm_add_epi32(Lanes(m_terms[0][pixel[0]]),
                      _mm_add_epi32(Lanes(m_terms[1][pixel[1]]), Lanes(m_terms[2][pixel[2]])));
    // Example: full red alone gives 4194304 + 128 = 4194432, shifted by 8 that is kOne, encoded as
    // 255.
    const __m128i rounded = _mm_srai_epi32(sum, kExtra);
    // packs saturates to int16, which holds kOne; max and min then clamp to 0..kOne like the
    // scalar path. Lane 3 is never read.
    const __m128i index =
        _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(rounded, rounded), _mm_setzero_si128()),
                      _mm_set1_epi16(kOne));
    pixel[0] = m_encode[static_cast<std::size_t>(_mm_extract_epi16(index, 0))];
    pixel[1] = m_encode[static_cast<std::size_t>(_mm_extract_epi16(index, 1))];
    pixel[2] = m_encode[static_cast<std::size_t>(_mm_extract_epi16(index, 2))];
#else
    const int32_t* red = m_terms[0][pixel[0]];
    const int32_t* green = m_terms[1][pixel[1]];
    const int32_t* blue = m_terms[2][pixel[2]];
    int32_t index[3];
    for (int c = 0; c < 3; ++c) {
        const int32_t rounded = (red[c] + green[c] + blue[c]) >> kExtra;
        index[c] = rounded < 0 ? 0 : (rounded > kOne ? kOne : rounded);
    }
    pixel[0] = m_encode[static_cast<std::size_t>(index[0])];
    pixel[1] = m_encode[static_cast<std::size_t>(index[1])];
    pixel[2] = m_encode[static_cast<std::size_t>(index[2])];
#endif
}

void LinearTables::ApplyRow(uint8_t* first, int32_t count, std::size_t bytesPerPixel) const {
    uint8_t* pixel = first;
    // first must point at the red byte, past any alpha; alpha is left untouched.
    for (int32_t x = 0; x < count; ++x, pixel += bytesPerPixel) {
        Apply(pixel);
    }
}

}  // namespace tolvane
