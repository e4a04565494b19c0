#include "engine/quality_search.h"

#include <algorithm>
#include <cmath>

namespace tolvane {
namespace {

// How libjpeg scales its quantisation tables for a quality, in percent
// (jpeg_quality_scaling): 5000 / q below 50, 200 - 2q from there; at 100
// every value is 1, as at 1 percent.
double TableScale(double quality) {
    return std::max(1.0, quality < 50 ? 5000.0 / quality : 200.0 - 2.0 * quality);
}

double QualityOfScale(double scale) {
    return scale > 100 ? 5000.0 / scale : (200.0 - scale) / 2.0;
}

// Where a quality lies on the line: the square of the log of its scale.
double Place(int32_t quality) {
    const double logScale = std::log(TableScale(quality));
    return logScale * logScale;
}

double QualityAt(double place) {
    return QualityOfScale(std::exp(std::sqrt(std::max(0.0, place))));
}

double LogSize(uint64_t bytes) {
    return std::log(static_cast<double>(std::max<uint64_t>(bytes, 1)));
}

// How fast the log of the size falls along the line, over the photographs
// tried (from 3 to 100 megapixels, and re-encoded JPEGs): for a guess from
// one try.
constexpr double kUsualSlope = 0.076;

// Rounding the meeting point up by this much before taking its whole part:
// the line tends to meet the budget a little below the true answer.
constexpr double kRoundUp = 0.3;

// Two guesses in a row that crept along an end of a range wider than this
// mean the sizes follow no line there (a flat stretch, a bend): the next
// guess halves the range. In a narrower one the line guesses well enough.
constexpr int32_t kPoorGuessesBeforeHalving = 2;
constexpr int32_t kSmallRange = 8;

}  // namespace

QualitySearch::QualitySearch(int32_t highest, uint64_t budget)
    : m_highest(std::clamp(highest, 1, 100)), m_budget(budget), m_tooLarge(m_highest + 1) {}

int32_t QualitySearch::Next() const {
    if (m_tries == 0) {
        return m_highest;
    }
    // Done when the quality asked for fits, or the answer is bracketed by
    // a quality that fits (or none: 0) and the one above it that does not.
    if (m_fits == m_highest || m_tooLarge - m_fits <= 1) {
        return 0;
    }
    return Guess();
}

double QualitySearch::Extend(const Try& a, const Try& b) const {
    double slope = kUsualSlope;
    if (b.quality != 0 && b.quality != a.quality) {
        const double fall =
            (LogSize(a.bytes) - LogSize(b.bytes)) / (Place(b.quality) - Place(a.quality));
        // Only sizes that fall as the tables grow say how steeply, and a
        // stretch too flat or too steep to be the whole curve (a JPEG
        // re-encoded above its own quality barely grows) only so far.
        if (fall > 0 && std::isfinite(fall)) {
            slope = std::clamp(fall, kUsualSlope / 2, kUsualSlope * 4);
        }
    }
    return QualityAt(Place(a.quality) + (LogSize(a.bytes) - LogSize(m_budget)) / slope);
}

double QualitySearch::Between(const Try& fits, const Try& tooLarge) const {
    const double under = (LogSize(m_budget) - LogSize(fits.bytes)) * m_fitsWeight;
    const double over = (LogSize(tooLarge.bytes) - LogSize(m_budget)) * m_tooLargeWeight;
    const double from = Place(fits.quality);
    const double to = Place(tooLarge.quality);
    if (!(under + over > 0)) {
        return QualityAt((from + to) / 2);
    }
    return QualityAt(from + (to - from) * under / (under + over));
}

int32_t QualitySearch::Guess() const {
    const int32_t low = m_fits + 1;
    const int32_t high = m_tooLarge - 1;
    const int32_t middle = low + (high - low) / 2;
    if (m_poorGuesses >= kPoorGuessesBeforeHalving) {
        return middle;
    }
    double quality = 0;
    if (m_below[0].quality != 0 && m_above[0].quality != 0) {
        quality = Between(m_below[0], m_above[0]);
    } else if (m_above[0].quality != 0) {
        quality = Extend(m_above[0], m_above[1]);
    } else {
        quality = Extend(m_below[0], m_below[1]);
    }
    quality = std::floor(quality + kRoundUp);
    if (!std::isfinite(quality)) {
        return middle;
    }
    return static_cast<int32_t>(std::clamp<double>(quality, low, high));
}

void QualitySearch::Record(int32_t quality, uint64_t bytes) {
    const int32_t openBefore = m_tooLarge - m_fits - 1;
    const bool fitted = bytes <= m_budget;
    const bool sameSide = m_tries > 1 && (fitted ? m_streak > 0 : m_streak < 0);
    ++m_tries;
    const Try tried{quality, bytes};
    if (fitted) {
        if (sameSide) {
            m_tooLargeWeight /= 2;
        }
        m_fitsWeight = 1;
        m_streak = std::max(m_streak, 0) + 1;
        if (quality > m_fits) {
            m_fits = quality;
            m_below[1] = m_below[0];
            m_below[0] = tried;
        }
    } else {
        if (sameSide) {
            m_fitsWeight /= 2;
        }
        m_tooLargeWeight = 1;
        m_streak = std::min(m_streak, 0) - 1;
        if (quality < m_tooLarge) {
            m_tooLarge = quality;
            m_above[1] = m_above[0];
            m_above[0] = tried;
        }
    }
    // A guess that left more than three quarters of what was open crept
    // along an end of it.
    const int32_t openAfter = m_tooLarge - m_fits - 1;
    if (m_poorGuesses >= kPoorGuessesBeforeHalving) {
        m_poorGuesses = 0;
    } else if (m_tries > 1) {
        const bool crept = openAfter * 4 > openBefore * 3 && openAfter > kSmallRange;
        m_poorGuesses = crept ? m_poorGuesses + 1 : 0;
    }
}

}  // namespace tolvane
