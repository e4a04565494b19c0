// Pictures held to a long edge: the size they come out at, which way up,
// how close to a reference Lanczos reduction of the same decode, and that
// their rows still stream from the reader to the writer.

#include "engine/resize.h"

#include <gtest/gtest.h>
#include <png.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/codecs/jpeg_reader.h"
#include "engine/convert.h"
#include "engine/image_buffer.h"
#include "engine/row_feed.h"
#include "support/fixtures.h"
#include "support/reference_resize.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using test::Picture;

// ---- the size rule -----------------------------------------------------------

struct FitCase {
    const char* name;
    int32_t width, height, longEdge;
    int32_t expectedWidth, expectedHeight;
};
void PrintTo(const FitCase& c, std::ostream* out) {
    *out << c.name;
}

class FitLongEdgeTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitLongEdgeTest, HoldsTheLongerSideAndKeepsTheProportions) {
    const FitCase& c = GetParam();
    EXPECT_EQ((PictureSize{c.expectedWidth, c.expectedHeight}),
              FitLongEdge(c.width, c.height, c.longEdge));
}

const FitCase kFitCases[] = {
    {"landscape", 5640, 3172, 2048, 2048, 1152},
    {"portrait", 3172, 5640, 2048, 1152, 2048},
    {"square", 1000, 1000, 300, 300, 300},
    // 1151.8 rounds up, 0.5 rounds up.
    {"rounds_to_nearest", 5640, 3172, 2048, 2048, 1152},
    {"half_rounds_up", 400, 101, 200, 200, 51},
    {"already_small_is_not_enlarged", 800, 600, 2048, 800, 600},
    {"exactly_the_limit", 2048, 1000, 2048, 2048, 1000},
    {"one_pixel_wide", 1, 5000, 100, 1, 100},
    {"thin_side_stays_one_pixel", 5000, 3, 100, 100, 1},
    {"no_limit", 5640, 3172, 0, 5640, 3172},
};
INSTANTIATE_TEST_SUITE_P(Sizes, FitLongEdgeTest, ::testing::ValuesIn(kFitCases), test::CaseName());

// ---- conversions held to a long edge -------------------------------------------

enum class Kind { kJpeg, kProgressiveJpeg, kGreyJpeg, kPng, kGreyPng, kPalettePng, kRgbaPng };

struct SizeCase {
    const char* name;
    const char* why;
    Kind kind;
    int width, height;  // upright
    int orientation;    // EXIF orientation a JPEG is stored with
    int32_t longEdge;
    int expectedWidth, expectedHeight;
    bool grey = false;  // a grey JPEG out
};
void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.name;
}

// The upright picture a case's source shows, and the file that stores it.
Picture WriteSource(const std::string& path, const SizeCase& c) {
    const bool greyPicture = c.kind == Kind::kGreyJpeg || c.kind == Kind::kGreyPng;
    Picture upright = test::MakeTexture(c.width, c.height, greyPicture ? 1 : 3);
    switch (c.kind) {
        case Kind::kJpeg:
        case Kind::kProgressiveJpeg:
        case Kind::kGreyJpeg: {
            const std::vector<uint8_t> exif = c.orientation != 1
                                                  ? test::ExifOrientationBlock(c.orientation)
                                                  : std::vector<uint8_t>{};
            test::WriteJpeg(path, test::StoreTurned(upright, c.orientation), 100,
                            c.kind == Kind::kProgressiveJpeg, exif);
            // The reference starts from what a decoder makes of the file.
            return upright;
        }
        case Kind::kPng:
        case Kind::kGreyPng: {
            test::PngFixture png;
            png.width = c.width;
            png.height = c.height;
            png.colorType = greyPicture ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB;
            png.samples = upright.samples;
            test::WritePng(path, png);
            return upright;
        }
        case Kind::kPalettePng: {
            // Levels 0..255 in a palette of colours: index i is (i, 255 - i, i / 2).
            test::PngFixture png;
            png.width = c.width;
            png.height = c.height;
            png.colorType = PNG_COLOR_TYPE_PALETTE;
            for (int i = 0; i < 256; ++i) {
                png.palette.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                       static_cast<uint8_t>(i / 2)});
            }
            Picture grey = test::ToGrey(upright);
            png.samples = grey.samples;
            test::WritePng(path, png);
            for (size_t i = 0; i < grey.samples.size(); ++i) {
                const uint8_t index = grey.samples[i];
                upright.samples[i * 3] = index;
                upright.samples[i * 3 + 1] = static_cast<uint8_t>(255 - index);
                upright.samples[i * 3 + 2] = static_cast<uint8_t>(index / 2);
            }
            return upright;
        }
        case Kind::kRgbaPng: {
            test::PngFixture png;
            png.width = c.width;
            png.height = c.height;
            png.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
            for (size_t i = 0; i < upright.samples.size(); i += 3) {
                png.samples.insert(png.samples.end(),
                                   {upright.samples[i], upright.samples[i + 1],
                                    upright.samples[i + 2], static_cast<uint8_t>(i % 251)});
            }
            test::WritePng(path, png);
            return upright;
        }
    }
    return upright;
}

class LongEdgeTest : public ::testing::TestWithParam<SizeCase> {
  protected:
    void TearDown() override { EXPECT_TRUE(m_temp.Leftovers().empty()); }

    int32_t Convert(const std::string& source, const std::string& destination, bool grey,
                    int32_t longEdge, bool oneThread = false) {
        ConvertOptions options{};
        options.longEdge = longEdge;
        options.oneThread = oneThread ? 1 : 0;
        return ConvertImageWith(source.c_str(), destination.c_str(), grey ? 1 : 0, 100, 1, 0,
                                &options);
    }

    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;
};

// How close to the reference the texture comes. The goal for photographs
// is 35 dB; on the texture, whose finest waves come near the reduced
// picture's limit, a Lanczos filter on the right grid reaches 46 to 56 dB,
// where libswscale's bilinear reduction falls to 36 to 44 in most cases,
// and a shift of half a pixel, channels swapped or a picture the wrong way
// up far lower.
constexpr double kTextureDecibels = 44.0;

// The size, the way up and the pixels, against a Lanczos reduction of the
// whole upright picture.
TEST_P(LongEdgeTest, ComesOutAtTheSizeUprightAndCloseToTheReference) {
    const SizeCase& c = GetParam();
    const std::string source = m_dir.File("source");
    const std::string out = m_dir.File("out.jpg");
    const Picture upright = WriteSource(source, c);

    ASSERT_EQ(kConvertOk, Convert(source, out, c.grey, c.longEdge)) << c.why;

    const Picture written = test::ReadJpeg(out);
    ASSERT_EQ(c.expectedWidth, written.width);
    ASSERT_EQ(c.expectedHeight, written.height);
    EXPECT_EQ(c.grey ? 1 : 3, written.components);
    // Compared in luminance, which the JPEG keeps at full resolution: its
    // halved chroma would measure the writer, not the scaling.
    const Picture reference =
        test::ToGrey(test::LanczosResize(upright, c.expectedWidth, c.expectedHeight));
    EXPECT_GE(test::Psnr(test::ToGrey(written), reference), kTextureDecibels) << c.why;
}

// Scaling as the rows arrive gives what scaling them all at once gives.
TEST_P(LongEdgeTest, StreamingGivesTheBytesOfDecodingFirst) {
    const SizeCase& c = GetParam();
    const std::string source = m_dir.File("source");
    WriteSource(source, c);
    const std::string streamed = m_dir.File("streamed.jpg");
    const std::string whole = m_dir.File("whole.jpg");
    ASSERT_EQ(kConvertOk, Convert(source, streamed, c.grey, c.longEdge, false));
    ASSERT_EQ(kConvertOk, Convert(source, whole, c.grey, c.longEdge, true));
    EXPECT_EQ(test::ReadFileBytes(whole), test::ReadFileBytes(streamed));
}

const SizeCase kSizeCases[] = {
    {"landscape", "JPEG decoded at half size, then filtered", Kind::kJpeg, 640, 400, 1, 200, 200,
     125},
    {"progressive", "DCT scaling in buffered-image mode", Kind::kProgressiveJpeg, 640, 400, 1, 200,
     200, 125},
    {"portrait", "the height is the longer side", Kind::kPng, 300, 500, 1, 200, 120, 200},
    {"exif_turned_6", "stored on its side: upright it is landscape", Kind::kJpeg, 640, 400, 6, 200,
     200, 125},
    {"exif_turned_8", "the other quarter turn", Kind::kJpeg, 400, 640, 8, 160, 100, 160},
    {"exif_mirrored_3", "turned half round: no side swapped", Kind::kJpeg, 640, 400, 3, 320, 320,
     200},
    {"one_pixel_wide", "a side of one pixel stays one pixel", Kind::kPng, 1, 600, 1, 200, 1, 200},
    {"one_pixel_tall", "the same across", Kind::kPng, 600, 1, 1, 200, 200, 1},
    {"grey_jpeg", "grey is scaled as grey", Kind::kGreyJpeg, 640, 480, 1, 160, 160, 120, true},
    {"grey_picture_colour_jpeg", "grey levels scaled, then written in colour", Kind::kGreyPng, 480,
     360, 1, 120, 120, 90},
    {"palette", "palette entries, scaled as colours", Kind::kPalettePng, 320, 240, 1, 100, 100, 75},
    {"rgba", "alpha first, dropped as the writer drops it", Kind::kRgbaPng, 320, 240, 1, 100, 100,
     75},
    {"colour_to_grey", "a grey JPEG of a colour picture", Kind::kPng, 320, 240, 1, 100, 100, 75,
     true},
    // libswscale's slices fail on filters of more than about 28 times; the
    // rows are first averaged in blocks.
    {"forty_times", "whole blocks averaged before the filter", Kind::kPng, 4000, 300, 1, 100, 100,
     8},
    {"thin_and_long", "40 times along one side only", Kind::kGreyPng, 3, 4000, 1, 100, 1, 100,
     true},
    // libswscale's vector code writes past the end of an output row: an
    // output of exactly a page would reach into the page after it.
    {"output_of_one_page", "4096 bytes of grey out", Kind::kGreyPng, 2048, 8, 1, 1024, 1024, 4,
     true},
};
INSTANTIATE_TEST_SUITE_P(Sources, LongEdgeTest, ::testing::ValuesIn(kSizeCases), test::CaseName());

class LongEdgeLimitTest : public LongEdgeTest {};

// A picture that already fits is not touched: the same bytes as without
// the limit, whichever way it is stored.
TEST_F(LongEdgeLimitTest, APictureThatFitsIsWrittenAsWithoutALimit) {
    const std::string source = m_dir.File("small.jpg");
    test::WriteJpeg(source, test::StoreTurned(test::MakeTexture(150, 100, 3), 6), 90, false,
                    test::ExifOrientationBlock(6));
    for (const int32_t longEdge : {150, 151, 4000}) {
        const std::string limited = m_dir.File("limited.jpg");
        const std::string plain = m_dir.File("plain.jpg");
        ASSERT_EQ(kConvertOk, Convert(source, limited, false, longEdge));
        ASSERT_EQ(kConvertOk, Convert(source, plain, false, 0));
        EXPECT_EQ(test::ReadFileBytes(plain), test::ReadFileBytes(limited)) << longEdge;
    }
}

TEST_F(LongEdgeLimitTest, ANegativeLimitIsAnInvalidSetting) {
    const std::string source = m_dir.File("photo.jpg");
    test::WriteJpeg(source, test::MakePattern(40, 30, 3));
    ConvertOptions options{};
    options.longEdge = -1;
    EXPECT_EQ(
        kConvertInvalidArguments,
        ConvertImageWith(source.c_str(), m_dir.File("out.jpg").c_str(), 0, 60, 1, 0, &options));
    EXPECT_EQ(kReasonInvalidSettings, options.outcome.reason);
    EXPECT_EQ(kSettingLongEdge, options.outcome.setting);
    EXPECT_FALSE(test::PathExists(m_dir.File("out.jpg")));
}

// A photograph of the corpus, against the reference from its own decode:
// the goal for photographs.
TEST_F(LongEdgeLimitTest, CorpusPhotographsComeCloseToTheReference) {
    const std::string photo = test::CorpusPath("jpeg/exif-orientation/Landscape_1.jpg");
    if (photo.empty()) {
        GTEST_SKIP() << "the corpus is not beside this checkout";
    }
    const Picture decoded = test::ReadJpeg(photo);
    const std::string out = m_dir.File("out.jpg");
    for (const int32_t longEdge : {1200, 900, 640, 300, 100}) {
        ASSERT_EQ(kConvertOk, Convert(photo, out, true, longEdge));
        const Picture written = test::ReadJpeg(out);
        const PictureSize size = FitLongEdge(decoded.width, decoded.height, longEdge);
        ASSERT_EQ(size.width, written.width);
        ASSERT_EQ(size.height, written.height);
        const Picture reference =
            test::ToGrey(test::LanczosResize(decoded, size.width, size.height));
        EXPECT_GE(test::Psnr(written, reference), 35.0) << longEdge;
    }
}

// ---- the JPEG reader's DCT scaling ------------------------------------------------

struct ScaleCase {
    const char* name;
    int storedWidth, storedHeight, orientation;
    int32_t longEdge;
    int decodedWidth, decodedHeight;  // as stored
    int fullWidth, fullHeight;        // upright
};
void PrintTo(const ScaleCase& c, std::ostream* out) {
    *out << c.name;
}

class DctScaleTest : public ::testing::TestWithParam<ScaleCase> {};

// libjpeg decodes at the smallest even number of eighths that leaves the
// longer side 30 percent above the limit, and the image records the size
// the picture has in full, upright, for the final size.
TEST_P(DctScaleTest, DecodesSmallerButAboveTheLimit) {
    const ScaleCase& c = GetParam();
    test::ScopedTempDir dir;
    const std::string path = dir.File("photo.jpg");
    test::WriteJpeg(
        path, test::MakePattern(c.storedWidth, c.storedHeight, 3), 90, false,
        c.orientation != 1 ? test::ExifOrientationBlock(c.orientation) : std::vector<uint8_t>{});
    ImageBuffer image;
    image.SetLongEdgeLimit(c.longEdge);
    JpegReader reader;
    ASSERT_EQ(1, reader.Open(path.c_str(), &image, nullptr));
    ASSERT_EQ(1, reader.Decode());
    const bool turned = c.orientation >= 5;
    EXPECT_EQ(turned ? c.decodedHeight : c.decodedWidth, image.Width());
    EXPECT_EQ(turned ? c.decodedWidth : c.decodedHeight, image.Height());
    EXPECT_EQ(c.fullWidth, image.FullWidth());
    EXPECT_EQ(c.fullHeight, image.FullHeight());
}

const ScaleCase kScaleCases[] = {
    {"half", 800, 600, 1, 300, 400, 300, 800, 600},
    {"quarter", 800, 600, 1, 100, 200, 150, 800, 600},
    {"eighth", 1600, 1200, 1, 100, 200, 150, 1600, 1200},
    // 3/8 (600) would leave the margin, but odd scales alias.
    {"no_odd_scales", 1600, 1200, 1, 460, 800, 600, 1600, 1200},
    {"six_eighths", 800, 600, 1, 460, 600, 450, 800, 600},
    {"too_close_to_scale", 800, 600, 1, 700, 800, 600, 800, 600},
    {"rounds_up", 801, 601, 1, 300, 401, 301, 801, 601},
    {"turned_sides_swap", 600, 800, 6, 300, 300, 400, 800, 600},
    {"no_limit", 800, 600, 1, 0, 800, 600, 800, 600},
    {"limit_above_the_picture", 800, 600, 1, 1000, 800, 600, 800, 600},
};
INSTANTIATE_TEST_SUITE_P(Scales, DctScaleTest, ::testing::ValuesIn(kScaleCases), test::CaseName());

// ---- the rows on their way ---------------------------------------------------------

struct StreamCase {
    const char* name;
    int width, height;
    uint32_t bits;
    int32_t longEdge;
    int32_t rowsPerTake;
};
void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << c.name;
}

class ResamplerTest : public ::testing::TestWithParam<StreamCase> {
  protected:
    void SetUp() override {
        const StreamCase& c = GetParam();
        ASSERT_TRUE(m_source.Create(c.width, c.height, c.bits, 0));
        const Picture texture = test::MakeTexture(c.width, c.height, static_cast<int>(c.bits / 8));
        std::copy(texture.samples.begin(), texture.samples.end(), m_source.Pixels());
        m_size = FitLongEdge(c.width, c.height, c.longEdge);
    }

    static std::vector<uint8_t> Rows(const ImageBuffer& image) {
        return std::vector<uint8_t>(
            image.Pixels(), image.Pixels() + static_cast<size_t>(image.Stride()) * image.Height());
    }

    ImageBuffer m_source;
    PictureSize m_size;
    Outcome m_outcome;
};

// Output rows are final while source rows are still to come, and come out
// the same however the source rows arrive, one at a time, in sevens or all
// at once: the block sums and libswscale's filter carry over between takes.
TEST_P(ResamplerTest, MakesRowsAsTheSourceRowsArrive) {
    const StreamCase& c = GetParam();
    ImageBuffer whole;
    Resampler atOnce;
    ASSERT_TRUE(atOnce.Start(m_source, m_size, c.bits == 24, whole, m_outcome));
    ASSERT_TRUE(atOnce.Take(m_source, c.height));
    ASSERT_EQ(m_size.height, atOnce.RowsMade());

    ImageBuffer output;
    Resampler resampler;
    ASSERT_TRUE(resampler.Start(m_source, m_size, c.bits == 24, output, m_outcome));
    int32_t madeBeforeTheEnd = 0;
    for (int32_t rows = 0; rows < c.height;) {
        rows = std::min(c.height, rows + c.rowsPerTake);
        const int32_t before = resampler.RowsMade();
        ASSERT_TRUE(resampler.Take(m_source, rows));
        EXPECT_EQ(rows, resampler.RowsTaken());
        EXPECT_GE(resampler.RowsMade(), before);
        if (rows < c.height) {
            madeBeforeTheEnd = resampler.RowsMade();
        }
    }
    EXPECT_GT(madeBeforeTheEnd, m_size.height / 3) << "rows waited for the end of the source";
    EXPECT_EQ(m_size.height, resampler.RowsMade());
    EXPECT_EQ(Rows(whole), Rows(output));
}

const StreamCase kStreamCases[] = {
    {"rows_one_at_a_time", 300, 200, 24, 100, 1},
    {"rows_in_sevens", 300, 200, 24, 100, 7},
    {"grey_in_sixteens", 300, 200, 8, 100, 16},
    {"blocks_across_takes", 1800, 1200, 24, 100, 7},
    {"grey_blocks_one_row_at_a_time", 1200, 2000, 8, 60, 1},
};
INSTANTIATE_TEST_SUITE_P(Takes, ResamplerTest, ::testing::ValuesIn(kStreamCases), test::CaseName());

// The writer's side sees the rows of the scaled picture, and nothing
// before the reader's first rows; a reader that fails fails it too.
TEST(ScaledFeed, HandsOnTheScaledPictureOrTheReadersFailure) {
    for (const bool decoded : {true, false}) {
        SCOPED_TRACE(decoded ? "decoded" : "failed");
        ImageBuffer image;
        RowFeed feed;
        image.SetFeed(&feed);
        ASSERT_TRUE(image.Create(400, 300, 24, 0));
        ScaledFeed scaled(feed, 100, true);
        feed.Finish(decoded);
        if (decoded) {
            EXPECT_EQ(RowSource::kAllRows, scaled.WaitFor(1));
            EXPECT_EQ(100, scaled.Picture().Width());
            EXPECT_EQ(75, scaled.Picture().Height());
        } else {
            EXPECT_EQ(RowSource::kFailed, scaled.WaitFor(1));
            EXPECT_FALSE(scaled.GetOutcome().Failed()) << "the reader says why";
        }
    }
}

}  // namespace
}  // namespace tolvane
