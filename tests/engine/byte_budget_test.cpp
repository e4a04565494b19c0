// Conversions that must fit in a number of bytes: the JPEG written is the
// one of the highest quality that fits, one quality more would not, and a
// picture that fits at no quality leaves nothing behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/convert.h"
#include "support/fixtures.h"
#include "support/reference_resize.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

// The settings one conversion in these tests takes. Brace lists fill the fields in order, so {60,
// 500} is quality 60 with a budget of 500 bytes, and {90, 60000, 500} also sets a long edge of
// 500. A maxBytes of 0 is how these tests ask for a conversion without a budget.
struct Request {
    int32_t quality = 60;
    int64_t maxBytes = 0;
    int32_t longEdge = 0;
    int32_t grayscale = 0;
    bool oneThread = false;
};

// The engine's return code next to the options it was given, which it fills in during the call.
struct Result {
    int32_t code;
    ConvertOptions options;
};

// Builds a fresh ConvertOptions from the request's budget, long edge and thread choice, passes
// grayscale and quality as plain arguments, and returns the options with the code so a test can
// read what the engine wrote back into them: outcome, outputBytes and qualityUsed.
Result Convert(const std::string& source, const std::string& destination, const Request& r) {
    Result result{};
    result.options.maxBytes = r.maxBytes;
    result.options.longEdge = r.longEdge;
    // The engine's field takes an integer flag rather than a bool.
    result.options.oneThread = r.oneThread ? 1 : 0;
    result.code = ConvertImageWith(source.c_str(), destination.c_str(), r.grayscale, r.quality, 1,
                                   0, &result.options);
    return result;
}

// A component count of 1 makes a grey PNG and any other count an RGB one, with MakeTexture's
// samples in the matching layout.
void WriteTexturePng(const std::string& path, int width, int height, int components) {
    test::PngFixture png;
    png.width = width;
    png.height = height;
    png.colorType = components == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB;
    png.samples = test::MakeTexture(width, height, components).samples;
    test::WritePng(path, png);
}

// One row of the budget table; `source` builds or finds the input inside the test's folder and
// gives back its path.
struct BudgetCase {
    const char* name;
    std::function<std::string(const test::ScopedTempDir&)> source;  // "" when missing
    int32_t quality;
    // The budget as a share of the file at `quality`.
    double share;
    int32_t longEdge = 0;
    int32_t grayscale = 0;
};
// Lets gtest print a case by its name alone instead of dumping the function object.
void PrintTo(const BudgetCase& c, std::ostream* out) {
    *out << c.name;
}

// A 900 x 600 RGB texture saved as a JPEG at quality 95, so the source is itself lossy.
std::string TextureJpeg(const test::ScopedTempDir& dir) {
    const std::string path = dir.File("texture.jpg");
    test::WriteJpeg(path, test::MakeTexture(900, 600, 3), 95);
    return path;
}

// A 640 x 480 single-channel PNG, for the grayscale case.
std::string GreyTexturePng(const test::ScopedTempDir& dir) {
    const std::string path = dir.File("grey.png");
    WriteTexturePng(path, 640, 480, 1);
    return path;
}

// The folder goes unused, since the photograph lives in the shared corpus; an empty path here
// makes the test skip.
std::string CorpusPhoto(const test::ScopedTempDir&) {
    return test::CorpusPath("jpeg/exif-orientation/Landscape_1.jpg");
}

// m_temp is declared before m_dir, so by declaration order it is constructed first and destroyed
// last.
class ByteBudgetTest : public ::testing::TestWithParam<BudgetCase> {
  protected:
    // After every test the engine's private folder must hold nothing, so no pixel store outlives a
    // conversion, whether it succeeded or failed.
    void TearDown() override { EXPECT_TRUE(m_temp.Leftovers().empty()); }

    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;
};

// The file fits, is exactly what that quality gives without a budget, and
// one quality more would not fit.
TEST_P(ByteBudgetTest, WritesTheHighestQualityThatFits) {
    const BudgetCase& c = GetParam();
    const std::string source = c.source(m_dir);
    if (source.empty()) {
        GTEST_SKIP() << "the corpus is not beside this checkout";
    }
    // The unbudgeted run at the case's quality sets the reference size, and the budget is derived
    // from it.
    Request plain{c.quality, 0, c.longEdge, c.grayscale};
    const std::string top = m_dir.File("top.jpg");
    ASSERT_EQ(kConvertOk, Convert(source, top, plain).code);
    Request budgeted = plain;
    // The budget is the reference size times the share, truncated. A 100000-byte reference with
    // share 0.35 gives a budget of 35000.
    budgeted.maxBytes =
        static_cast<int64_t>(static_cast<double>(test::ReadFileBytes(top).size()) * c.share);

    const std::string out = m_dir.File("out.jpg");
    const Result result = Convert(source, out, budgeted);
    ASSERT_EQ(kConvertOk, result.code) << result.options.outcome.detail;
    const std::vector<uint8_t> written = test::ReadFileBytes(out);
    EXPECT_LE(written.size(), static_cast<size_t>(budgeted.maxBytes));
    // The size the engine reports has to match the bytes that are actually on disk.
    EXPECT_EQ(written.size(), result.options.outputBytes);
    const int32_t used = result.options.qualityUsed;
    ASSERT_GE(used, 1);
    ASSERT_LE(used, c.quality);
    // A share of 1 or more leaves the requested quality within budget, so it must be kept. A share
    // below 1 rules it out, so the engine must step down.
    EXPECT_EQ(c.share >= 1.0, used == c.quality);

    // The same source at the chosen quality with no budget has to give a byte-identical file,
    // which shows the budget search changed nothing except the quality.
    Request at = plain;
    at.quality = used;
    const std::string same = m_dir.File("same.jpg");
    ASSERT_EQ(kConvertOk, Convert(source, same, at).code);
    EXPECT_EQ(test::ReadFileBytes(same), written) << "not the file of quality " << used;
    // A step above can only be checked when the engine stepped down; used + 1 is then at most the
    // requested quality.
    if (used < c.quality) {
        at.quality = used + 1;
        const std::string above = m_dir.File("above.jpg");
        ASSERT_EQ(kConvertOk, Convert(source, above, at).code);
        EXPECT_GT(test::ReadFileBytes(above).size(), static_cast<size_t>(budgeted.maxBytes))
            << "quality " << used + 1 << " fits too";
    }
}

// Fields in order: name, source, quality, share, then optional long edge and grayscale flag.
const BudgetCase kBudgetCases[] = {
    {"texture_q60_third", TextureJpeg, 60, 0.35},
    {"texture_q90_two_thirds", TextureJpeg, 90, 0.7},
    {"texture_q100_half", TextureJpeg, 100, 0.5},
    {"texture_fits_as_asked", TextureJpeg, 75, 1.2},
    {"texture_tenth", TextureJpeg, 95, 0.1},
    {"grey_q80_half", GreyTexturePng, 80, 0.5, 0, 1},
    {"shrunk_then_budgeted", TextureJpeg, 85, 0.4, 300},
    {"photograph_q92_quarter", CorpusPhoto, 92, 0.25},
    {"photograph_shrunk_q70", CorpusPhoto, 70, 0.6, 1024},
};
INSTANTIATE_TEST_SUITE_P(Photos, ByteBudgetTest, ::testing::ValuesIn(kBudgetCases),
                         test::CaseName());

// A subclass that keeps ByteBudgetTest's leftover check in TearDown without taking a parameter.
class ByteBudgetFailureTest : public ByteBudgetTest {};

// Not even quality 1 fits: a failure of its own, nothing written, an
// existing destination as it was.
TEST_F(ByteBudgetFailureTest, APictureThatFitsAtNoQualityLeavesNothing) {
    const std::string source = TextureJpeg(m_dir);
    // One pass writes into an empty slot and one over an existing file, which must survive
    // unchanged.
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing file" : "into a new file");
        const std::string out = m_dir.File("out.jpg");
        // Recognisable filler bytes, so any overwrite shows when the file is compared.
        const std::vector<uint8_t> old(3000, 0x5A);
        if (existing) {
            test::WriteFileBytes(out, old);
        }
        // A 500-byte budget is below anything the 900 x 600 texture gives, even at quality 1.
        const Result result = Convert(source, out, {60, 500});
        EXPECT_EQ(kConvertDoesNotFit, result.code);
        EXPECT_EQ(kReasonDoesNotFit, result.options.outcome.reason);
        EXPECT_NE(nullptr, std::strstr(result.options.outcome.detail, "bytes"));
        EXPECT_EQ(0u, result.options.outputBytes);
        EXPECT_EQ(0, result.options.qualityUsed);
        if (existing) {
            EXPECT_EQ(old, test::ReadFileBytes(out));
        } else {
            EXPECT_FALSE(test::PathExists(out));
        }
        // No partial file beside it either.
        const std::vector<std::string> expected =
            existing ? std::vector<std::string>{"out.jpg", "texture.jpg"}
                     : std::vector<std::string>{"texture.jpg"};
        // The folder listing catches any temporary or partial file the failed conversion might
        // have left beside the destination.
        EXPECT_EQ(expected, test::ListFolder(m_dir.Path()));
        // Clears the destination, so the folder holds only the source once more after each pass.
        unlink(out.c_str());
    }
}

// A budget of -1 is rejected up front as an invalid setting that names maxBytes, and nothing gets
// written.
TEST_F(ByteBudgetFailureTest, ANegativeBudgetIsAnInvalidSetting) {
    const std::string source = TextureJpeg(m_dir);
    const Result result = Convert(source, m_dir.File("out.jpg"), {60, -1});
    EXPECT_EQ(kConvertInvalidArguments, result.code);
    EXPECT_EQ(kReasonInvalidSettings, result.options.outcome.reason);
    EXPECT_EQ(kSettingMaxBytes, result.options.outcome.setting);
    EXPECT_FALSE(test::PathExists(m_dir.File("out.jpg")));
}

// Encoding the first try while decoding gives what encoding after it gives.
TEST_F(ByteBudgetFailureTest, OneThreadAndTwoGiveTheSameFile) {
    const std::string source = TextureJpeg(m_dir);
    const std::string two = m_dir.File("two.jpg");
    const std::string one = m_dir.File("one.jpg");
    // Quality 90, a budget of 60000 bytes and a long edge of 500; the same request is run first
    // with two threads and then with one.
    Request request{90, 60000, 500};
    const Result twoThreads = Convert(source, two, request);
    request.oneThread = true;
    const Result oneThread = Convert(source, one, request);
    ASSERT_EQ(kConvertOk, twoThreads.code);
    ASSERT_EQ(kConvertOk, oneThread.code);
    EXPECT_EQ(twoThreads.options.qualityUsed, oneThread.options.qualityUsed);
    EXPECT_EQ(test::ReadFileBytes(one), test::ReadFileBytes(two));
}

// A pipe takes whatever is written to it and cannot have it back: it gets
// the chosen file alone, not the tries before it.
TEST_F(ByteBudgetFailureTest, APipeGetsOnlyTheChosenFile) {
    const std::string source = TextureJpeg(m_dir);
    const std::string file = m_dir.File("file.jpg");
    const Request request{90, 50000};
    ASSERT_EQ(kConvertOk, Convert(source, file, request).code);

    const std::string pipe = m_dir.File("pipe.jpg");
    // A named pipe in the test folder stands in for the destination.
    ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
    std::vector<uint8_t> received;
    // A writer's open of a FIFO blocks until a reader opens it, and the writer stalls once the
    // pipe is full, so a separate thread has to open and drain it during the conversion.
    std::thread reader([&] {
        const int fd = open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        uint8_t buffer[65536];
        // Reads until read returns 0, which happens when the converter closes its end, or until
        // read fails.
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
            received.insert(received.end(), buffer, buffer + got);
        }
        close(fd);
    });
    const Result result = Convert(source, pipe, request);
    // Joined before the comparison so that `received` is complete.
    reader.join();
    ASSERT_EQ(kConvertOk, result.code);
    // The pipe must hold exactly the bytes a regular file gets, so none of the earlier tries
    // reached it.
    EXPECT_EQ(test::ReadFileBytes(file), received);
}

}  // namespace
}  // namespace tolvane
