/*
 * Tests the WebP reader in four ways. Fixture files are read back and must match libwebp's own
 * decode pixel for pixel. Whole files are converted to JPEG and compared against a reference
 * turned to sRGB. Cut or damaged files must fail with the right reason and leave no output or
 * temporary files. Recognition is checked by the RIFF form type. Each parameterised suite writes
 * its file into its own scoped directory, and a private temp folder is watched for leftovers.
 */
#include "engine/codecs/webp_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine/convert.h"
#include "engine/image_buffer.h"
#include "support/fixtures.h"
#include "support/picture_compare.h"
#include "support/profiles.h"
#include "support/read_with.h"
#include "support/test_support.h"
#include "support/webp_fixtures.h"

namespace tolvane {
namespace {

using test::Bytes;
using test::Picture;
using test::WebpFixture;
using test::WebpKind;

constexpr WebpKind kLossless = WebpKind::kLossless;
constexpr WebpKind kAnimated = WebpKind::kAnimated;

// Returns the reader's result through ReadWith: the tests expect 1 on success and 0 on refusal,
// with the reason left in `outcome` when one is given.
int32_t Read(const std::string& path, ImageBuffer& image, Outcome* outcome = nullptr) {
    return test::ReadWith<WebpReader>(path, image, outcome);
}

// ---- what comes out is what libwebp shows -----------------------------------

struct PictureCase {
    const char* name;
    WebpFixture fixture;
};
// gtest prints each parameter through this overload, so failures show the case name rather than
// the fixture's bytes.
void PrintTo(const PictureCase& c, std::ostream* out) {
    *out << c.name;
}

// Fields left out keep the fixture's defaults, so `{}` is a plain lossy picture of the default
// size.
const PictureCase kPictures[] = {
    {"lossy", {}},
    {"lossy-odd-size", {.width = 63, .height = 47}},
    {"lossy-alpha", {.alpha = true}},
    {"lossless", {.kind = kLossless}},
    {"lossless-alpha", {.kind = kLossless, .alpha = true}},
    {"lossy-with-profile", {.iccProfile = test::DisplayP3Profile()}},
    // Pieces of the file go to the decoder one after the other: a picture
    // larger than one piece.
    {"lossy-of-several-pieces", {.width = 300, .height = 200, .grainy = true}},
    {"lossy-alpha-of-several-pieces", {.width = 300, .height = 200, .alpha = true, .grainy = true}},
    // Lossless pictures are given to the decoder in larger pieces.
    {"lossless-of-several-pieces",
     {.kind = kLossless, .width = 800, .height = 500, .grainy = true}},
    {"animated", {.kind = kAnimated}},
    {"animated-first-frame-in-a-corner", {.kind = kAnimated, .firstLeft = 20, .firstTop = 10}},
};

class WebpPictureTest : public ::testing::TestWithParam<PictureCase> {
  protected:
    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;
};

TEST_P(WebpPictureTest, ReadsWhatLibwebpDecodes) {
    const WebpFixture& f = GetParam().fixture;
    const std::string path = m_dir.File("picture.webp");
    test::WriteWebp(path, f);
    const Picture expected = test::DecodeWebp(path);
    ASSERT_EQ(f.width, expected.width);
    ASSERT_EQ(f.height, expected.height);

    ImageBuffer image;
    ASSERT_EQ(1, Read(path, image));
    // Animated files are expected at 32 bits even without `.alpha`, so the canvas keeps an alpha
    // channel around its frames.
    const bool alpha = f.alpha || f.kind == kAnimated;
    EXPECT_EQ(alpha ? 32u : 24u, image.BitsPerPixel());
    const Picture got = test::PictureOf(image);
    ASSERT_EQ(expected.width, got.width);
    ASSERT_EQ(expected.height, got.height);
    // Samples must match exactly, with no tolerance, since both sides come from the same decoder.
    EXPECT_TRUE(expected.samples == got.samples) << "the pixels differ from libwebp's";
    // The profile must come through byte for byte, and be empty when the fixture has none.
    EXPECT_EQ(f.iccProfile, image.IccProfile());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WebpPictureTest, ::testing::ValuesIn(kPictures),
                         test::CaseName());

// ---- whole conversions --------------------------------------------------------

class WebpConversionTest : public ::testing::TestWithParam<PictureCase> {
  protected:
    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;
};

const PictureCase kConversions[] = {
    {"lossy", {.width = 157, .height = 93, .quality = 95}},
    {"lossless-alpha", {.kind = kLossless, .width = 157, .height = 93, .alpha = true}},
    {"lossy-display-p3",
     {.width = 157,
      .height = 93,
      .alpha = true,
      .iccProfile = test::DisplayP3Profile(),
      .quality = 95}},
    {"animated-display-p3",
     {.kind = kAnimated,
      .width = 157,
      .height = 93,
      .iccProfile = test::DisplayP3Profile(),
      .quality = 95}},
};

// The writer halves the chroma, which the pattern's steps in blue feel.
constexpr double kJpegPsnr = 32.0;

// The JPEG against libwebp's picture, turned to sRGB by littleCMS when the
// file carries a profile: close, and closer than the picture left as it is.
TEST_P(WebpConversionTest, TheJpegShowsThePictureInSrgb) {
    const WebpFixture& f = GetParam().fixture;
    const std::string path = m_dir.File("source.webp");
    const std::string out = m_dir.File("out.jpg");
    test::WriteWebp(path, f);
    ASSERT_EQ(kConvertOk, ConvertImage(path.c_str(), out.c_str(), 0, 95, 1, 0));
    const Picture jpeg = test::ReadJpeg(out);
    // Alpha is dropped so there are three samples per pixel, which the `size() / 3` pixel count
    // below relies on.
    const Picture decoded = test::ColourOnly(test::DecodeWebp(path));
    Picture expected = decoded;
    if (!f.iccProfile.empty()) {
        test::LittleCmsTransform(f.iccProfile, test::PixelForm::kRgb, expected.samples.data(),
                                 expected.samples.size() / 3);
    }
    // The reference is in sRGB only when the file carries a profile; otherwise it is libwebp's
    // picture unchanged.
    const double psnr = test::Psnr(expected, jpeg);
    EXPECT_GT(psnr, kJpegPsnr);
    // A 3 dB margin over the unconverted picture shows that the colours were actually transformed,
    // not merely close by chance.
    if (!f.iccProfile.empty()) {
        EXPECT_GT(psnr, test::Psnr(decoded, jpeg) + 3.0) << "the colours were not converted";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WebpConversionTest, ::testing::ValuesIn(kConversions),
                         test::CaseName());

// ---- damaged and cut files ------------------------------------------------------

size_t Find(const Bytes& bytes, const char* text) {
    // Returns npos when the text is absent, else the offset of its first occurrence.
    const auto at = std::search(bytes.begin(), bytes.end(), text, text + std::strlen(text));
    return at == bytes.end() ? std::string::npos : static_cast<size_t>(at - bytes.begin());
}

// A `keep` larger than the file leaves it whole.
Bytes Cut(Bytes bytes, size_t keep) {
    bytes.resize(std::min(keep, bytes.size()));
    return bytes;
}

// `count` bytes of the chunk's payload overwritten from `from` on.
Bytes WithDamagedChunk(Bytes bytes, const char* chunk, size_t from, size_t count) {
    // The added 8 skips the chunk's four-byte tag and four-byte size, landing on its payload. The
    // overwriting pattern depends only on the offset, so each run damages the same bytes.
    const size_t at = Find(bytes, chunk) + 8 + from;
    for (size_t i = at; i < std::min(bytes.size(), at + count); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return bytes;
}

// The VP8X canvas made to declare the size.
Bytes WithCanvas(Bytes bytes, uint32_t width, uint32_t height) {
    // The VP8X payload opens with four bytes of flags, then the width minus one and height minus
    // one as 24-bit little-endian fields.
    const size_t fields = Find(bytes, "VP8X") + 8;
    for (int i = 0; i < 3; ++i) {
        // For example, a width of 90 stores 89 as 0x59, 0, 0. A width of 1 << 24 stores 0xFFFFFF,
        // the largest canvas the field can hold.
        bytes[fields + 4 + i] = static_cast<uint8_t>((width - 1) >> (8 * i));
        bytes[fields + 7 + i] = static_cast<uint8_t>((height - 1) >> (8 * i));
    }
    return bytes;
}

// The RIFF header alone, then a VP8X chunk and nothing to show.
Bytes WithoutPicture() {
    // RIFF size 22 counts "WEBP" (4), the VP8X header (8) and its payload (10). The flags are zero
    // and the canvas fields 63 and 47 declare 64 × 48, yet no image chunk follows.
    Bytes bytes = {'R', 'I', 'F', 'F', 22, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8',
                   'X', 10,  0,   0,   0,  0, 0, 0, 0,   63,  0,   0,   47,  0,   0};
    return bytes;
}

struct DamageCase {
    const char* name;
    Bytes bytes;
    int32_t reason;
};
void PrintTo(const DamageCase& c, std::ostream* out) {
    *out << c.name;
}

// All cases start from 96 × 64 fixtures. The canvas case therefore declares 90 wide against a
// 96-wide picture, and the huge one declares 2^24 on each side.
std::vector<DamageCase> DamageCases() {
    const Bytes lossy = test::WebpBytes({.width = 96, .height = 64});
    const Bytes lossless = test::WebpBytes({.kind = kLossless, .width = 96, .height = 64});
    const Bytes alpha = test::WebpBytes({.width = 96, .height = 64, .alpha = true});
    const Bytes animated = test::WebpBytes({.kind = kAnimated, .width = 96, .height = 64});
    return {
        {"cut-in-the-header", Cut(lossy, 16), kReasonDamaged},
        {"lossy-cut-in-the-bitstream", Cut(lossy, lossy.size() / 2), kReasonDamaged},
        {"lossless-cut-in-the-bitstream", Cut(lossless, lossless.size() / 2), kReasonDamaged},
        {"alpha-cut-in-the-alpha-chunk", Cut(alpha, Find(alpha, "ALPH") + 20), kReasonDamaged},
        {"animation-cut-in-the-first-frame", Cut(animated, Find(animated, "ANMF") + 40),
         kReasonDamaged},
        // VP8's partitions carry no checks: damage there is decoded into
        // wrong pixels, as in any lossy stream. Its frame header's start
        // code, and lossless data, are checked.
        {"lossy-damaged-frame-header", WithDamagedChunk(lossy, "VP8 ", 3, 3), kReasonDamaged},
        {"lossless-damaged-bitstream", WithDamagedChunk(lossless, "VP8L", 20, 1000),
         kReasonDamaged},
        {"canvas-of-another-size", WithCanvas(alpha, 90, 64), kReasonDamaged},
        {"no-picture", WithoutPicture(), kReasonDamaged},
        {"animation-on-a-huge-canvas", WithCanvas(animated, 1 << 24, 1 << 24), kReasonTooLarge},
    };
}

class WebpDamageTest : public ::testing::TestWithParam<DamageCase> {
  protected:
    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;
};

// The conversion must refuse the file, report WebP as the format along with the expected reason,
// write no JPEG, and leave nothing in the private temp folder.
TEST_P(WebpDamageTest, FailsWithItsReasonAndWritesNothing) {
    const std::string path = m_dir.File("damaged.webp");
    const std::string out = m_dir.File("out.jpg");
    test::WriteFileBytes(path, GetParam().bytes);
    ConvertOptions options{};
    EXPECT_EQ(kConvertNotReadable,
              ConvertImageWith(path.c_str(), out.c_str(), 0, 90, 1, 0, &options));
    EXPECT_EQ(GetParam().reason, options.outcome.reason) << options.outcome.detail;
    EXPECT_EQ(kFormatWebp, options.outcome.format);
    EXPECT_FALSE(test::PathExists(out));
    EXPECT_TRUE(m_temp.Leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Files, WebpDamageTest, ::testing::ValuesIn(DamageCases()),
                         test::CaseName());

// A canvas too large for a conversion is refused before anything is made
// for it; a picture libwebp can decode is accepted at its largest size.
TEST(WebpLimits, AHugeCanvasIsRefusedBeforeItsPixelsAreMade) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    const std::string path = dir.File("huge.webp");
    // 40000 on each side fits the VP8X fields but is too large for a conversion.
    test::WriteFileBytes(path, WithCanvas(test::WebpBytes({.kind = kAnimated}), 40000, 40000));
    // Reading inside this check makes the test fail if a large allocation is made before the
    // reader refuses the file.
    test::ExpectNothingLargeMade(temp, [&] {
        ImageBuffer image;
        Outcome outcome;
        EXPECT_EQ(0, Read(path, image, &outcome));
        EXPECT_EQ(kReasonTooLarge, outcome.Reason());
    });
}

// ---- recognition -------------------------------------------------------------------

TEST(WebpRecognition, KnowsRiffFilesOfFormWebp) {
    test::ScopedTempDir dir;
    const Bytes lossy = test::WebpBytes({});
    Bytes wave = lossy;
    // Bytes 8 to 11 hold the RIFF form type, so this makes a well-formed RIFF file of another
    // form.
    std::memcpy(wave.data() + 8, "WAVE", 4);
    struct Case {
        const char* name;
        Bytes bytes;
        bool recognised;
    } cases[] = {
        {"webp", lossy, true},
        {"a wave file", wave, false},
        {"too short", Cut(lossy, 11), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The path ends in .jpg so that only the file's bytes, not its name, can decide
        // recognition.
        const std::string path = dir.File("picture.jpg");
        test::WriteFileBytes(path, c.bytes);
        ImageBuffer image;
        WebpReader reader;
        const int32_t opened = reader.Open(path.c_str(), &image, nullptr);
        EXPECT_EQ(c.recognised ? kFormatWebp : kFormatNone, reader.GetOutcome().Format());
        // Open returns 1 for a recognised file and 0 otherwise, and the outcome's format agrees
        // with it.
        EXPECT_EQ(c.recognised ? 1 : 0, opened);
    }
}

}  // namespace
}  // namespace tolvane
