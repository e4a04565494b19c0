// The search for the highest quality that fits a byte budget, over curves
// of file size against quality: its answer is always proven, and it gets
// there in few encodes.

#include "engine/quality_search.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "support/test_support.h"

namespace tolvane {
namespace {

using SizeCurve = std::function<uint64_t(int32_t quality)>;

// libjpeg's table scale for a quality, as the search's model uses it.
double TableScale(int32_t quality) {
    return std::max(1.0, quality < 50 ? 5000.0 / quality : 200.0 - 2.0 * quality);
}

struct CurveCase {
    const char* name;
    const char* shape;
    SizeCurve size;
    // Encodes per search, on average over the budgets tried, and at most.
    double meanTries;
    int32_t mostTries;
};
void PrintTo(const CurveCase& c, std::ostream* out) {
    *out << c.name;
}

class QualitySearchTest : public ::testing::TestWithParam<CurveCase> {};

// For budgets from far below the smallest file to above the largest, and
// several qualities asked for: the quality found fits, the one above it was
// tried and does not (or it is the quality asked for), and no quality fits
// only when quality 1 was tried and does not.
TEST_P(QualitySearchTest, FindsTheHighestQualityThatFitsInFewEncodes) {
    const CurveCase& c = GetParam();
    int32_t searches = 0;
    int32_t tries = 0;
    for (const int32_t highest : {100, 95, 80, 60, 30}) {
        const double top = static_cast<double>(c.size(highest));
        for (double share = 0.01; share < 1.3; share *= 1.09) {
            const auto budget = static_cast<uint64_t>(top * share);
            SCOPED_TRACE("asked " + std::to_string(highest) + ", budget " + std::to_string(budget));
            QualitySearch search(highest, budget);
            std::array<bool, 102> tried{};
            for (int32_t q = search.Next(); q > 0; q = search.Next()) {
                ASSERT_GE(q, 1);
                ASSERT_LE(q, highest);
                ASSERT_FALSE(tried[static_cast<size_t>(q)]) << "quality " << q << " again";
                tried[static_cast<size_t>(q)] = true;
                search.Record(q, c.size(q));
            }
            const int32_t best = search.Best();
            if (best == 0) {
                EXPECT_TRUE(tried[1]);
                EXPECT_GT(c.size(1), budget);
            } else {
                EXPECT_TRUE(tried[static_cast<size_t>(best)]);
                EXPECT_LE(c.size(best), budget);
                if (best < highest) {
                    EXPECT_TRUE(tried[static_cast<size_t>(best + 1)]);
                    EXPECT_GT(c.size(best + 1), budget);
                }
            }
            EXPECT_LE(search.Tries(), c.mostTries);
            tries += search.Tries();
            ++searches;
        }
    }
    EXPECT_LE(static_cast<double>(tries) / searches, c.meanTries) << c.shape;
}

// A photograph: log size close to a line in the square of the log scale.
uint64_t Photograph(int32_t quality, double bytesAtTop) {
    const double place = std::pow(std::log(TableScale(quality)), 2.0);
    return static_cast<uint64_t>(bytesAtTop * std::exp(-0.08 * place));
}

// Sizes measured on the engine's encoder: an 18-megapixel photograph scaled
// to 2048 x 1152, every tenth quality from 1, and between them the line
// through the neighbours in log size.
constexpr std::array<double, 11> kMeasured = {22320,  60101,  131233,  251057,  319101, 435332,
                                              539036, 697522, 1021082, 1642130, 2304472};
uint64_t Measured(int32_t quality) {
    const int32_t i = std::min(9, (quality - 1) / 10);
    const double t = (quality - 1 - i * 10) / 10.0;
    return static_cast<uint64_t>(std::exp(std::log(kMeasured[static_cast<size_t>(i)]) * (1 - t) +
                                          std::log(kMeasured[static_cast<size_t>(i) + 1]) * t));
}

const CurveCase kCurveCases[] = {
    {"photograph", "the model's own shape", [](int32_t q) { return Photograph(q, 3e6); }, 3.5, 6},
    {"photograph_steeper", "another picture: the slope is learnt",
     [](int32_t q) { return Photograph(q, 3e6) / 3 + static_cast<uint64_t>(q) * 4000; }, 3.6, 8},
    {"measured", "a real photograph's sizes, bent at every tenth", Measured, 4.8, 9},
    // A JPEG re-encoded above its own quality barely grows: the line
    // through two tries says little there.
    {"reencoded_jpeg", "flat above quality 73",
     [](int32_t q) { return Photograph(std::min(q, 73), 9e5) + static_cast<uint64_t>(q) * 50; },
     4.0, 13},
    // Sizes that even fall now and then: no line fits; the halving keeps
    // the search within a few tries of a binary one.
    {"nearly_flat", "a plain picture: a few hundred bytes between 1 and 100, and noise",
     [](int32_t q) { return static_cast<uint64_t>(1800 + 4 * q + (q * 37 % 11)); }, 4.0, 18},
    {"steps", "sizes that stay put for ten qualities at a time",
     [](int32_t q) { return static_cast<uint64_t>(20000 + (q / 10) * 15000); }, 4.8, 14},
};
INSTANTIATE_TEST_SUITE_P(Curves, QualitySearchTest, ::testing::ValuesIn(kCurveCases),
                         test::CaseName());

TEST(QualitySearch, TheQualityAskedForComesFirstAndEndsTheSearchWhenItFits) {
    QualitySearch search(85, 1000);
    EXPECT_EQ(85, search.Next());
    search.Record(85, 999);
    EXPECT_EQ(0, search.Next());
    EXPECT_EQ(85, search.Best());
    EXPECT_EQ(1, search.Tries());
}

}  // namespace
}  // namespace tolvane
