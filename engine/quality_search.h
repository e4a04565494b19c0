#pragma once

#include <cstdint>

namespace tolvane {

// Finds the highest JPEG quality, at most the one asked for, whose file fits
// in a number of bytes, from the sizes of files encoded at the qualities it
// names. The first try is the quality asked for. A file grows with its
// quality, but not in proportion: over photographs the log of its size is
// close to a straight line in the square of the log of libjpeg's table
// scale, so each later guess is read off that line through the sizes seen
// on either side of the budget (or with the usual slope, from one). The
// guesses never leave the range still open, and when they stop narrowing it
// (files whose size barely changes with quality) the range is halved
// instead. The answer is proven: it fitted, and the quality one above it was
// tried and did not, unless it is the quality asked for.
class QualitySearch {
  public:
    // `highest`: the quality asked for, 1..100.
    QualitySearch(int32_t highest, uint64_t budget);

    // The quality to encode next; 0 when the search is over.
    int32_t Next() const;
    // The size of the file encoded at `quality`, which Next named.
    void Record(int32_t quality, uint64_t bytes);

    // The highest quality that fitted; 0 when none did.
    int32_t Best() const { return m_fits; }
    // How many files were encoded.
    int32_t Tries() const { return m_tries; }

  private:
    struct Try {
        int32_t quality = 0;  // 0: none
        uint64_t bytes = 0;
    };
    int32_t Guess() const;
    // The quality at which the line through two tries (or through one, with
    // the usual slope) meets the budget.
    double Extend(const Try& a, const Try& b) const;
    // The same between a try that fitted and one that did not, each side's
    // distance from the budget weighted.
    double Between(const Try& fits, const Try& tooLarge) const;

    int32_t m_highest;
    uint64_t m_budget;
    int32_t m_tries = 0;
    // The highest quality known to fit (0: none), and the lowest known not
    // to (m_highest + 1: none).
    int32_t m_fits = 0;
    int32_t m_tooLarge;
    // The two tries nearest the budget on each side, [0] the nearer.
    Try m_below[2];
    Try m_above[2];
    // When one side keeps moving and the other not, the line through them
    // keeps landing beside the moving one; halving the weight of the side
    // that stays pulls the next guess across (the Illinois rule).
    double m_fitsWeight = 1;
    double m_tooLargeWeight = 1;
    // Results in a row on one side: positive fitted, negative did not.
    int32_t m_streak = 0;
    // Guesses in a row that crept along an end of a wide open range: after
    // two, the next one halves the range.
    int32_t m_poorGuesses = 0;
};

}  // namespace tolvane
