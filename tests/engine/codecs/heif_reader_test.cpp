#include "engine/codecs/heif_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine/convert.h"
#include "engine/image_buffer.h"
#include "support/fixtures.h"
#include "support/heif_fixtures.h"
#include "support/picture_compare.h"
#include "support/profiles.h"
#include "support/read_with.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using test::Bytes;
using test::HeifCodec;
using test::HeifFixture;
using test::Picture;

constexpr HeifCodec kAv1 = HeifCodec::kAv1;

// Reads the file with the reader alone, as the chain would.
int32_t Read(const std::string& path, ImageBuffer& image, Outcome* outcome = nullptr) {
    return test::ReadWith<HeifReader>(path, image, outcome);
}

// ---- what comes out is what libheif shows ---------------------------------

struct PictureCase {
    const char* name;
    HeifFixture fixture;
};
void PrintTo(const PictureCase& c, std::ostream* out) {
    *out << c.name;
}

const PictureCase kPictures[] = {
    {"heic-8-bit", {}},
    {"heic-10-bit", {.bits = 10}},
    {"heic-12-bit", {.bits = 12}},
    {"avif-8-bit", {.codec = kAv1}},
    // The deep AV1 form libheif 1.15 can write: its aom encoder fails at 10.
    {"avif-12-bit", {.codec = kAv1, .bits = 12}},
    {"heic-rotated-90", {.orientation = 6}},
    {"heic-mirrored", {.orientation = 2}},
    {"heic-rotated-90-and-mirrored", {.orientation = 5}},
    {"avif-rotated-270", {.codec = kAv1, .orientation = 8}},
    {"avif-flipped", {.codec = kAv1, .orientation = 4}},
    {"heic-alpha", {.alpha = true}},
    {"heic-10-bit-alpha", {.bits = 10, .alpha = true}},
    {"avif-alpha", {.codec = kAv1, .alpha = true}},
    {"avif-12-bit-alpha-rotated-180", {.codec = kAv1, .bits = 12, .alpha = true, .orientation = 3}},
    // Coded at even sizes and cropped back to odd ones.
    {"heic-odd-size-cropped", {.width = 63, .height = 47}},
    {"heic-odd-size-in-a-grid", {.width = 63, .height = 47, .cropWithGrid = true}},
    // Phones write the orientation in the EXIF block too; libheif turns the
    // picture by irot alone, and the EXIF one must not turn it again.
    {"heic-exif-orientation-beside-irot", {.orientation = 6, .exifOrientation = 6}},
    {"heic-exif-orientation-alone", {.exifOrientation = 6}},
};

class HeifPictureTest : public ::testing::TestWithParam<PictureCase> {
  protected:
    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;
};

// Samples deeper than 8 bits are rounded: the reference rounds them, and
// libheif's own 8-bit output, which drops the low bits, differs from it in
// most samples of these fixtures.
TEST_P(HeifPictureTest, ReadsWhatLibheifDecodesWithItsTransformations) {
    const HeifFixture& f = GetParam().fixture;
    const std::string path = m_dir.File("picture.heif");
    test::WriteHeif(path, f);
    const Picture expected = test::DecodeHeif(path);
    const bool turned = f.orientation >= 5;
    ASSERT_EQ(turned ? f.height : f.width, expected.width);
    ASSERT_EQ(turned ? f.width : f.height, expected.height);

    ImageBuffer image;
    ASSERT_EQ(1, Read(path, image));
    EXPECT_EQ(f.alpha ? 32u : 24u, image.BitsPerPixel());
    const Picture got = test::PictureOf(image);
    ASSERT_EQ(expected.width, got.width);
    ASSERT_EQ(expected.height, got.height);
    EXPECT_TRUE(expected.samples == got.samples) << "the pixels differ from libheif's";
    EXPECT_TRUE(image.IccProfile().empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HeifPictureTest, ::testing::ValuesIn(kPictures),
                         test::CaseName());

// ---- colours ----------------------------------------------------------------

// How the image's profile must translate colours to sRGB: as Display P3
// does, or not at all (no profile). The profiles are made when the test
// runs: GCC 12 at -O3 takes vectors built in a static table for
// uninitialised.
struct ColourCase {
    const char* name;
    HeifFixture fixture;
    bool iccDisplayP3;
    bool likeDisplayP3;
};
void PrintTo(const ColourCase& c, std::ostream* out) {
    *out << c.name;
}

const ColourCase kColours[] = {
    {"icc-display-p3", {}, true, true},
    {"nclx-display-p3", {.nclxPrimaries = test::kNclxDisplayP3}, false, true},
    {"avif-nclx-display-p3", {.codec = kAv1, .nclxPrimaries = test::kNclxDisplayP3}, false, true},
    {"nclx-srgb", {.nclxPrimaries = test::kNclxBt709}, false, false},
    // aom writes primaries and transfer "unspecified" of its own accord.
    {"avif-nclx-unspecified", {.codec = kAv1}, false, false},
};

class HeifColourTest : public ::testing::TestWithParam<ColourCase> {
  protected:
    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;
};

// Every 15th level of each channel through both profiles.
std::vector<uint8_t> Lattice() {
    std::vector<uint8_t> colours;
    for (int r = 0; r <= 255; r += 15) {
        for (int g = 0; g <= 255; g += 15) {
            for (int b = 0; b <= 255; b += 15) {
                colours.insert(colours.end(), {static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                                               static_cast<uint8_t>(b)});
            }
        }
    }
    return colours;
}

TEST_P(HeifColourTest, TheProfileGoesWithThePicture) {
    const std::string path = m_dir.File("tagged.heif");
    HeifFixture fixture = GetParam().fixture;
    if (GetParam().iccDisplayP3) {
        fixture.iccProfile = test::DisplayP3Profile();
    }
    test::WriteHeif(path, fixture);
    ImageBuffer image;
    ASSERT_EQ(1, Read(path, image));
    const test::Profile like =
        GetParam().likeDisplayP3 ? test::DisplayP3Profile() : test::Profile{};
    if (like.empty()) {
        EXPECT_TRUE(image.IccProfile().empty());
        return;
    }
    ASSERT_FALSE(image.IccProfile().empty());
    std::vector<uint8_t> got = Lattice();
    std::vector<uint8_t> expected = got;
    test::LittleCmsTransform(image.IccProfile(), test::PixelForm::kRgb, got.data(), got.size() / 3);
    test::LittleCmsTransform(like, test::PixelForm::kRgb, expected.data(), expected.size() / 3);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(expected[i], got[i], 1) << "colour " << i / 3 << ", channel " << i % 3;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HeifColourTest, ::testing::ValuesIn(kColours), test::CaseName());

// BT.709's transfer describes a camera's curve, not sRGB's: such a picture
// gets a profile of its own, which keeps greys grey and white white.
TEST(HeifColour, Bt709TransferGetsAProfileThatKeepsGreysGrey) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    const std::string path = dir.File("bt709.heic");
    test::WriteHeif(path, {.nclxPrimaries = test::kNclxBt709, .nclxTransfer = test::kNclxBt709});
    ImageBuffer image;
    ASSERT_EQ(1, Read(path, image));
    ASSERT_FALSE(image.IccProfile().empty());
    std::vector<uint8_t> greys = {255, 255, 255, 128, 128, 128, 0, 0, 0};
    test::LittleCmsTransform(image.IccProfile(), test::PixelForm::kRgb, greys.data(), 3);
    EXPECT_EQ(255, greys[0]);
    EXPECT_EQ(0, greys[6]);
    EXPECT_NEAR(greys[3], greys[4], 1);
    EXPECT_NEAR(greys[4], greys[5], 1);
    EXPECT_NE(128, greys[4]) << "the mid grey is shown as if the curve were sRGB's";
}

// ---- whole conversions --------------------------------------------------------

// The JPEG against libheif's picture, turned to sRGB by littleCMS when the
// file is in Display P3: close, and closer than the picture left as it is.
class HeifConversionTest : public ::testing::TestWithParam<PictureCase> {
  protected:
    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;
};

const PictureCase kConversions[] = {
    {"heic-8-bit", {.width = 157, .height = 93}},
    {"heic-10-bit-rotated", {.width = 157, .height = 93, .bits = 10, .orientation = 6}},
    {"avif-12-bit-rotated",
     {.codec = kAv1, .width = 157, .height = 93, .bits = 12, .orientation = 8}},
    {"heic-alpha", {.width = 157, .height = 93, .alpha = true}},
    {"heic-icc-display-p3", {.width = 157, .height = 93, .iccProfile = test::DisplayP3Profile()}},
    {"heic-nclx-display-p3", {.width = 157, .height = 93, .nclxPrimaries = test::kNclxDisplayP3}},
    {"avif-nclx-display-p3-alpha",
     {.codec = kAv1,
      .width = 157,
      .height = 93,
      .alpha = true,
      .nclxPrimaries = test::kNclxDisplayP3}},
};

// The writer halves the chroma, which the pattern's steps in blue feel.
constexpr double kJpegPsnr = 32.0;

TEST_P(HeifConversionTest, TheJpegShowsThePictureInSrgb) {
    const HeifFixture& f = GetParam().fixture;
    const std::string path = m_dir.File("source.heic");
    const std::string out = m_dir.File("out.jpg");
    test::WriteHeif(path, f);
    ASSERT_EQ(kConvertOk, ConvertImage(path.c_str(), out.c_str(), 0, 95, 1, 0));
    const Picture jpeg = test::ReadJpeg(out);
    const Picture decoded = test::ColourOnly(test::DecodeHeif(path));
    Picture expected = decoded;
    const bool p3 = !f.iccProfile.empty() || f.nclxPrimaries == test::kNclxDisplayP3;
    if (p3) {
        test::LittleCmsTransform(test::DisplayP3Profile(), test::PixelForm::kRgb,
                                 expected.samples.data(), expected.samples.size() / 3);
    }
    const double psnr = test::Psnr(expected, jpeg);
    EXPECT_GT(psnr, kJpegPsnr);
    if (p3) {
        EXPECT_GT(psnr, test::Psnr(decoded, jpeg) + 3.0) << "the colours were not converted";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HeifConversionTest, ::testing::ValuesIn(kConversions),
                         test::CaseName());

// ---- damaged and cut files ------------------------------------------------------

size_t Find(const Bytes& bytes, const char* text, size_t from = 0) {
    const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                                text, text + std::strlen(text));
    return at == bytes.end() ? std::string::npos : static_cast<size_t>(at - bytes.begin());
}

Bytes Replaced(Bytes bytes, const char* from, const char* to) {
    for (size_t at = Find(bytes, from); at != std::string::npos; at = Find(bytes, from, at + 4)) {
        std::memcpy(bytes.data() + at, to, 4);
    }
    return bytes;
}

Bytes Cut(Bytes bytes, size_t keep) {
    bytes.resize(std::min(keep, bytes.size()));
    return bytes;
}

// Every ispe box made to declare the size.
Bytes WithDeclaredSize(Bytes bytes, uint32_t width, uint32_t height) {
    for (size_t at = Find(bytes, "ispe"); at != std::string::npos;
         at = Find(bytes, "ispe", at + 4)) {
        test::Put32(bytes, at + 8, __builtin_bswap32(width));
        test::Put32(bytes, at + 12, __builtin_bswap32(height));
    }
    return bytes;
}

// The output size of a grid's data, kept in 'idat' by libheif's writer:
// version, flags, rows and columns less one, then 16-bit sizes.
Bytes WithGridCanvas(Bytes bytes, uint16_t width, uint16_t height) {
    const size_t data = Find(bytes, "idat") + 4;
    bytes[data + 4] = static_cast<uint8_t>(width >> 8);
    bytes[data + 5] = static_cast<uint8_t>(width);
    bytes[data + 6] = static_cast<uint8_t>(height >> 8);
    bytes[data + 7] = static_cast<uint8_t>(height);
    return bytes;
}

// The start of the coded picture overwritten, where the decoders find out:
// damage further in is hidden by their error concealment, as in any video.
Bytes WithDamagedData(Bytes bytes) {
    const size_t data = Find(bytes, "mdat") + 4;
    for (size_t i = data; i < data + 8; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return bytes;
}

struct DamageCase {
    const char* name;
    Bytes bytes;
    int32_t reason;
    int32_t variant;
};
void PrintTo(const DamageCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<DamageCase> DamageCases() {
    const Bytes heic = test::HeifBytes({});
    const Bytes avif = test::HeifBytes({.codec = kAv1});
    // A sequence's brands on a file whose still picture's box is gone.
    Bytes sequence = Replaced(Replaced(heic, "heic", "msf1"), "meta", "mexa");
    return {
        {"cut-after-ftyp", Cut(heic, 40), kReasonDamaged, kVariantNone},
        {"cut-in-meta", Cut(heic, Find(heic, "iloc")), kReasonDamaged, kVariantNone},
        {"heic-cut-in-mdat", Cut(heic, heic.size() - heic.size() / 4), kReasonDamaged,
         kVariantNone},
        {"avif-cut-in-mdat", Cut(avif, avif.size() - 20), kReasonDamaged, kVariantNone},
        {"heic-damaged-coded-data", WithDamagedData(heic), kReasonDamaged, kVariantNone},
        {"avif-damaged-coded-data", WithDamagedData(avif), kReasonDamaged, kVariantNone},
        // libheif 1.15 mirrors 8-bit pictures only.
        {"deep-and-mirrored", test::HeifBytes({.codec = kAv1, .bits = 12, .orientation = 2}),
         kReasonUnsupportedVariant, kVariantHeifFeature},
        {"no-meta-box", Replaced(heic, "meta", "mexa"), kReasonDamaged, kVariantNone},
        {"no-primary-item", Replaced(heic, "pitm", "pitx"), kReasonDamaged, kVariantNone},
        {"sequence-without-still-picture", sequence, kReasonUnsupportedVariant,
         kVariantHeifSequence},
        {"coded-with-an-unknown-codec", Replaced(avif, "av01", "vvc1"), kReasonUnsupportedVariant,
         kVariantHeifCodec},
        {"no-size", Replaced(heic, "ispe", "ispx"), kReasonDamaged, kVariantNone},
        {"declares-a-gigapixel", WithDeclaredSize(heic, 32000, 32000), kReasonTooLarge,
         kVariantNone},
        {"declares-more-than-libheif-takes", WithDeclaredSize(heic, 0x7FFFFFFF, 0x7FFFFFFF),
         kReasonTooLarge, kVariantNone},
        // libheif makes a grid's canvas at the size its data gives, whatever
        // the picture's own size says.
        {"grid-declares-a-gigapixel-canvas",
         WithGridCanvas(test::HeifBytes({.width = 63, .height = 47, .cropWithGrid = true}), 30000,
                        30000),
         kReasonTooLarge, kVariantNone},
    };
}

class HeifDamageTest : public ::testing::TestWithParam<DamageCase> {
  protected:
    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;
};

TEST_P(HeifDamageTest, FailsWithItsReasonAndWritesNothing) {
    const std::string path = m_dir.File("damaged.heic");
    const std::string out = m_dir.File("out.jpg");
    test::WriteFileBytes(path, GetParam().bytes);
    ConvertOptions options{};
    EXPECT_EQ(kConvertNotReadable,
              ConvertImageWith(path.c_str(), out.c_str(), 0, 90, 1, 0, &options));
    EXPECT_EQ(GetParam().reason, options.outcome.reason) << options.outcome.detail;
    EXPECT_EQ(kFormatHeif, options.outcome.format);
    EXPECT_EQ(GetParam().variant, options.outcome.variant);
    EXPECT_FALSE(test::PathExists(out));
    EXPECT_TRUE(m_temp.Leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Files, HeifDamageTest, ::testing::ValuesIn(DamageCases()),
                         test::CaseName());

// A header that declares a picture too large for a conversion is refused
// before anything is allocated for its pixels, by the reader or by libheif.
TEST(HeifLimits, AnOversizedPictureIsRefusedBeforeItsPixelsAreMade) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"picture", WithDeclaredSize(test::HeifBytes({}), 30000, 30000)},
        {"grid canvas",
         WithGridCanvas(test::HeifBytes({.width = 63, .height = 47, .cropWithGrid = true}), 30000,
                        30000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("huge.heic");
        test::WriteFileBytes(path, c.bytes);
        test::ExpectNothingLargeMade(temp, [&] {
            ImageBuffer image;
            Outcome outcome;
            EXPECT_EQ(0, Read(path, image, &outcome));
            EXPECT_EQ(kReasonTooLarge, outcome.Reason());
        });
    }
}

// ---- recognition -------------------------------------------------------------------

// Files are known by their ftyp brands, never by their names; files of
// other kinds are left to the other readers without a word.
TEST(HeifRecognition, KnowsTheBrandsOfHeifFiles) {
    test::ScopedTempDir dir;
    const Bytes heic = test::HeifBytes({});
    struct Case {
        const char* name;
        Bytes bytes;
        bool recognised;
    } cases[] = {
        {"heic", heic, true},
        {"avif", test::HeifBytes({.codec = kAv1}), true},
        {"mif1 alone", Replaced(heic, "heic", "mif1"), true},
        {"a video's brands", Replaced(Replaced(heic, "heic", "isom"), "mif1", "mp42"), false},
        {"too short", Cut(heic, 12), false},
        {"a PNG",
         {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("picture.png");
        test::WriteFileBytes(path, c.bytes);
        ImageBuffer image;
        HeifReader reader;
        const int32_t opened = reader.Open(path.c_str(), &image, nullptr);
        EXPECT_EQ(c.recognised ? kFormatHeif : kFormatNone, reader.GetOutcome().Format());
        EXPECT_EQ(c.recognised ? 1 : 0, opened);
    }
}

}  // namespace
}  // namespace tolvane
