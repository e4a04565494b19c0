// Pictures that embed a colour profile reach the output with the colours
// the profile gives them, as littleCMS's own transform to sRGB makes them
// (within a level where the engine applies it through tables of its own);
// pictures without one, or with one that means sRGB or cannot be used, keep
// their pixels exactly.

#include "engine/colour_profile.h"
#include "engine/codecs/jpeg_reader.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/codecs/jpeg_writer.h"
#include "engine/convert.h"
#include "engine/image_buffer.h"
#include "engine/outcome.h"
#include "engine/reader_chain.h"
#include "engine/row_feed.h"
#include "support/fixtures.h"
#include "support/heif_fixtures.h"
#include "support/profiles.h"
#include "support/test_support.h"
#include "support/webp_fixtures.h"

namespace tolvane {
namespace {

using test::Bytes;
using test::PixelForm;
using test::Profile;

// ---- a JPEG's APP2 segments -------------------------------------------------

Bytes Segment(int sequence, int count, const Bytes& part) {
    // Builds one APP2 payload as the JPEG reader sees it. It holds the 12-byte signature
    // "ICC_PROFILE" with its terminating zero, one byte of sequence number, one byte of segment
    // count, and then the profile part. The casts cut both numbers to a byte; the cases here stay
    // within 0..65.
    Bytes segment = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    segment.push_back(static_cast<uint8_t>(sequence));
    segment.push_back(static_cast<uint8_t>(count));
    segment.insert(segment.end(), part.begin(), part.end());
    return segment;
}

// One scenario for JpegIccSegments: the APP2 payloads in the order they are added, and what Join
// must return. name and reason only label failures through SCOPED_TRACE.
struct SegmentCase {
    const char* name;
    const char* reason;
    std::vector<Bytes> segments;
    Bytes joined;  // empty: no profile
};

// Each case feeds its payloads to a fresh collector and compares Join with the expected bytes.
// Some cases must succeed: sets in any order, with other APP2 data mixed in. Others must give an
// empty join: a gap, a duplicate number, counts that disagree, a number outside 1..count, a short
// header, empty parts or a different signature.
TEST(JpegIccSegmentsTest, OnlyACompleteConsistentSetMakesAProfile) {
    const Bytes a = {1, 2, 3};
    const Bytes b = {4, 5};
    const Bytes c = {6};
    const Bytes abc = {1, 2, 3, 4, 5, 6};
    // Payloads with other signatures, which Add must pass over without disturbing the profile
    // being gathered.
    const Bytes flashPix = {'F', 'P', 'X', 'R', 0, 0, 1, 2};
    const Bytes multiPicture = {'M', 'P', 'F', 0, 'I', 'I', 42, 0};
    const Bytes whole = Segment(1, 1, a);
    // Keeps the 12 signature bytes and the sequence byte, 13 in all, and drops the count byte and
    // the part, so the header is one byte short.
    const Bytes headerCut(whole.begin(), whole.begin() + 13);
    // Only the signature's first letter changes, so the signature comparison must be
    // case-sensitive for this case to give no profile.
    Bytes lowerCase = whole;
    lowerCase[0] = 'i';
    const SegmentCase cases[] = {
        {"one-segment", "the usual small profile", {Segment(1, 1, a)}, a},
        {"three-in-order",
         "a profile over 64 KB",
         {Segment(1, 3, a), Segment(2, 3, b), Segment(3, 3, c)},
         abc},
        {"three-out-of-order",
         "put together by number, not by place",
         {Segment(3, 3, c), Segment(1, 3, a), Segment(2, 3, b)},
         abc},
        {"other-app2-kinds-between",
         "FlashPix and multi-picture data use APP2 too",
         {flashPix, Segment(1, 3, a), multiPicture, Segment(2, 3, b), Segment(3, 3, c)},
         abc},
        {"one-missing", "a hole in the profile", {Segment(1, 3, a), Segment(3, 3, c)}, {}},
        {"one-twice",
         "which copy counts is anyone's guess",
         {Segment(1, 2, a), Segment(1, 2, c), Segment(2, 2, b)},
         {}},
        {"counts-disagree", "segments of two profiles", {Segment(1, 2, a), Segment(2, 3, b)}, {}},
        {"sequence-0", "numbers start at 1", {Segment(0, 1, a)}, {}},
        {"sequence-past-count", "number 2 of 1", {Segment(2, 1, a)}, {}},
        {"count-0", "a set of no segments", {Segment(1, 0, a)}, {}},
        {"header-cut", "signature and number, no count", {headerCut}, {}},
        {"parts-empty",
         "segments with nothing in them",
         {Segment(1, 2, {}), Segment(2, 2, {})},
         {}},
        {"signature-lower-case", "not this kind of segment", {lowerCase}, {}},
        {"none", "no APP2 at all", {}, {}},
    };
    for (const SegmentCase& sc : cases) {
        SCOPED_TRACE(std::string(sc.name) + ": " + sc.reason);
        // A fresh collector for each case, so no segment from an earlier case reaches the next
        // join.
        JpegIccSegments segments;
        for (const Bytes& segment : sc.segments) {
            segments.Add(segment.data(), segment.size());
        }
        EXPECT_EQ(sc.joined, segments.Join());
    }
}

// 64 full segments stay within the limit, 65 do not.
TEST(JpegIccSegmentsTest, ProfilesBeyondTheLimitAreDropped) {
    // 65519 bytes is the most one APP2 segment can carry. A JPEG segment's 16-bit length, at most
    // 65535, counts its own two bytes, and the 14-byte header takes more: 65535 - 2 - 14 = 65519.
    const Bytes part(65519, 0x5A);
    for (int count : {64, 65}) {
        SCOPED_TRACE(count);
        std::vector<Bytes> all;
        // Sequence numbers run 1..count and every segment states the same count, so each set is
        // complete and consistent; only its size decides.
        for (int i = 1; i <= count; ++i) {
            all.push_back(Segment(i, count, part));
        }
        JpegIccSegments segments;
        for (const Bytes& segment : all) {
            segments.Add(segment.data(), segment.size());
        }
        const size_t total = part.size() * static_cast<size_t>(count);
        // 64 segments make 64 × 65519 = 4,193,216 bytes and 65 make 4,258,735. The expectation
        // follows kMaxIccProfileBytes itself, so a total within it must come back whole and one
        // beyond it must give an empty join.
        EXPECT_EQ(total <= kMaxIccProfileBytes ? total : 0, segments.Join().size());
    }
}

// ---- the transform on each form of picture ------------------------------------

// A picture in memory of the given form, with a distinct value in every
// channel and, for 32 bits, alpha that must come through unchanged.
struct Form {
    // Bits per pixel as passed to ImageBuffer::Create; the cases here use 8, 24 or 32.
    uint32_t bits;
    // Palette size passed to Create; 0 means no palette.
    int32_t palette;
    // Marks a 24-bit picture whose three channels hold one grey level. It is passed on to
    // SetIccProfile and makes TransformLikeLittleCms use the grey transform.
    bool greyLevels;
};

// Grey means one byte per pixel without a palette, or grey levels in colour form. ChangesColours
// is asked with this flag, so it can tell a grey profile on an RGB picture, and the reverse, from
// a matching one.
bool IsGrey(const Form& form) {
    return (form.bits == 8 && form.palette == 0) || form.greyLevels;
}

void Fill(ImageBuffer& image, const Form& form, int32_t width, int32_t height) {
    ASSERT_TRUE(image.Create(width, height, form.bits, form.palette));
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = image.Row(y);
        // Fills the whole stride, padding included, so the x computed here can run past the
        // picture's width.
        for (int32_t i = 0; i < image.Stride(); ++i) {
            // For 24 bits, bytes 0..2 are pixel 0's channels; byte i = 7 is pixel 2, channel 1.
            const int x = i / static_cast<int>(form.bits / 8);
            const int channel = i % static_cast<int>(form.bits / 8);
            // Grey levels give all channels of a pixel the same value, x*7 + y*13, so the picture
            // stays a true grey. Colour pictures give each channel its own value: for x=2, y=1,
            // channel 1 that is 74 + 11 + 85 = 170. The cast wraps values modulo 256.
            row[i] = form.greyLevels ? static_cast<uint8_t>(x * 7 + y * 13)
                                     : static_cast<uint8_t>(x * 37 + y * 11 + channel * 85);
        }
    }
    // Entries (i, 255 - i, i * 3), the last wrapping past i = 85. Nothing happens when PaletteSize
    // is 0.
    for (int32_t i = 0; i < image.PaletteSize(); ++i) {
        image.PaletteEntries()[i] = PaletteEntry{
            static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 3)};
    }
}

// Copies Height rows of Stride bytes each, padding included, so comparisons cover every byte the
// buffer holds.
Bytes PixelsOf(const ImageBuffer& image) {
    return Bytes(image.Pixels(),
                 image.Pixels() + static_cast<size_t>(image.Stride()) * image.Height());
}

// Reads the palette as packed three-byte entries, the same layout TransformLikeLittleCms hands to
// the RGB transform.
Bytes PaletteOf(const ImageBuffer& image) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(image.PaletteEntries());
    return Bytes(bytes, bytes + 3 * static_cast<size_t>(image.PaletteSize()));
}

// What littleCMS's own transform makes of a picture as a reader left it:
// its pixels, or for a palette picture its palette; grey levels in colour
// form go through the grey transform channel by channel.
void TransformLikeLittleCms(ImageBuffer& image, const Profile& profile) {
    // Pixel count without stride padding, used as the number of units littleCMS converts.
    const size_t pixels = static_cast<size_t>(image.Width()) * image.Height();
    // Palette pictures put only their palette entries through the RGB transform; the index bytes
    // stay as stored.
    if (image.PaletteSize() > 0) {
        test::LittleCmsTransform(profile, PixelForm::kRgb,
                                 reinterpret_cast<uint8_t*>(image.PaletteEntries()),
                                 static_cast<size_t>(image.PaletteSize()));
    } else if (image.BitsPerPixel() == 8 || image.IccProfileGreyLevels()) {
        // For 24-bit grey levels the count is pixels * 3. Every byte goes through the one-channel
        // transform on its own, so the three equal channels stay equal.
        test::LittleCmsTransform(profile, PixelForm::kGrey, image.Pixels(),
                                 pixels * (image.BitsPerPixel() / 8));
    } else {
        // ARGB keeps byte 0 of each pixel as alpha and converts the other three bytes.
        test::LittleCmsTransform(profile,
                                 image.BitsPerPixel() == 32 ? PixelForm::kArgb : PixelForm::kRgb,
                                 image.Pixels(), pixels);
    }
}

// The engine works littleCMS's transforms of curve-and-matrix RGB profiles
// out into tables of its own, faster to apply, which may round a channel to
// the next level; grey and palette pictures, and RGB profiles made of
// tables, get littleCMS's results exactly. Alpha never changes.
int Tolerance(const ImageBuffer& image, bool matrixProfile = true) {
    // Only 24- and 32-bit pictures that are not grey levels count as RGB here. Grey, grey levels
    // and palettes get a tolerance of 0, as do table profiles.
    const bool rgb = image.BitsPerPixel() >= 24 && !image.IccProfileGreyLevels();
    return rgb && matrixProfile ? 1 : 0;
}

// Palettes must match exactly. Pixels are compared byte by byte, and the message reports the
// largest difference and the byte where it occurs.
void ExpectPixelsNear(const ImageBuffer& expected, const ImageBuffer& got, int tolerance) {
    ASSERT_EQ(PixelsOf(expected).size(), PixelsOf(got).size());
    EXPECT_EQ(PaletteOf(expected), PaletteOf(got));
    const size_t bytesPerPixel = expected.BitsPerPixel() / 8;
    int largest = 0;
    size_t where = 0;
    for (size_t i = 0; i < PixelsOf(expected).size(); ++i) {
        const int difference = std::abs(expected.Pixels()[i] - got.Pixels()[i]);
        // In 32-bit pictures every fourth byte, starting at 0, is alpha, matching the ARGB order
        // of the littleCMS transform.
        const bool alpha = bytesPerPixel == 4 && i % 4 == 0;
        // Any change of alpha records 256, which exceeds every tolerance used here and is named in
        // the message. Otherwise the largest colour difference so far wins.
        if ((alpha && difference != 0) || difference > largest) {
            largest = alpha ? 256 : difference;
            where = i;
        }
    }
    EXPECT_LE(largest, tolerance) << "at byte " << where << " (256: alpha changed)";
}

// An RGB input profile made of a table, not curves and a matrix: its colours
// mix the channels in ways no sum of one term per channel gives.
Profile RgbTableProfile() {
    // Builds a version 2.1 RGB input profile with Lab as its connection space, whose only
    // conversion is an AToB0 table, and serialises it.
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 2.1);
    cmsSetDeviceClass(profile, cmsSigInputClass);
    cmsSetColorSpace(profile, cmsSigRgbData);
    cmsSetPCS(profile, cmsSigLabData);
    // Five grid points per channel, at 0, 0.25, 0.5, 0.75 and 1, give 5 × 5 × 5 = 125 entries of
    // three values.
    constexpr int kPoints = 5;
    std::vector<cmsUInt16Number> table;
    // Red outermost and blue innermost, the order the 16-bit CLUT reads its grid in, with the last
    // input varying fastest.
    for (int r = 0; r < kPoints; ++r) {
        for (int g = 0; g < kPoints; ++g) {
            for (int b = 0; b < kPoints; ++b) {
                const double red = r / 4.0, green = g / 4.0, blue = b / 4.0;
                // The green*blue and red*blue products make each result depend on pairs of
                // channels. For example, r=1, g=0, b=0 gives L=20, a=70, b=0. White, r=g=b=1,
                // gives L=100, a=0, b=0.
                cmsCIELab lab = {100 * (0.2 * red + 0.6 * green * blue + 0.2 * blue),
                                 70 * (red - green * blue), 60 * (green - red * blue)};
                cmsUInt16Number encoded[3];
                // Uses the version 2 Lab encoding, matching the version set on the profile.
                cmsFloat2LabEncodedV2(encoded, &lab);
                table.insert(table.end(), encoded, encoded + 3);
            }
        }
    }
    // Three inputs and three outputs, with a single CLUT stage.
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 3, 3);
    cmsPipelineInsertStage(pipeline, cmsAT_END,
                           cmsStageAllocCLut16bit(nullptr, kPoints, 3, 3, table.data()));
    cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
    // A D50 media white point, the connection space's own white.
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipelineFree(pipeline);
    cmsUInt32Number size = 0;
    // The first call, with a null buffer, only measures the size; the second writes into a buffer
    // of that size.
    cmsSaveProfileToMem(profile, nullptr, &size);
    Profile bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

struct FormCase {
    const char* name;
    Form form;
    Profile profile;
    // False for table profiles, whose results must match littleCMS exactly.
    bool matrixProfile = true;
};

// Each case fills two identical buffers. littleCMS transforms one of them, and the engine's
// ColourTransform transforms the other in two row ranges; the results must agree within Tolerance.
TEST(ColourTransformTest, GivesLittleCmsOwnTransformOnEveryForm) {
    test::PrivateTempFolder temp;
    const FormCase cases[] = {
        {"rgb-display-p3", {24, 0, false}, test::DisplayP3Profile()},
        {"rgb-swapped-primaries", {24, 0, false}, test::SwappedPrimariesProfile()},
        {"alpha-rgb-display-p3", {32, 0, false}, test::DisplayP3Profile()},
        {"grey-gamma-1.8", {8, 0, false}, test::GreyGamma18Profile()},
        {"grey-levels-as-rgb-gamma-1.8", {24, 0, true}, test::GreyGamma18Profile()},
        {"palette-swapped-primaries", {8, 200, false}, test::SwappedPrimariesProfile()},
        {"rgb-table-profile", {24, 0, false}, RgbTableProfile(), false},
        // Printers' profiles describe their numbers as well as any other
        // device's: a grey one is what print work tags grey pictures with.
        {"rgb-printer-display-p3", {24, 0, false}, test::RgbOutputProfile()},
        {"grey-printer-dot-gain", {8, 0, false}, test::GreyDotGainProfile()},
        {"grey-levels-as-rgb-printer-dot-gain", {24, 0, true}, test::GreyDotGainProfile()},
        {"alpha-rgb-table-profile", {32, 0, false}, RgbTableProfile(), false},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBuffer image;
        Fill(image, c.form, 61, 37);
        image.SetIccProfile(c.profile, c.form.greyLevels);
        ImageBuffer expected;
        Fill(expected, c.form, 61, 37);
        expected.SetIccProfile(c.profile, c.form.greyLevels);
        TransformLikeLittleCms(expected, c.profile);
        // Guards against a profile that leaves this pattern unchanged, which would let the
        // comparison pass with no transform at all.
        ASSERT_FALSE(PixelsOf(expected) == PixelsOf(image) &&
                     PaletteOf(expected) == PaletteOf(image))
            << "the profile must change something";

        ColourTransform transform;
        transform.Build(image);
        // Only non-palette pictures have their rows transformed. A palette picture must still end
        // with littleCMS's palette, so its change comes about through Build.
        EXPECT_EQ(c.form.palette == 0, transform.TransformsRows());
        // In two ranges, as the feed hands them out.
        transform.TransformRows(image, 0, 20);
        transform.TransformRows(image, 20, 17);
        ExpectPixelsNear(expected, image, Tolerance(image, c.matrixProfile));
        // Every profile in these cases must be reported as changing colours for the picture's own
        // form.
        EXPECT_TRUE(ColourTransform::ChangesColours(c.profile, IsGrey(c.form)));
    }
}

// Profiles that mean sRGB, and profiles that cannot be read for the picture,
// leave every pixel as it is.
struct UnchangedCase {
    const char* name;
    const char* reason;
    Profile profile;
    Form form;
    // A profile that cannot be used is a warning; one that means sRGB, or
    // none at all, is not.
    bool ignored = true;
};

// at() throws std::out_of_range when the index lies beyond the profile.
Profile WithByte(Profile profile, size_t at, uint8_t value) {
    profile.at(at) = value;
    return profile;
}

// The profile with its red colorant tag placed far past its end.
Profile RedTagPastTheEnd(Profile profile) {
    // Big-endian tag count at 128, then entries of signature, offset, size.
    const uint32_t count = static_cast<uint32_t>(profile[131]) | (profile[130] << 8);
    // Only bytes 130 and 131 of the 32-bit tag count are read, enough for any count below 65536.
    // Entries of 12 bytes start at byte 132: signature at +0, offset at +4, size at +8.
    for (size_t entry = 132; entry < 132 + 12 * count; entry += 12) {
        if (std::equal(profile.begin() + static_cast<std::ptrdiff_t>(entry),
                       profile.begin() + static_cast<std::ptrdiff_t>(entry) + 4, "rXYZ")) {
            // Setting the offset's top byte to 0x7F makes the offset at least 0x7F000000, about
            // 2.1 billion bytes, far past the end of any profile here. The other tags stay intact.
            profile[entry + 4] = 0x7F;
            return profile;
        }
    }
    // The profile then comes back unchanged, with the failure recorded.
    ADD_FAILURE() << "no red colorant tag";
    return profile;
}

Profile Garbage(size_t size) {
    Profile bytes(size);
    // A fixed seed with the common linear congruential step gives the same 700 bytes on every run.
    // The top byte is taken because the low bits of such a generator repeat with short periods.
    uint32_t state = 99;
    for (uint8_t& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

// Cases shared by the pixel check and the whole-conversion check; the form decides which profiles
// mismatch the picture.
std::vector<UnchangedCase> UnchangedCases() {
    const Form rgb = {24, 0, false};
    const Form grey = {8, 0, false};
    const Profile p3 = test::DisplayP3Profile();
    Profile tooLarge = p3;
    // A valid profile padded with zeros to one byte over the limit, so size alone decides.
    tooLarge.resize(kMaxIccProfileBytes + 1, 0);
    return {
        {"srgb", "made from sRGB's primaries and curve", test::SrgbProfile(), rgb, false},
        {"srgb-alpha",
         "the same for a picture with alpha",
         test::SrgbProfile(),
         {32, 0, false},
         false},
        {"srgb-palette", "and for a palette", test::SrgbProfile(), {8, 16, false}, false},
        {"grey-srgb-curve", "grey with sRGB's tone curve", test::GreySrgbProfile(), grey, false},
        {"empty", "no bytes at all", {}, rgb, false},
        {"garbage", "no profile header", Garbage(700), rgb},
        {"truncated", "cut in the middle of its tags",
         Profile(p3.begin(), p3.begin() + p3.size() / 2), rgb},
        {"header-only", "128 bytes and no tag table", Profile(p3.begin(), p3.begin() + 128), rgb},
        {"no-signature", "'acsp' overwritten", WithByte(p3, 36, 'x'), rgb},
        {"tag-past-the-end", "a needed tag placed outside", RedTagPastTheEnd(p3), rgb},
        {"too-large", "beyond what is worth reading", tooLarge, rgb},
        {"cmyk-on-rgb", "inks, not light", test::CmykInputProfile(), rgb},
        {"lab", "Lab numbers, an abstract profile", test::LabProfile(), rgb},
        {"device-link", "links two devices, describes none", test::RgbDeviceLink(), rgb},
        {"abstract", "an edit, not a colour space", test::AbstractRgbProfile(), rgb},
        {"grey-profile-on-rgb", "one channel for three", test::GreyGamma18Profile(), rgb},
        {"rgb-profile-on-grey", "three channels for one", p3, grey},
        {"rgb-profile-on-grey-levels", "a grey TIFF tagged with an RGB profile", p3, {24, 0, true}},
    };
}

// Build reports to an Outcome. A rejected profile must raise exactly one warning, of kind
// kWarningProfileIgnored; sRGB profiles and the empty profile raise none.
TEST(ColourTransformTest, LeavesPixelsAloneForSrgbAndUnusableProfiles) {
    test::PrivateTempFolder temp;
    for (const UnchangedCase& c : UnchangedCases()) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.reason);
        ImageBuffer image;
        Fill(image, c.form, 23, 19);
        image.SetIccProfile(c.profile, c.form.greyLevels);
        const Bytes pixels = PixelsOf(image);
        const Bytes palette = PaletteOf(image);
        ColourTransform transform;
        Outcome warnings;
        transform.Build(image, &warnings);
        EXPECT_FALSE(transform.TransformsRows());
        EXPECT_EQ(c.ignored ? 1 : 0, warnings.WarningCount());
        if (c.ignored) {
            EXPECT_EQ(kWarningProfileIgnored, warnings.Data().warnings[0].kind);
        }
        // Called even though TransformsRows is false, to show the call changes no byte.
        transform.TransformRows(image, 0, image.Height());
        EXPECT_EQ(pixels, PixelsOf(image));
        EXPECT_EQ(palette, PaletteOf(image));
        // ChangesColours must agree with Build's verdict for every case.
        EXPECT_FALSE(ColourTransform::ChangesColours(c.profile, IsGrey(c.form)));
    }
}

// The same files as JPEG, through the whole conversion: the output is the
// untagged file's, byte for byte, and nothing fails.
TEST(ColourTransformTest, SuchProfilesConvertLikeAnUntaggedFile) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    const std::string plain = dir.File("plain.jpg");
    const std::string plainGrey = dir.File("plain-grey.jpg");
    test::WriteJpeg(plain, test::MakePattern(80, 60, 3));
    test::WriteJpeg(plainGrey, test::MakePattern(80, 60, 1));
    const std::string out = dir.File("out.jpg");
    // Untagged conversions give the reference bytes. out.jpg is reused, so each result is read
    // before the next conversion overwrites it.
    ASSERT_EQ(kConvertOk, ConvertImage(plain.c_str(), out.c_str(), 0, 80, 1, 0));
    const Bytes expected = test::ReadFileBytes(out);
    ASSERT_EQ(kConvertOk, ConvertImage(plainGrey.c_str(), out.c_str(), 0, 80, 1, 0));
    const Bytes expectedGrey = test::ReadFileBytes(out);
    for (const UnchangedCase& c : UnchangedCases()) {
        // Skips several kinds of case. The empty profile is the untagged file itself, and 32-bit,
        // palette and grey-level forms have no JPEG counterpart. Profiles over 200 full segments
        // are also left out.
        if (c.profile.empty() || c.profile.size() > 65519 * 200 || c.form.bits == 32 ||
            c.form.palette > 0 || c.form.greyLevels) {
            continue;  // forms a JPEG does not have, and a profile no JPEG can carry
        }
        SCOPED_TRACE(std::string(c.name) + ": " + c.reason);
        const bool grey = c.form.bits == 8;
        const std::string tagged = dir.File("tagged.jpg");
        // Parts of at most 60000 bytes, below the 65519 a segment holds. A 130,000-byte profile
        // gives 130000 / 60000 + 1 = 3 parts.
        const int parts = static_cast<int>(c.profile.size() / 60000 + 1);
        test::WriteJpeg(tagged, test::MakePattern(80, 60, grey ? 1 : 3), 95, false, {},
                        test::IccSegments(c.profile, parts));
        // Both the usual conversion and the one-thread variant must reproduce the untagged output
        // byte for byte.
        for (auto convert : {ConvertImage, test::ConvertOnOneThread}) {
            ASSERT_EQ(kConvertOk, convert(tagged.c_str(), out.c_str(), 0, 80, 1, 0));
            EXPECT_EQ(grey ? expectedGrey : expected, test::ReadFileBytes(out));
        }
    }
    // The conversions must leave nothing behind in the private temporary folder.
    EXPECT_TRUE(temp.Leftovers().empty());
}

// ---- colours given without a profile ---------------------------------------------

// A profile made of primaries, a white point and a curve translates colours
// as a profile made of the same by other means, and one of sRGB's leaves
// them alone.
TEST(MakeRgbProfileTest, MakesTheProfileOfItsPrimariesAndCurve) {
    constexpr Chromaticity kD65 = {0.3127, 0.3290};
    // Display P3's primaries and D65 white with sRGB's tone curve, the colour space of the
    // supplied Display P3 profile.
    const RgbColourSpace p3 = {
        {0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, kD65, kSrgbToneCurve};
    // sRGB's own primaries; a profile made from these must count as sRGB.
    const RgbColourSpace srgb = {
        {0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}, kD65, kSrgbToneCurve};
    const Profile made = MakeRgbProfile(p3);
    ASSERT_FALSE(made.empty());
    Bytes got;
    // Levels 0, 5, ..., 255 make 52 pixels, or 156 bytes. Each pixel is (level, 255 - level, level
    // / 2), so the channels differ.
    for (int level = 0; level < 256; level += 5) {
        got.insert(got.end(), {static_cast<uint8_t>(level), static_cast<uint8_t>(255 - level),
                               static_cast<uint8_t>(level / 2)});
    }
    Bytes expected = got;
    // The made profile and the supplied one convert the same samples. Since the two are built by
    // different means, they need only agree within one level.
    test::LittleCmsTransform(made, PixelForm::kRgb, got.data(), got.size() / 3);
    test::LittleCmsTransform(test::DisplayP3Profile(), PixelForm::kRgb, expected.data(),
                             expected.size() / 3);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(expected[i], got[i], 1) << "sample " << i;
    }
    EXPECT_TRUE(ColourTransform::ChangesColours(made, false));
    EXPECT_FALSE(ColourTransform::ChangesColours(MakeRgbProfile(srgb), false));
}

TEST(MakeRgbProfileTest, PrimariesThatSpanNoColoursMakeNoProfile) {
    // All three primaries sit at one point and enclose no area, so they give no colour space, and
    // MakeRgbProfile must return an empty profile.
    const RgbColourSpace flat = {
        {0.3, 0.3}, {0.3, 0.3}, {0.3, 0.3}, {0.3127, 0.3290}, kSrgbToneCurve};
    EXPECT_TRUE(MakeRgbProfile(flat).empty());
}

// ---- every reader hands its profile over ---------------------------------------

using Writer = std::function<void(const std::string& path)>;

// The writer captures the profile and counts by value, so it can outlive the caller's variables.
Writer JpegWith(const Profile& profile, int parts, int components = 3) {
    return [=](const std::string& path) {
        std::vector<Bytes> segments;
        if (!profile.empty()) {
            segments = test::IccSegments(profile, parts);
            // Reversed so the last part comes first and the reader must restore the order by
            // sequence number.
            std::reverse(segments.begin(), segments.end());
        }
        test::WriteJpeg(path, test::MakePattern(70, 50, components), 95, false, {}, segments);
    };
}

Writer PngWith(const Profile& profile, int colourType) {
    return [=](const std::string& path) {
        test::PngFixture fixture;
        fixture.width = 70;
        fixture.height = 50;
        fixture.colorType = colourType;
        // RGBA has four channels and RGB three. Grey and palette pictures have one byte per pixel,
        // which for a palette is its index.
        const int channels = colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                             : colourType == PNG_COLOR_TYPE_RGB     ? 3
                                                                    : 1;
        for (int y = 0; y < 50; ++y) {
            for (int x = 0; x < 70 * channels; ++x) {
                // The cast wraps sample values past 255. For palette pictures they are indices,
                // all within the 256 entries below.
                fixture.samples.push_back(static_cast<uint8_t>(x * 5 + y * 3));
            }
        }
        if (colourType == PNG_COLOR_TYPE_PALETTE) {
            for (int i = 0; i < 256; ++i) {
                fixture.palette.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7),
                                           static_cast<uint8_t>(255 - i)});
            }
        }
        fixture.iccProfile = profile;
        test::WritePng(path, fixture);
    };
}

Writer TiffWith(const Profile& profile, test::Colour colour,
                test::Layout layout = test::Layout::kStrips) {
    return [=](const std::string& path) {
        // LZW-compressed, 70 by 50, laid out in strips unless tiles are asked for.
        test::TiffCase c = {"tagged", "", colour, COMPRESSION_LZW, layout, 70, 50};
        c.iccProfile = profile;
        test::WriteTiff(path, c);
    };
}

// A header size of 124 is a version 5 bitmap header, which has profile fields. The 108 used below
// is a version 4 header, which has none.
Writer BmpWith(const Profile& profile, uint32_t headerSize = 124,
               uint32_t type = test::kBmpEmbeddedProfile) {
    return [=](const std::string& path) {
        test::BmpFixture fixture;
        fixture.headerSize = headerSize;
        fixture.width = 70;
        fixture.height = 50;
        fixture.colourSpaceType = type;
        fixture.profile = profile;
        test::WriteFileBytes(path, test::MakeBmp(fixture));
    };
}

Writer HeifWith(const Profile& profile, test::HeifCodec codec = test::HeifCodec::kHevc,
                bool alpha = false) {
    return [=](const std::string& path) {
        test::WriteHeif(path, {.codec = codec,
                               .width = 70,
                               .height = 50,
                               .alpha = alpha,
                               .iccProfile = profile,
                               .quality = 95});
    };
}

Writer WebpWith(const Profile& profile, test::WebpKind kind, bool alpha = false) {
    return [=](const std::string& path) {
        test::WriteWebp(path, {.kind = kind,
                               .width = 70,
                               .height = 50,
                               .alpha = alpha,
                               .iccProfile = profile,
                               .quality = 95});
    };
}

// A version 5 bitmap whose header places its profile one byte past the end.
Writer BmpProfilePastTheEnd(const Profile& profile) {
    return [=](const std::string& path) {
        // Writes a valid tagged version 5 bitmap, then drops the file's last byte. The profile
        // follows the pixels, so that byte is the profile's last.
        BmpWith(profile)(path);
        Bytes bytes = test::ReadFileBytes(path);
        bytes.pop_back();
        test::WriteFileBytes(path, bytes);
    };
}

// One reader case: write makes the file, expected is the profile the loaded image must carry, and
// greyLevels is what IccProfileGreyLevels must report.
struct HandOverCase {
    const char* name;
    const char* reason;
    Writer write;
    Profile expected;  // empty: none
    bool greyLevels = false;
};

// Loading without a feed is enough here. Only the handed-over profile bytes and the grey-level
// flag are checked, not the pixels.
TEST(ColourProfileReadersTest, EveryReaderHandsOverTheBytesItsFileEmbeds) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    const Profile p3 = test::DisplayP3Profile();
    const Profile grey = test::GreyGamma18Profile();
    const HandOverCase cases[] = {
        {"jpeg-one-segment", "APP2", JpegWith(p3, 1), p3},
        {"jpeg-three-segments-reversed", "put together by number", JpegWith(p3, 3), p3},
        {"jpeg-grey", "a grey profile for a grey JPEG", JpegWith(grey, 1, 1), grey},
        {"jpeg-untagged", "nothing to hand over", JpegWith({}, 1), {}},
        {"png-rgb", "iCCP, inflated", PngWith(p3, PNG_COLOR_TYPE_RGB), p3},
        {"png-palette", "the palette's colours", PngWith(p3, PNG_COLOR_TYPE_PALETTE), p3},
        {"png-grey", "a grey profile", PngWith(grey, PNG_COLOR_TYPE_GRAY), grey},
        {"png-untagged", "nothing to hand over", PngWith({}, PNG_COLOR_TYPE_RGB), {}},
        {"tiff-rgb", "tag 34675", TiffWith(p3, test::Colour::kRgb), p3},
        {"tiff-grey", "rendered as red = green = blue", TiffWith(grey, test::Colour::kGrey), grey,
         true},
        {"tiff-palette", "rendered in colour", TiffWith(p3, test::Colour::kPalette), p3},
        {"bmp-v5-embedded", "'MBED' and the profile after the pixels", BmpWith(p3), p3},
        {"bmp-v5-linked",
         "a file name, which is not followed",
         BmpWith(p3, 124, test::kBmpLinkedProfile),
         {}},
        {"bmp-v5-srgb",
         "no profile, sRGB said in the header",
         BmpWith({}, 124, test::kBmpSrgb),
         {}},
        {"bmp-v4-header", "108 bytes: no profile fields", BmpWith(p3, 108), {}},
        {"bmp-v5-past-the-end", "the profile's last byte is missing", BmpProfilePastTheEnd(p3), {}},
        {"heic", "a 'prof' colour box", HeifWith(p3), p3},
        {"avif", "a 'prof' colour box", HeifWith(p3, test::HeifCodec::kAv1), p3},
        {"heic-untagged", "nothing to hand over", HeifWith({}), {}},
        {"webp-lossy", "an ICCP chunk", WebpWith(p3, test::WebpKind::kLossy), p3},
        {"webp-lossless", "an ICCP chunk", WebpWith(p3, test::WebpKind::kLossless), p3},
        {"webp-animated", "an ICCP chunk before the frames",
         WebpWith(p3, test::WebpKind::kAnimated), p3},
        {"webp-untagged", "nothing to hand over", WebpWith({}, test::WebpKind::kLossy), {}},
    };
    for (const HandOverCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.reason);
        const std::string path = dir.File(c.name);
        c.write(path);
        ImageBuffer image;
        ASSERT_EQ(kConvertOk, LoadAnyImage(path.c_str(), image));
        EXPECT_EQ(c.expected, image.IccProfile());
        EXPECT_EQ(c.greyLevels, image.IccProfileGreyLevels());
    }
}

// ---- tagged pictures arrive in sRGB ------------------------------------------

// The picture as the conversion gives it to the encoder: decoded with a
// feed, which transforms it, as a one-thread conversion does.
void DecodeForOutput(const std::string& path, ImageBuffer& image, RowFeed& feed) {
    // With a feed set, the loaded picture comes out transformed, which the tests below compare
    // against littleCMS.
    image.SetFeed(&feed);
    const int32_t result = LoadAnyImage(path.c_str(), image);
    // Finish runs before the assertion, so the feed is ended, as a success or a failure, even when
    // the load fails and the function returns early.
    feed.Finish(result == kConvertOk);
    ASSERT_EQ(kConvertOk, result);
}

struct TaggedCase {
    const char* name;
    Writer write;
    Profile profile;
};

// Every profile here changes colours. The cases cover each reader and the forms RGB, RGBA,
// palette, grey, tiles and animation.
std::vector<TaggedCase> TaggedCases() {
    const Profile p3 = test::DisplayP3Profile();
    const Profile swapped = test::SwappedPrimariesProfile();
    const Profile grey = test::GreyGamma18Profile();
    const Profile dotGain = test::GreyDotGainProfile();
    return {
        {"jpeg-display-p3-in-three-segments", JpegWith(p3, 3), p3},
        {"jpeg-grey-gamma-1.8", JpegWith(grey, 1, 1), grey},
        {"jpeg-grey-printer-dot-gain", JpegWith(dotGain, 1, 1), dotGain},
        {"png-grey-printer-dot-gain", PngWith(dotGain, PNG_COLOR_TYPE_GRAY), dotGain},
        {"png-rgba-swapped", PngWith(swapped, PNG_COLOR_TYPE_RGB_ALPHA), swapped},
        {"png-palette-swapped", PngWith(swapped, PNG_COLOR_TYPE_PALETTE), swapped},
        {"png-grey-gamma-1.8", PngWith(grey, PNG_COLOR_TYPE_GRAY), grey},
        {"tiff-rgb-swapped", TiffWith(swapped, test::Colour::kRgb), swapped},
        {"tiff-tiles-display-p3", TiffWith(p3, test::Colour::kRgb, test::Layout::kTiles), p3},
        {"tiff-grey-gamma-1.8", TiffWith(grey, test::Colour::kGrey), grey},
        {"bmp-swapped", BmpWith(swapped), swapped},
        {"heic-display-p3", HeifWith(p3), p3},
        {"avif-alpha-swapped", HeifWith(swapped, test::HeifCodec::kAv1, true), swapped},
        {"webp-lossy-alpha-swapped", WebpWith(swapped, test::WebpKind::kLossy, true), swapped},
        {"webp-lossless-display-p3", WebpWith(p3, test::WebpKind::kLossless), p3},
        {"webp-animated-swapped", WebpWith(swapped, test::WebpKind::kAnimated), swapped},
    };
}

TEST(ColourProfileReadersTest, TaggedPicturesComeOutAsLittleCmsTransformsThem) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    for (const TaggedCase& c : TaggedCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        c.write(path);
        ImageBuffer expected;
        // The reference is the same file loaded without a feed, as stored, and then transformed by
        // littleCMS.
        ASSERT_EQ(kConvertOk, LoadAnyImage(path.c_str(), expected));
        const Bytes stored = PixelsOf(expected);
        const Bytes storedPalette = PaletteOf(expected);
        TransformLikeLittleCms(expected, c.profile);
        RowFeed feed;
        ImageBuffer image;
        DecodeForOutput(path, image, feed);
        // Confirms that the profile changed the picture, so the comparison below means something.
        EXPECT_FALSE(stored == PixelsOf(image) && storedPalette == PaletteOf(image))
            << "the profile must change the picture";
        ExpectPixelsNear(expected, image, Tolerance(image));
    }
}

// The whole conversion, on two threads and on one, writes what the encoder
// makes of the picture transformed whole after decoding.
TEST(ColourProfileReadersTest, ConversionsEncodeTheTransformedColours) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    for (const TaggedCase& c : TaggedCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        c.write(path);
        RowFeed feed;
        ImageBuffer image;
        // Decoded once per case. The transformed picture is the encoder input for the reference
        // file.
        DecodeForOutput(path, image, feed);
        for (int32_t grayscale : {0, 1}) {
            const std::string reference = dir.File("reference.jpg");
            JpegWriter writer;
            // The reference comes from JpegWriter straight from the transformed picture, and Save
            // returns 1 on success here. The fourth argument is 0 when grey output is asked for
            // and 1 otherwise.
            ASSERT_EQ(1, writer.Save(reference.c_str(), image, 70, grayscale == 1 ? 0 : 1, 1, 0,
                                     nullptr));
            const std::string out = dir.File("out.jpg");
            for (auto convert : {ConvertImage, test::ConvertOnOneThread}) {
                // For colour and grey output alike, each conversion must write exactly the
                // reference bytes.
                ASSERT_EQ(kConvertOk, convert(path.c_str(), out.c_str(), grayscale, 70, 1, 0));
                EXPECT_EQ(test::ReadFileBytes(reference), test::ReadFileBytes(out));
            }
        }
    }
    EXPECT_TRUE(temp.Leftovers().empty());
}

// A JPEG turned upright from its EXIF orientation keeps its profile.
TEST(ColourProfileReadersTest, ATurnedJpegKeepsItsProfile) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    const Profile swapped = test::SwappedPrimariesProfile();
    const std::string path = dir.File("turned.jpg");
    // A 50 × 70 pattern with EXIF orientation 6 and the profile split over two APP2 segments.
    test::WriteJpeg(path, test::MakePattern(50, 70, 3), 95, false, test::ExifOrientationBlock(6),
                    test::IccSegments(swapped, 2));
    ImageBuffer expected;
    ASSERT_EQ(kConvertOk, LoadAnyImage(path.c_str(), expected));
    // A width of 70 shows the reader turned the picture, so the comparison covers the turned path.
    ASSERT_EQ(70, expected.Width());
    TransformLikeLittleCms(expected, swapped);
    RowFeed feed;
    ImageBuffer image;
    DecodeForOutput(path, image, feed);
    ExpectPixelsNear(expected, image, Tolerance(image));
}

// PNG: a profile that is used says what the samples mean, so a gAMA chunk
// beside it is not applied as well; beside a profile that means sRGB, gAMA
// works as it always has.
TEST(ColourProfileReadersTest, PngGammaGivesWayToAProfileThatIsUsed) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    // Writes a 40 × 30 RGB PNG with the given gAMA value and profile, and returns its path.
    auto write = [&](const std::string& name, double gamma, const Profile& profile) {
        test::PngFixture fixture;
        fixture.width = 40;
        fixture.height = 30;
        fixture.samples = test::MakePattern(40, 30, 3).samples;
        fixture.gamma = gamma;
        fixture.iccProfile = profile;
        test::WritePng(dir.File(name), fixture);
        return dir.File(name);
    };
    const Profile p3 = test::DisplayP3Profile();
    const std::string plain = write("plain.png", 0, {});
    const std::string linear = write("linear.png", 1.0, {});
    const std::string linearP3 = write("linear-p3.png", 1.0, p3);
    const std::string linearSrgb = write("linear-srgb.png", 1.0, test::SrgbProfile());

    ImageBuffer expected;
    ASSERT_EQ(kConvertOk, LoadAnyImage(plain.c_str(), expected));
    // The expected picture is the plain samples through the P3 profile alone; any gAMA adjustment
    // on top would show as a difference.
    TransformLikeLittleCms(expected, p3);
    RowFeed feed;
    ImageBuffer image;
    DecodeForOutput(linearP3, image, feed);
    SCOPED_TRACE("samples through the profile alone");
    ExpectPixelsNear(expected, image, Tolerance(image));

    ImageBuffer corrected;
    ASSERT_EQ(kConvertOk, LoadAnyImage(linear.c_str(), corrected));
    RowFeed srgbFeed;
    ImageBuffer srgb;
    DecodeForOutput(linearSrgb, srgb, srgbFeed);
    // Beside an sRGB profile, the samples must equal the linear file read with no profile at all.
    EXPECT_EQ(PixelsOf(corrected), PixelsOf(srgb)) << "gAMA applied as without the profile";
}

// ---- the feed: every row transformed once, whoever takes it ------------------

struct FeedRun {
    const char* name;
    // Publishes rows and ends decoding; the image is decoded already.
    std::function<void(RowFeed&, int32_t height)> decode;
    // True when a second thread plays the encoder, copying rows as the feed says they are ready.
    bool encoderThread;
};

TEST(ColourTransformTest, TheFeedTransformsEveryRowOnceWhoeverTakesIt) {
    test::PrivateTempFolder temp;
    const Profile swapped = test::SwappedPrimariesProfile();
    const Form form = {24, 0, false};
    const FeedRun runs[] = {
        {"all rows at once, no encoder: the reader works, then the end",
         [](RowFeed& feed, int32_t height) {
             feed.Publish(height);
             feed.Finish(true);
         },
         false},
        {"nothing handed on before the end, as for a turned picture",
         [](RowFeed& feed, int32_t) { feed.Finish(true); }, false},
        {"one row at a time to a waiting encoder",
         [](RowFeed& feed, int32_t height) {
             for (int32_t rows = 1; rows <= height; ++rows) {
                 feed.Publish(rows);
             }
             feed.Finish(true);
         },
         true},
        {"large steps to a waiting encoder",
         [](RowFeed& feed, int32_t height) {
             // Publishes 7, 157, 307, 457 and 607 rows; Finish then hands on the last 6 of 613.
             for (int32_t rows = 7; rows < height; rows += 150) {
                 feed.Publish(rows);
             }
             feed.Finish(true);
         },
         true},
        {"whole at the end to a waiting encoder", [](RowFeed& feed, int32_t) { feed.Finish(true); },
         true},
    };
    for (const FeedRun& run : runs) {
        SCOPED_TRACE(run.name);
        // Transformed once, whole.
        ImageBuffer expected;
        // 613 rows is not a multiple of the 16-row requests or the 150-row steps, so ranges end in
        // many different places.
        Fill(expected, form, 97, 613);
        expected.SetIccProfile(swapped);
        // The reference is one ColourTransform applied to all rows at once, with no feed involved.
        ColourTransform once;
        once.Build(expected);
        once.TransformRows(expected, 0, expected.Height());

        RowFeed feed;
        ImageBuffer image;
        image.SetFeed(&feed);
        Fill(image, form, 97, 613);
        image.SetIccProfile(swapped);
        // The encoder's side copies each row as it gets it: a row handed on
        // before its transform, or transformed twice, differs.
        std::vector<Bytes> copies;
        std::thread encoder;
        if (run.encoderThread) {
            encoder = std::thread([&] {
                // As used here, WaitFor gives the number of rows ready, kAllRows once every row
                // is, or kFailed.
                int32_t ready = feed.WaitFor(1);
                for (int32_t y = 0; ready != RowFeed::kFailed && y < image.Height();) {
                    // When the rows ready do not reach row y, the thread asks for y + 16 rows so
                    // it does not wake for every row. kAllRows lets it copy the rest without
                    // waiting.
                    if (ready != RowFeed::kAllRows && ready <= y) {
                        ready = feed.WaitFor(y + 16);
                        continue;
                    }
                    // Copies the row at once. A row handed on before its transform, or transformed
                    // again later, then differs from the reference.
                    copies.emplace_back(image.Row(y), image.Row(y) + image.Stride());
                    ++y;
                }
            });
        }
        // Runs on this thread while the encoder thread waits; the encoder ends after copying every
        // row or on kFailed.
        run.decode(feed, image.Height());
        if (encoder.joinable()) {
            encoder.join();
            // Exactly one copy per row, each equal to the reference row.
            ASSERT_EQ(static_cast<size_t>(image.Height()), copies.size());
            for (int32_t y = 0; y < image.Height(); ++y) {
                ASSERT_EQ(Bytes(expected.Row(y), expected.Row(y) + expected.Stride()), copies[y])
                    << "row " << y;
            }
        }
        // After the end, WaitFor reports all rows, and the whole buffer must equal the reference,
        // so no row was transformed twice.
        EXPECT_EQ(RowFeed::kAllRows, feed.WaitFor(image.Height()));
        EXPECT_EQ(PixelsOf(expected), PixelsOf(image));
    }
}

TEST(ColourTransformTest, AFailedDecodeStopsTheEncoderWithRowsUntransformed) {
    test::PrivateTempFolder temp;
    RowFeed feed;
    ImageBuffer image;
    image.SetFeed(&feed);
    Fill(image, {24, 0, false}, 50, 400);
    image.SetIccProfile(test::SwappedPrimariesProfile());
    int32_t last = 0;
    std::thread encoder([&] {
        // Asks each time for one row more than last seen, until the feed reports failure.
        for (int32_t ready = feed.WaitFor(1); ready != RowFeed::kFailed;
             ready = feed.WaitFor(ready + 1)) {
            last = ready;
        }
    });
    feed.Publish(100);
    feed.Finish(false);
    encoder.join();
    // The encoder can never see more than the 100 rows published before the failure.
    EXPECT_LE(last, 100);
    // Failure stays in the feed: a later wait, even for one row, still returns kFailed.
    EXPECT_EQ(RowFeed::kFailed, feed.WaitFor(1));
}

// ---- the corpus ---------------------------------------------------------------

// The bitmap suite's q/rgb24prof2.bmp stores its picture with red and green
// swapped, and a profile with swapped primaries that puts them back: read
// through it, it is the suite's plain g/rgb24.bmp up to the profile's gamma
// of 2.2. q/rgb24prof.bmp embeds sRGB and stays exactly the plain picture.
TEST(ColourProfileCorpusTest, BitmapSuiteProfilesGiveThePlainPicture) {
    const std::string plain = test::CorpusPath("bmp/bmpsuite/g/rgb24.bmp");
    // CorpusPath gives an empty string when there is no corpus, and the test then skips.
    if (plain.empty()) {
        GTEST_SKIP() << "no corpus beside this checkout";
    }
    test::PrivateTempFolder temp;
    ImageBuffer reference;
    ASSERT_EQ(kConvertOk, LoadAnyImage(plain.c_str(), reference));
    struct Case {
        const char* path;
        bool transformed;
        // The largest byte difference from the plain picture allowed after the transform.
        int largestDifference;
    } cases[] = {
        {"bmp/bmpsuite/q/rgb24prof2.bmp", true, 12},
        {"bmp/bmpsuite/q/rgb24prof.bmp", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RowFeed feed;
        ImageBuffer image;
        DecodeForOutput(test::CorpusPath(c.path), image, feed);
        ImageBuffer stored;
        ASSERT_EQ(kConvertOk, LoadAnyImage(test::CorpusPath(c.path).c_str(), stored));
        ASSERT_EQ(PixelsOf(reference).size(), PixelsOf(image).size());
        int largest = 0;
        int largestStored = 0;
        // Measures both the transformed read and the stored read against the plain picture, byte
        // by byte.
        for (size_t i = 0; i < PixelsOf(image).size(); ++i) {
            largest = std::max(largest, std::abs(image.Pixels()[i] - reference.Pixels()[i]));
            largestStored =
                std::max(largestStored, std::abs(stored.Pixels()[i] - reference.Pixels()[i]));
        }
        EXPECT_LE(largest, c.largestDifference);
        // The swapped file's stored bytes must differ from the plain picture by more than 100
        // somewhere, so only the transform can bring it within 12. The sRGB file's stored bytes
        // must stay within 100.
        EXPECT_EQ(c.transformed, largestStored > 100) << "the stored colours are swapped";
    }
}

// Every corpus file, read with and without the transform: only these change.
// Other files with profiles: q/rgb24prof.bmp, tiff_16bit_RGBa.tiff (sRGB),
// jpg-srgb-icc.jpg (an RGB profile in a grey JPEG: ignored).
TEST(ColourProfileCorpusTest, OnlyFilesWithProfilesThatDifferFromSrgbChange) {
    const std::vector<test::CorpusEntry> entries = test::CorpusManifest("");
    // An empty manifest means no corpus, and the test skips.
    if (entries.empty()) {
        GTEST_SKIP() << "no corpus beside this checkout";
    }
    test::PrivateTempFolder temp;
    const std::set<std::string> expected = {"bmp/bmpsuite/q/rgb24prof2.bmp"};
    std::set<std::string> changed;
    for (const test::CorpusEntry& entry : entries) {
        const std::string path = test::CorpusPath(entry.path);
        ImageBuffer stored;
        // Files the engine cannot load are passed over and never counted as changed.
        if (LoadAnyImage(path.c_str(), stored) != kConvertOk) {
            continue;
        }
        RowFeed feed;
        ImageBuffer image;
        image.SetFeed(&feed);
        // A file that loads without a feed must load with one as well.
        ASSERT_EQ(kConvertOk, LoadAnyImage(path.c_str(), image)) << entry.path;
        // Ends the feed as a successful decode, as DecodeForOutput does, before the two reads are
        // compared.
        feed.Finish(true);
        if (PixelsOf(stored) != PixelsOf(image) || PaletteOf(stored) != PaletteOf(image)) {
            changed.insert(entry.path);
        }
    }
    // The sets must be equal, so both a file changed without cause and an expected file left
    // unchanged fail.
    EXPECT_EQ(expected, changed);
    EXPECT_TRUE(temp.Leftovers().empty());
}

}  // namespace
}  // namespace tolvane
