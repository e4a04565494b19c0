/*
 * Checks BmpReader against BMP files assembled in memory from fixtures, written into a scoped
 * folder, then run through Open followed by Decode into an ImageBuffer. Parameterised tables cover
 * layouts that decode to the test pattern, the in-image form and colours of each pixel depth,
 * run-length streams, files Open refuses, and files Open accepts but Decode rejects. Plain tests
 * cover reopening, closing, progress reports and variants from a shared corpus. Each fixture holds
 * a PrivateTempFolder, so a test can check that no large pixel store was made or left behind.
 * Decode only succeeds after a successful Open, and a refused Open leaves the reader closed.
 */
#include "engine/codecs/bmp_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/byte_order.h"
#include "engine/convert.h"
#include "engine/outcome.h"

#include "support/fixtures.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using test::BmpFixture;
using test::MakeBmp;
using test::PatternBlue;
using test::PatternGreen;
using test::PatternRed;
using test::PrivateTempFolder;
using test::Put16;
using test::Put32;
using test::ScopedTempDir;
using test::WriteFileBytes;

// Compares a 24-bit image against the fixture pattern, three bytes per pixel in red, green, blue
// order, with row 0 as the top row. An ASSERT stops at the first bad pixel so a broken decode does
// not flood the log.
void ExpectPattern(const ImageBuffer& image, int width, int height) {
    ASSERT_EQ(image.Width(), width);
    ASSERT_EQ(image.Height(), height);
    ASSERT_EQ(image.BitsPerPixel(), 24u);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* pixel = image.Row(y) + 3 * x;
            ASSERT_EQ(pixel[0], PatternRed(x, y)) << "x " << x << " y " << y;
            ASSERT_EQ(pixel[1], PatternGreen(x, y)) << "x " << x << " y " << y;
            ASSERT_EQ(pixel[2], PatternBlue(x, y)) << "x " << x << " y " << y;
        }
    }
}

using test::g_progress;
using test::ProgressEvent;
using test::RecordProgress;

// The base of every suite here. Each test gets its own folder, plus the engine's private temp
// folder to inspect.
class BmpReaderTest : public ::testing::Test {
  protected:
    // Every call without a name writes in.bmp, so a second Write in the same test replaces the
    // first file unless it is given another name.
    std::string Write(const std::vector<uint8_t>& bytes, const std::string& name = "in.bmp") {
        const std::string path = m_dir.File(name);
        WriteFileBytes(path, bytes);
        return path;
    }

    PrivateTempFolder m_temp;
    ScopedTempDir m_dir;
};

// ---- files that decode ----------------------------------------------------

struct DecodeCase {
    const char* name;
    BmpFixture fixture;
};
void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.name;
}

class BmpDecodes : public BmpReaderTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(BmpDecodes, GivesThePatternTopRowFirst) {
    const BmpFixture& f = GetParam().fixture;
    ImageBuffer image;
    BmpReader reader;
    // Open's third argument is the progress callback; nullptr asks for no reports. Open and Decode
    // both return 1 on success and 0 on failure.
    ASSERT_EQ(reader.Open(Write(MakeBmp(f)).c_str(), &image, nullptr), 1);
    ASSERT_EQ(reader.Decode(), 1);
    // A negative fixture height only marks top-down storage, so the image's height is its
    // magnitude.
    ExpectPattern(image, f.width, f.height < 0 ? -f.height : f.height);
}

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, BmpDecodes,
    ::testing::Values(
        // The last row in the file is the top row of the picture.
        DecodeCase{"info-bottom-up", {.width = 3, .height = 4}},
        // A negative height stores the top row first.
        DecodeCase{"info-top-down", {.width = 3, .height = -4}},
        DecodeCase{"os2-core-header", {.headerSize = 12, .width = 5, .height = 3}},
        DecodeCase{"magic-ba-read-like-bm", {.magic = "BA", .width = 2, .height = 2}},
        // Bit fields at 24 bits: masks in the gap change nothing.
        DecodeCase{"bitfields-masks-ignored",
                   {.width = 3, .height = 2, .compression = 3, .gapBytes = 12}},
        DecodeCase{"v4-header-108", {.headerSize = 108, .width = 3, .height = 2}},
        DecodeCase{"v5-header-124-top-down", {.headerSize = 124, .width = 3, .height = -2}},
        // A palette or gap before the pixels: the data offset decides.
        DecodeCase{"gap-before-pixels", {.width = 3, .height = 2, .gapBytes = 1024}},
        // Row lengths 4, 8 and 12: padding of 1, 2 and 0 bytes.
        DecodeCase{"width-1-three-padding-bytes", {.width = 1, .height = 3}},
        DecodeCase{"width-2-two-padding-bytes", {.width = 2, .height = 3}},
        DecodeCase{"width-4-no-padding", {.width = 4, .height = 3}},
        DecodeCase{"one-pixel", {.width = 1, .height = 1}}),
    test::CaseName());

// ---- every depth, into the image's own forms -------------------------------

// A pixel as the image holds it, read as colour: alpha (255 when the image
// keeps none), red, green, blue. Palette indices past the palette read as
// black, as the writer shows them.
struct Colour {
    uint8_t alpha, red, green, blue;
    // The defaulted comparison checks all four channels, which is what lets EXPECT_EQ compare
    // whole colours.
    bool operator==(const Colour&) const = default;
};
void PrintTo(const Colour& c, std::ostream* out) {
    *out << "argb(" << int{c.alpha} << ", " << int{c.red} << ", " << int{c.green} << ", "
         << int{c.blue} << ")";
}

// Reads one pixel by the image's depth. At 8 bits the byte is a palette index, and an index at or
// past PaletteSize reads as opaque black. At 24 bits the bytes are red, green, blue. Any other
// depth is taken as four bytes with alpha first, so bytes 0x80, 0x11, 0x22, 0x33 give argb(128,
// 17, 34, 51).
Colour ColourAt(const ImageBuffer& image, int x, int y) {
    const uint8_t* row = image.Row(y);
    switch (image.BitsPerPixel()) {
        case 8: {
            if (row[x] >= image.PaletteSize()) {
                return {255, 0, 0, 0};
            }
            const PaletteEntry& entry = image.PaletteEntries()[row[x]];
            return {255, entry.red, entry.green, entry.blue};
        }
        case 24:
            return {255, row[3 * x], row[3 * x + 1], row[3 * x + 2]};
        default:
            return {row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]};
    }
}

// Turns the warnings into a sorted list of distinct kinds, so a case names each kind once however
// often or in whatever order the reader raised it. It never reads past kConvertMaxWarnings
// entries, even when WarningCount is larger.
std::vector<int32_t> WarningKinds(const Outcome& outcome) {
    std::vector<int32_t> kinds;
    for (int32_t i = 0; i < std::min<int32_t>(outcome.WarningCount(), kConvertMaxWarnings); ++i) {
        kinds.push_back(outcome.Data().warnings[i].kind);
    }
    std::sort(kinds.begin(), kinds.end());
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    return kinds;
}

// `bits` is the depth the image must end up with, `paletteSize` the number of entries it must
// keep, and `expected` the colour each pixel must read as.
struct FormCase {
    const char* name;
    BmpFixture fixture;
    uint32_t bits;  // the image's depth
    int32_t paletteSize;
    std::function<Colour(int x, int y)> expected;
    std::vector<int32_t> warnings = {};
};
void PrintTo(const FormCase& c, std::ostream* out) {
    *out << c.name;
}

// Palette fixtures use index (x + 3y) mod 2^depth, so that neighbouring
// pixels and rows differ; `entries` are written, `paletteSize` of them are
// the image's.
uint32_t IndexAt(int bits, int x, int y) {
    // For example, at 2 bits the pixel x 1, y 2 gets (1 + 6) mod 4 = 3.
    return static_cast<uint32_t>(x + 3 * y) % (1u << bits);
}

// Each palette depth is expected to come out as an 8-bit image. Indices run over the depth's full
// range while the image keeps `paletteSize` entries, so in pal4-count-3 every index from 3 to 15
// must read as black. Rows are stored top-down only for a negative height without a 12-byte
// header.
FormCase PaletteCase(const char* name, BmpFixture f, int entries, int32_t paletteSize,
                     std::vector<int32_t> warnings = {}) {
    const int bits = f.bitsPerPixel;
    f.palette = test::BmpPalette(entries);
    f.pixelData = test::BmpRows(f.width, f.height < 0 ? -f.height : f.height, bits,
                                f.height < 0 && f.headerSize != 12,
                                [bits](int x, int y) { return IndexAt(bits, x, y); });
    // A copy of the palette for the by-value lambda, which outlives `f`.
    const auto palette = f.palette;
    auto expected = [=](int x, int y) {
        const uint32_t index = IndexAt(bits, x, y);
        if (index >= static_cast<uint32_t>(paletteSize)) {
            return Colour{255, 0, 0, 0};
        }
        return Colour{255, palette[index][0], palette[index][1], palette[index][2]};
    };
    return {name, f, 8, paletteSize, expected, warnings};
}

// 16- and 32-bit fixtures hold `words` in turn along each row, one further
// on each next row; each word must give its colour.
FormCase MaskedCase(const char* name, BmpFixture f, std::vector<uint32_t> words,
                    std::vector<Colour> colours, uint32_t bits) {
    // Width and height are fixed at 5 and 3, with the sign of the given height kept to choose the
    // row order.
    f.width = 5;
    f.height = f.height < 0 ? -3 : 3;
    // The word for pixel (x, y) is number (x + y) mod n. With two words, (1, 0) takes word 1 and
    // (1, 1) takes word 0, so each row starts one word further on than the row before.
    const auto at = [n = words.size()](int x, int y) {
        return static_cast<std::size_t>(x + y) % n;
    };
    f.pixelData = test::BmpRows(f.width, 3, f.bitsPerPixel, f.height < 0,
                                [=](int x, int y) { return words[at(x, y)]; });
    // A palette size of 0: masked depths come out as direct colour.
    return {name, f, bits, 0, [=](int x, int y) { return colours[at(x, y)]; }};
}

// Opaque white and black, the expectations for full and empty levels.
constexpr Colour kWhite = {255, 255, 255, 255};
constexpr Colour kBlack = {255, 0, 0, 0};

std::vector<FormCase> FormCases() {
    // Under argbMasks, 0x80112233 is half-transparent argb(128, 17, 34, 51), and 0x00FFFFFF is
    // white with alpha 0, which must come out fully transparent.
    const std::vector<uint32_t> argbWords = {0x80112233, 0x00FFFFFF};
    const std::vector<Colour> argbColours = {{0x80, 0x11, 0x22, 0x33}, {0, 255, 255, 255}};
    // Masks in order red, green, blue, alpha.
    const std::vector<uint32_t> argbMasks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    // Worked levels. Under 5-6-5, 0x0020 is green 1 of 63, which scales to 4, and 0x0800 is red 1
    // of 31, which scales to 8. Under 10-10-10, 0x20000000 is red 512 of 1023, giving 128, and
    // 0x00000003 is blue 3 of 1023, giving 1. Under 4-4-4-4, 0xF8C4 gives alpha 15 to 255, red 8
    // to 136, green 12 to 204 and blue 4 to 68. In the odd-order case, 0x12345670 takes red 0x12
    // from the top byte, green 0x67 from bits 4 to 11 and blue 0x34 from bits 16 to 23.
    return {
        // Indices of every width; rows whose last byte is part-used.
        PaletteCase("pal1-width-11", {.width = 11, .height = 3, .bitsPerPixel = 1}, 2, 2),
        PaletteCase("pal2-width-7", {.width = 7, .height = 3, .bitsPerPixel = 2}, 4, 4),
        PaletteCase("pal4-width-5", {.width = 5, .height = 4, .bitsPerPixel = 4}, 16, 16),
        PaletteCase("pal8-bottom-up", {.width = 6, .height = 3, .bitsPerPixel = 8}, 256, 256),
        PaletteCase("pal8-top-down", {.width = 6, .height = -3, .bitsPerPixel = 8}, 256, 256),
        PaletteCase("pal4-top-down-odd-width", {.width = 3, .height = -4, .bitsPerPixel = 4}, 16,
                    16),
        // Every header version; the core header's entries are 3 bytes.
        PaletteCase("pal8-os2-core-header",
                    {.headerSize = 12, .width = 5, .height = 3, .bitsPerPixel = 8}, 256, 256),
        PaletteCase("pal1-os2-core-header",
                    {.headerSize = 12, .width = 9, .height = 2, .bitsPerPixel = 1}, 2, 2),
        PaletteCase("pal8-os2-v2-16-byte-header",
                    {.headerSize = 16, .width = 5, .height = 3, .bitsPerPixel = 8}, 256, 256),
        PaletteCase("pal8-os2-v2-64-byte-header",
                    {.headerSize = 64, .width = 5, .height = 3, .bitsPerPixel = 8}, 256, 256),
        PaletteCase("pal8-v4-header",
                    {.headerSize = 108, .width = 5, .height = 3, .bitsPerPixel = 8}, 256, 256),
        PaletteCase("pal8-v5-header",
                    {.headerSize = 124, .width = 5, .height = 3, .bitsPerPixel = 8}, 256, 256),
        // Palettes shorter or longer than the depth's.
        PaletteCase("pal4-count-3-indices-past-it-black",
                    {.width = 5, .height = 2, .bitsPerPixel = 4, .coloursUsed = 3}, 3, 3,
                    {kWarningCorruptData}),
        PaletteCase("pal8-file-holds-fewer-than-256", {.width = 4, .height = 3, .bitsPerPixel = 8},
                    8, 8, {kWarningCorruptData}),
        PaletteCase("pal1-count-5-extra-entries-unused",
                    {.width = 8, .height = 2, .bitsPerPixel = 1, .coloursUsed = 5}, 5, 2),
        PaletteCase("pal8-gap-after-counted-palette",
                    {.width = 4, .height = 3, .bitsPerPixel = 8, .gapBytes = 37, .coloursUsed = 16},
                    16, 16),

        // 5-5-5 without bit fields; the top bit is unused. Levels scale to
        // 0..255: 16 of 31 is 132.
        MaskedCase("rgb16-plain-5-5-5", {.bitsPerPixel = 16},
                   {0x7FFF, 0x7C00, 0x03E0, 0x0010, 0x8000},
                   {kWhite, {255, 255, 0, 0}, {255, 0, 255, 0}, {255, 0, 0, 132}, kBlack}, 24),
        MaskedCase("rgb16-plain-top-down", {.height = -3, .bitsPerPixel = 16},
                   {0x7FFF, 0x7C00, 0x03E0, 0x001F},
                   {kWhite, {255, 255, 0, 0}, {255, 0, 255, 0}, {255, 0, 0, 255}}, 24),
        MaskedCase("rgb16-bitfields-5-6-5",
                   {.bitsPerPixel = 16, .compression = 3, .masks = {0xF800, 0x07E0, 0x001F}},
                   {0xFFFF, 0x07E0, 0x0020, 0x001F, 0x0800},
                   {kWhite, {255, 0, 255, 0}, {255, 0, 4, 0}, {255, 0, 0, 255}, {255, 8, 0, 0}},
                   24),
        MaskedCase("rgb16-empty-blue-mask-gives-0",
                   {.bitsPerPixel = 16, .compression = 3, .masks = {0xFF00, 0x00FF, 0}},
                   {0x1234, 0xFFFF}, {{255, 0x12, 0x34, 0}, {255, 255, 255, 0}}, 24),
        MaskedCase("rgb32-plain-fourth-byte-unused", {.bitsPerPixel = 32},
                   {0x00112233, 0xFF445566, 0x80FFFFFF},
                   {{255, 0x11, 0x22, 0x33}, {255, 0x44, 0x55, 0x66}, kWhite}, 24),
        MaskedCase(
            "rgb32-bitfields-odd-order",
            {.bitsPerPixel = 32, .compression = 3, .masks = {0xFF000000, 0x00000FF0, 0x00FF0000}},
            {0x12345670, 0xFF000000}, {{255, 0x12, 0x67, 0x34}, {255, 255, 0, 0}}, 24),
        MaskedCase(
            "rgb32-bitfields-10-10-10",
            {.bitsPerPixel = 32, .compression = 3, .masks = {0x3FF00000, 0x000FFC00, 0x000003FF}},
            {0x3FFFFFFF, 0x20000000, 0x00000003, 0xC0000000},
            {kWhite, {255, 128, 0, 0}, {255, 0, 0, 1}, kBlack}, 24),
        MaskedCase("rgb32-empty-masks-mean-the-usual",
                   {.bitsPerPixel = 32, .compression = 3, .masks = {0, 0, 0}}, {0x00112233},
                   {{255, 0x11, 0x22, 0x33}}, 24),
        // A 52-byte header has no alpha field; a v4 header's masks count
        // only with bit fields.
        MaskedCase("rgb32-header-52-no-alpha-field",
                   {.headerSize = 52,
                    .bitsPerPixel = 32,
                    .compression = 3,
                    .masks = {0xFF, 0xFF00, 0xFF0000, 0xFF000000}},
                   {0x80112233}, {{255, 0x33, 0x22, 0x11}}, 24),
        MaskedCase(
            "rgb32-v4-masks-without-bitfields-unused",
            {.headerSize = 108, .bitsPerPixel = 32, .masks = {0xFF, 0xFF00, 0xFF0000, 0xFF000000}},
            {0x80112233}, {{255, 0x11, 0x22, 0x33}}, 24),
        // An alpha mask in use: alpha first, kept.
        MaskedCase("argb32-v5-header",
                   {.headerSize = 124, .bitsPerPixel = 32, .compression = 3, .masks = argbMasks},
                   argbWords, argbColours, 32),
        MaskedCase("argb32-header-56",
                   {.headerSize = 56, .bitsPerPixel = 32, .compression = 3, .masks = argbMasks},
                   argbWords, argbColours, 32),
        MaskedCase("argb32-alpha-bitfields-after-40-byte-header",
                   {.bitsPerPixel = 32, .compression = 6, .masks = argbMasks}, argbWords,
                   argbColours, 32),
        MaskedCase("argb16-4-4-4-4",
                   {.headerSize = 124,
                    .height = -3,
                    .bitsPerPixel = 16,
                    .compression = 3,
                    .masks = {0x0F00, 0x00F0, 0x000F, 0xF000}},
                   {0xF8C4, 0x0000}, {{255, 136, 204, 68}, {0, 0, 0, 0}}, 32),
    };
}

class BmpForms : public BmpReaderTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(BmpForms, GiveTheColoursInTheImagesOwnForm) {
    const FormCase& c = GetParam();
    ImageBuffer image;
    BmpReader reader;
    ASSERT_EQ(reader.Open(Write(MakeBmp(c.fixture)).c_str(), &image, nullptr), 1);
    // On failure the outcome's detail text explains why Decode stopped.
    ASSERT_EQ(reader.Decode(), 1) << reader.GetOutcome().Data().detail;
    // Warnings are checked before the pixels, so a case that decodes correctly but warns wrongly
    // still fails.
    EXPECT_EQ(c.warnings, WarningKinds(reader.GetOutcome()));
    ASSERT_EQ(image.BitsPerPixel(), c.bits);
    ASSERT_EQ(image.PaletteSize(), c.paletteSize);
    ASSERT_EQ(image.Width(), c.fixture.width);
    // The image's height is always the fixture height's magnitude, whichever way the rows were
    // stored.
    ASSERT_EQ(image.Height(), std::abs(c.fixture.height));
    for (int y = 0; y < image.Height(); ++y) {
        for (int x = 0; x < image.Width(); ++x) {
            ASSERT_EQ(ColourAt(image, x, y), c.expected(x, y)) << "x " << x << " y " << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bitmaps, BmpForms, ::testing::ValuesIn(FormCases()), test::CaseName());

// ---- run-length data ---------------------------------------------------------

using Rows = std::vector<std::vector<uint8_t>>;

// `data` is the compressed stream exactly as it sits in the file. `indices` is what the image must
// hold, top row first, even though the stream begins with the bottom row unless the height is
// negative.
struct RunLengthCase {
    const char* name;
    int width;
    int height;  // negative: top-down
    int bits;    // 8: RLE8, 4: RLE4
    std::vector<uint8_t> data;
    Rows indices;  // top row first
    std::vector<int32_t> warnings = {};
};
void PrintTo(const RunLengthCase& c, std::ostream* out) {
    *out << c.name;
}

// Codes: a count and a value; count 0 makes the value a code: 0 end of line,
// 1 end of picture, 2 a move right and up by the next two bytes, 3 and more
// that many pixels stored as they are, padded to an even byte count. The
// first row of data is the bottom row.
std::vector<RunLengthCase> RunLengthCases() {
    // kCut is expected when data reaches past a row, the picture or the palette; kShort is
    // expected when the stream runs out before its end-of-picture code.
    const int32_t kCut = kWarningCorruptData;
    const int32_t kShort = kWarningDataEndedEarly;
    // A trace of the first case. The codes 2,1 and 2,2 fill the bottom row with 1 1 2 2. After 0,0
    // ends the line, 4,3 fills the middle row with 3s. After another 0,0, 1,4 and 3,5 give the top
    // row 4 5 5 5, and 0,1 ends the picture. In the delta case, 1,1 puts index 1 at x 0, the delta
    // 0,2,2,1 moves right 2 and up 1 to x 3 of the middle row, and 1,2 puts index 2 there. Every
    // pixel not written stays index 0.
    return {
        {"rle8-runs-and-ends-of-line",
         4,
         3,
         8,
         {2, 1, 2, 2, 0, 0, 4, 3, 0, 0, 1, 4, 3, 5, 0, 0, 0, 1},
         {{4, 5, 5, 5}, {3, 3, 3, 3}, {1, 1, 2, 2}}},
        {"rle8-absolute-padded-to-even",
         4,
         3,
         8,
         {0, 3, 1, 2, 3, 0, 1, 4, 0, 0, 0, 4, 5, 6, 7, 8, 0, 0, 4, 9, 0, 1},
         {{9, 9, 9, 9}, {5, 6, 7, 8}, {1, 2, 3, 4}}},
        {"rle4-runs-alternate-and-absolute",
         5,
         2,
         4,
         {5, 0x12, 0, 0, 0, 5, 0x34, 0x56, 0x70, 0, 0, 1},
         {{3, 4, 5, 6, 7}, {1, 2, 1, 2, 1}}},
        {"rle4-absolute-three-then-run",
         5,
         1,
         4,
         {0, 3, 0x12, 0x30, 2, 0x45, 0, 1},
         {{1, 2, 3, 4, 5}}},
        {"delta-skips-stay-index-0",
         4,
         3,
         8,
         {1, 1, 0, 2, 2, 1, 1, 2, 0, 1},
         {{0, 0, 0, 0}, {0, 0, 0, 2}, {1, 0, 0, 0}}},
        {"end-of-picture-early-rest-index-0",
         4,
         3,
         8,
         {4, 7, 0, 0, 0, 1},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {7, 7, 7, 7}}},
        {"top-down-first-row-on-top",
         4,
         -3,
         8,
         {4, 1, 0, 0, 4, 2, 0, 0, 4, 3, 0, 1},
         {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}}},
        {"missing-end-marker-after-last-row",
         4,
         3,
         8,
         {4, 1, 0, 0, 4, 2, 0, 0, 4, 3},
         {{3, 3, 3, 3}, {2, 2, 2, 2}, {1, 1, 1, 1}}},
        {"ends-of-line-past-the-last-row-ignored",
         4,
         3,
         8,
         {4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 9, 0, 1},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}}},
        // Hostile data.
        {"run-past-row-end-clipped",
         4,
         3,
         8,
         {6, 3, 0, 0, 2, 4, 0, 0, 4, 5, 0, 1},
         {{5, 5, 5, 5}, {4, 4, 0, 0}, {3, 3, 3, 3}},
         {kCut}},
        {"second-run-past-row-end-never-wraps",
         4,
         2,
         8,
         {3, 1, 3, 2, 0, 0, 4, 3, 0, 1},
         {{3, 3, 3, 3}, {1, 1, 1, 2}},
         {kCut}},
        {"absolute-past-row-end-stays-in-step",
         4,
         3,
         8,
         {0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 4, 6, 0, 0, 4, 7, 0, 1},
         {{7, 7, 7, 7}, {6, 6, 6, 6}, {1, 2, 3, 4}},
         {kCut}},
        {"rle4-run-of-255-past-row-end", 3, 1, 4, {255, 0x12, 0, 1}, {{1, 2, 1}}, {kCut}},
        {"delta-past-row-end-then-run",
         4,
         3,
         8,
         {0, 2, 9, 0, 2, 3, 0, 0, 4, 1, 0, 0, 4, 2, 0, 1},
         {{2, 2, 2, 2}, {1, 1, 1, 1}, {0, 0, 0, 0}},
         {kCut}},
        {"delta-past-the-picture-stops",
         4,
         3,
         8,
         {2, 1, 0, 2, 0, 5, 4, 9, 0, 1},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 0, 0}},
         {kCut}},
        {"delta-of-255-rows", 2, 2, 8, {0, 2, 255, 255}, {{0, 0}, {0, 0}}, {kCut}},
        {"data-ends-mid-picture",
         4,
         3,
         8,
         {4, 1, 0, 0, 2, 2},
         {{0, 0, 0, 0}, {2, 2, 0, 0}, {1, 1, 1, 1}},
         {kShort}},
        {"data-ends-after-a-count",
         4,
         2,
         8,
         {4, 1, 0, 0, 3},
         {{0, 0, 0, 0}, {1, 1, 1, 1}},
         {kShort}},
        {"absolute-run-cut-short", 4, 1, 8, {0, 4, 1, 2}, {{0, 0, 0, 0}}, {kShort}},
        {"delta-cut-short", 4, 2, 8, {4, 1, 0, 2, 1}, {{0, 0, 0, 0}, {1, 1, 1, 1}}, {kShort}},
        {"no-data-at-all", 2, 2, 8, {}, {{0, 0}, {0, 0}}, {kShort}},
        {"index-past-the-palette-black", 2, 1, 8, {2, 0x20, 0, 1}, {{0x20, 0x20}}, {kCut}},
    };
}

class BmpRunLength : public BmpReaderTest, public ::testing::WithParamInterface<RunLengthCase> {};

TEST_P(BmpRunLength, PutsEveryRunWhereItBelongs) {
    const RunLengthCase& c = GetParam();
    // Compression 1 is RLE8 and 2 is RLE4. Sixteen palette entries put index 0x20 past the
    // palette, which is what the last case needs.
    BmpFixture fixture{.width = c.width,
                       .height = c.height,
                       .bitsPerPixel = static_cast<uint16_t>(c.bits),
                       .compression = c.bits == 8 ? 1u : 2u,
                       .coloursUsed = 16};
    fixture.palette = test::BmpPalette(16);
    fixture.pixelData = c.data;
    std::vector<uint8_t> bytes = MakeBmp(fixture);
    if (c.data.empty()) {
        // For no pixel data the fixture writes its 24-bit pattern: cut it
        // off at the pixel data's offset.
        bytes.resize(ReadLe32(&bytes[10]));
    }
    ImageBuffer image;
    BmpReader reader;
    ASSERT_EQ(reader.Open(Write(bytes).c_str(), &image, nullptr), 1);
    ASSERT_EQ(reader.Decode(), 1) << reader.GetOutcome().Data().detail;
    EXPECT_EQ(c.warnings, WarningKinds(reader.GetOutcome()));
    // Both RLE8 and RLE4 must come out as 8-bit palette images that keep all 16 entries.
    ASSERT_EQ(image.BitsPerPixel(), 8u);
    ASSERT_EQ(image.PaletteSize(), 16);
    // Raw indices are compared rather than colours, so an index past the palette still shows as
    // its own number.
    Rows indices;
    for (int y = 0; y < image.Height(); ++y) {
        indices.emplace_back(image.Row(y), image.Row(y) + image.Width());
    }
    EXPECT_EQ(indices, c.indices);
}

INSTANTIATE_TEST_SUITE_P(Bitmaps, BmpRunLength, ::testing::ValuesIn(RunLengthCases()),
                         test::CaseName());

// ---- files that Open refuses ---------------------------------------------

struct RefusalCase {
    // `damage` edits the bytes MakeBmp produced before they are written. `variant` is checked only
    // when a case sets one.
    const char* name;
    BmpFixture fixture;
    std::function<void(std::vector<uint8_t>&)> damage;
    // The reason Open gives: none for a file that is no bitmap at all.
    int32_t reason = kReasonDamaged;
    int32_t variant = kVariantNone;
};
void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class BmpRefused : public BmpReaderTest, public ::testing::WithParamInterface<RefusalCase> {};

// Open must refuse, give the expected reason and variant, and make no large store while refusing.
// A Decode afterwards must fail because a refused Open does not leave the reader open.
TEST_P(BmpRefused, OpenSaysNoAndStaysClosed) {
    std::vector<uint8_t> bytes = MakeBmp(GetParam().fixture);
    // An empty function object means the bytes are used as MakeBmp wrote them.
    if (GetParam().damage) {
        GetParam().damage(bytes);
    }
    ImageBuffer image;
    BmpReader reader;
    test::ExpectNothingLargeMade(m_temp, [&] {
        EXPECT_EQ(reader.Open(Write(bytes).c_str(), &image, nullptr), 0);
        EXPECT_EQ(GetParam().reason, reader.GetOutcome().Reason())
            << reader.GetOutcome().Data().detail;
        EXPECT_EQ(GetParam().variant, reader.GetOutcome().Data().variant);
        EXPECT_EQ(reader.Decode(), 0) << "a refused Open leaves the reader closed";
    });
    // The image keeps a width of 0 because a refused file never sets it up.
    EXPECT_EQ(image.Width(), 0);
}

// A do-nothing edit for table rows whose fixture alone is already invalid.
void NoDamage(std::vector<uint8_t>&) {}

// A palette fixture's header and palette; the pixel data does not matter to
// Open.
BmpFixture WithPalette(BmpFixture fixture, int entries = 256) {
    fixture.palette = test::BmpPalette(entries);
    return fixture;
}

// A file that is no bitmap at all gives no reason, so kReasonNone marks it.
constexpr int32_t kNotABitmap = kReasonNone;
constexpr int32_t kUnsupported = kReasonUnsupportedVariant;

// The edits go to fixed places in a BMP file: the data offset at byte 10, the header size at 14,
// the width at 18 and the height at 22, or a 16-bit height at 20 for a core header. An offset of
// 14 + 40 + 8 = 62 leaves room for only two of the three 4-byte masks after a 40-byte header, and
// 14 + 11 leaves an 11-byte header block. 0xFFFFFFFD as a signed width is -3.
INSTANTIATE_TEST_SUITE_P(
    Bitmaps, BmpRefused,
    ::testing::Values(
        RefusalCase{"magic-bx", {}, [](auto& b) { b[1] = 'X'; }, kNotABitmap},
        RefusalCase{"magic-lowercase-bm", {}, [](auto& b) { b[0] = 'b'; }, kNotABitmap},
        // Palette depths need their palette.
        RefusalCase{"depth-1-without-palette", {.bitsPerPixel = 1}, NoDamage},
        RefusalCase{"depth-4-without-palette", {.bitsPerPixel = 4}, NoDamage},
        RefusalCase{"depth-8-without-palette", {.bitsPerPixel = 8}, NoDamage},
        RefusalCase{
            "core-depth-8-without-palette", {.headerSize = 12, .bitsPerPixel = 8}, NoDamage},
        // A count of entries that neither the depth nor the file backs.
        RefusalCase{"palette-count-1000-over-4-entries",
                    WithPalette({.bitsPerPixel = 8, .coloursUsed = 1000}, 4), NoDamage},
        // No header anyone writes is 8 bytes; where its palette starts is
        // anyone's guess.
        RefusalCase{"palette-after-an-8-byte-header", WithPalette({.bitsPerPixel = 8}),
                    [](auto& b) { Put32(b, 14, 8); }},
        RefusalCase{"depth-0", {.bitsPerPixel = 0}, NoDamage, kUnsupported, kVariantBmpDepth},
        RefusalCase{"depth-3", {.bitsPerPixel = 3}, NoDamage, kUnsupported, kVariantBmpDepth},
        RefusalCase{"depth-64", {.bitsPerPixel = 64}, NoDamage, kUnsupported, kVariantBmpDepth},
        // Run-length and bit-field compressions name their depths.
        RefusalCase{"rle8-claiming-24", {.compression = 1}, NoDamage},
        RefusalCase{"rle4-claiming-24", {.compression = 2}, NoDamage},
        RefusalCase{"rle4-claiming-8", WithPalette({.bitsPerPixel = 8, .compression = 2}),
                    NoDamage},
        RefusalCase{"bitfields-at-8-bits", WithPalette({.bitsPerPixel = 8, .compression = 3}),
                    NoDamage},
        RefusalCase{"alpha-bitfields-at-24-bits", {.compression = 6}, NoDamage},
        // Streams of other formats, and compressions not read.
        RefusalCase{"compression-4-embedded-jpeg",
                    {.compression = 4},
                    NoDamage,
                    kUnsupported,
                    kVariantBmpEmbeddedJpeg},
        RefusalCase{"compression-5-embedded-png",
                    {.compression = 5},
                    NoDamage,
                    kUnsupported,
                    kVariantBmpEmbeddedPng},
        RefusalCase{"compression-11-cmyk",
                    {.compression = 11},
                    NoDamage,
                    kUnsupported,
                    kVariantBmpCompression},
        // OS/2's second header gives 3 and 4 meanings of its own.
        RefusalCase{"os2-huffman-1d",
                    WithPalette({.headerSize = 64, .bitsPerPixel = 1, .compression = 3}, 2),
                    NoDamage, kUnsupported, kVariantBmpCompression},
        RefusalCase{"os2-rle24",
                    {.headerSize = 64, .compression = 4},
                    NoDamage,
                    kUnsupported,
                    kVariantBmpCompression},
        // Masks must be one run of bits within the pixel, and be there.
        RefusalCase{"mask-not-one-run",
                    {.bitsPerPixel = 16, .compression = 3, .masks = {0xF801, 0x07E0, 0x001E}},
                    NoDamage},
        RefusalCase{"mask-past-16-bits",
                    {.bitsPerPixel = 16, .compression = 3, .masks = {0x1F0000, 0x07E0, 0x001F}},
                    NoDamage},
        RefusalCase{"colour-masks-cut-short",
                    {.bitsPerPixel = 16, .compression = 3, .masks = {0xF800, 0x07E0, 0x001F}},
                    [](auto& b) { Put32(b, 10, 14 + 40 + 8); }},
        RefusalCase{"alpha-mask-missing",
                    {.bitsPerPixel = 32, .compression = 6, .masks = {0xFF0000, 0xFF00, 0xFF}},
                    NoDamage},
        RefusalCase{"width-zero", {.width = 0}, NoDamage},
        RefusalCase{"width-negative", {}, [](auto& b) { Put32(b, 18, 0xFFFFFFFDu); }},
        RefusalCase{"height-zero", {.height = 0}, NoDamage},
        // -2^31 has no 32-bit magnitude.
        RefusalCase{"height-int32-min", {}, [](auto& b) { Put32(b, 22, 0x80000000u); }},
        // The 32-bit value at block offset 4 turns negative.
        RefusalCase{
            "core-height-0x8000", {.headerSize = 12}, [](auto& b) { Put16(b, 20, 0x8000); }},
        RefusalCase{"offset-14-no-header", {}, [](auto& b) { Put32(b, 10, 14); }},
        RefusalCase{"offset-below-14", {}, [](auto& b) { Put32(b, 10, 3); }},
        RefusalCase{"offset-past-end",
                    {},
                    [](auto& b) { Put32(b, 10, static_cast<uint32_t>(b.size()) + 1); }},
        RefusalCase{"offset-huge", {}, [](auto& b) { Put32(b, 10, 0xFFFFFFF0u); }},
        // A header block too short for the fields read from it.
        RefusalCase{"block-under-12", {}, [](auto& b) { Put32(b, 10, 14 + 11); }},
        RefusalCase{"info-block-under-20", {}, [](auto& b) { Put32(b, 10, 14 + 19); }},
        RefusalCase{"os2-16-byte-header-block-under-16",
                    WithPalette({.headerSize = 16, .bitsPerPixel = 8}),
                    [](auto& b) { Put32(b, 10, 14 + 15); }},
        RefusalCase{"file-header-cut", {}, [](auto& b) { b.resize(13); }, kNotABitmap},
        RefusalCase{"empty-file", {}, [](auto& b) { b.clear(); }, kNotABitmap}),
    test::CaseName());

TEST_F(BmpReaderTest, MissingFileIsRefused) {
    ImageBuffer image;
    BmpReader reader;
    // A path with no file behind it is refused just as a malformed file is.
    EXPECT_EQ(reader.Open(m_dir.File("absent.bmp").c_str(), &image, nullptr), 0);
}

// ---- files that Open accepts and Decode fails ------------------------------

struct DecodeFailureCase {
    const char* name;
    BmpFixture fixture;
    std::function<void(std::vector<uint8_t>&)> damage;
};
void PrintTo(const DecodeFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class BmpDecodeFails : public BmpReaderTest,
                       public ::testing::WithParamInterface<DecodeFailureCase> {};

// Open must succeed, and then Decode must fail without making a large store. Reset drops the image
// before the leftover check, so any store it held would be gone by then.
TEST_P(BmpDecodeFails, AcceptedThenFailsLeavingNoScratch) {
    std::vector<uint8_t> bytes = MakeBmp(GetParam().fixture);
    GetParam().damage(bytes);
    ImageBuffer image;
    BmpReader reader;
    // Every one of these fails on its header or its length, before the
    // pixel store.
    test::ExpectNothingLargeMade(m_temp, [&] {
        ASSERT_EQ(reader.Open(Write(bytes).c_str(), &image, nullptr), 1);
        EXPECT_EQ(reader.Decode(), 0);
    });
    image.Reset();
    EXPECT_TRUE(m_temp.Leftovers().empty());
}

// A 1-bit fixture whose rows are all there.
BmpFixture OneBitRows() {
    // 20 pixels at 1 bit take 3 bytes, which pad to a 4-byte row, so dropping the final byte
    // leaves the last stored row incomplete.
    BmpFixture fixture = WithPalette({.width = 20, .height = 3, .bitsPerPixel = 1}, 2);
    fixture.pixelData = test::BmpRows(20, 3, 1, false, [](int x, int) { return x % 2u; });
    return fixture;
}

// Run-length data of two bytes for a picture of 20000 x 20000.
BmpFixture RunLengthClaimingTooMuch() {
    // The two data bytes 0,1 are an immediate end-of-picture code for a picture of 400 million
    // pixels.
    BmpFixture fixture =
        WithPalette({.width = 20000, .height = 20000, .bitsPerPixel = 8, .compression = 1});
    fixture.pixelData = {0, 1};
    return fixture;
}

// Worked sizes. Resizing to 54 bytes keeps only the 14-byte file header and the 40-byte info
// header. A width of 0x0AAAAAAB is 178956971, and times 24 that is 2^32 + 8, so a 32-bit row
// length would wrap to 8 bits.
INSTANTIATE_TEST_SUITE_P(
    Bitmaps, BmpDecodeFails,
    ::testing::Values(
        DecodeFailureCase{"pal1-rows-one-byte-short", OneBitRows(), [](auto& b) { b.pop_back(); }},
        DecodeFailureCase{
            "rgb16-rows-cut-short", {.bitsPerPixel = 16}, [](auto& b) { b.resize(b.size() - 9); }},
        // Runs and deltas could code it, but no encoder writes a picture of
        // 400 million pixels in two bytes.
        DecodeFailureCase{"rle8-claims-20000-by-20000-over-2-bytes", RunLengthClaimingTooMuch(),
                          NoDamage},
        DecodeFailureCase{"pixel-data-one-byte-short", {}, [](auto& b) { b.pop_back(); }},
        DecodeFailureCase{"pixel-data-missing", {}, [](auto& b) { b.resize(54); }},
        // The core probe lets a zero width or height through; the image cannot
        // be made.
        DecodeFailureCase{"core-width-zero", {.headerSize = 12}, [](auto& b) { Put16(b, 18, 0); }},
        DecodeFailureCase{"core-height-zero", {.headerSize = 12}, [](auto& b) { Put16(b, 20, 0); }},
        // A header that claims terabytes over a few bytes of data.
        DecodeFailureCase{"claims-3000000-by-2000000",
                          {},
                          [](auto& b) {
                              Put32(b, 18, 3000000);
                              Put32(b, 22, 2000000);
                          }},
        // Sizes at the 32-bit limits.
        DecodeFailureCase{"width-int32-max", {}, [](auto& b) { Put32(b, 18, 0x7FFFFFFFu); }},
        DecodeFailureCase{"height-int32-max", {}, [](auto& b) { Put32(b, 22, 0x7FFFFFFFu); }},
        DecodeFailureCase{
            "top-down-height-int32-min-plus-1", {}, [](auto& b) { Put32(b, 22, 0x80000001u); }},
        // Wide enough that width x 24 wraps 32 bits.
        DecodeFailureCase{
            "width-wraps-row-length", {.height = 1}, [](auto& b) { Put32(b, 18, 0x0AAAAAABu); }}),
    test::CaseName());

// 10000 x 10000 would fit a pixel store (300 MB); over a few bytes of data
// Decode fails before making it.
TEST_F(BmpReaderTest, HeaderClaimingMoreThanTheFileHoldsMakesNoImage) {
    std::vector<uint8_t> bytes = MakeBmp({});
    // Width at byte 18 and height at byte 22 are both set to 10000, while the pixel data stays as
    // MakeBmp wrote it.
    Put32(bytes, 18, 10000);
    Put32(bytes, 22, 10000);
    ImageBuffer image;
    BmpReader reader;
    ASSERT_EQ(reader.Open(Write(bytes).c_str(), &image, nullptr), 1);
    EXPECT_EQ(reader.Decode(), 0);
    // A width still at 0 after the failure shows the image was never set up for the claimed size.
    EXPECT_EQ(image.Width(), 0);
    EXPECT_TRUE(m_temp.Leftovers().empty());
}

// ---- lifecycle and progress ------------------------------------------------

TEST_F(BmpReaderTest, DecodeWithoutOpenFails) {
    BmpReader reader;
    // Decode fails without a prior Open. Close succeeds even on a reader that was never opened,
    // and again when repeated.
    EXPECT_EQ(reader.Decode(), 0);
    EXPECT_EQ(reader.Close(), 1);
    EXPECT_EQ(reader.Close(), 1);
}

// A second Open replaces the first file without a Close in between, so Decode must give the second
// file's 3 x 2 pattern.
TEST_F(BmpReaderTest, OpenAgainDropsTheFirstFile) {
    const std::string first = Write(MakeBmp({.width = 7, .height = 7}), "first.bmp");
    const std::string second = Write(MakeBmp({.width = 3, .height = -2}), "second.bmp");
    ImageBuffer image;
    BmpReader reader;
    ASSERT_EQ(reader.Open(first.c_str(), &image, nullptr), 1);
    ASSERT_EQ(reader.Open(second.c_str(), &image, nullptr), 1);
    ASSERT_EQ(reader.Decode(), 1);
    ExpectPattern(image, 3, 2);
    // A completed Decode closes the reader, so the next Decode has nothing open and fails.
    EXPECT_EQ(reader.Decode(), 0) << "Decode ends closed";
}

// Four storage orders and encodings of a three-row picture must produce the same progress
// sequence. The second value equals rows done times 100 divided by 3 in integer arithmetic (33,
// 66, 100), the third counts rows from 0, and the final event is sent twice.
TEST_F(BmpReaderTest, ReportsEveryRowThenTheLastAgain) {
    BmpFixture rle8 = WithPalette({.height = 3, .bitsPerPixel = 8, .compression = 1}, 16);
    // Three RLE8 rows of three equal indices each, with a 0,0 after each of the first two rows and
    // a 0,1 ending the picture.
    rle8.pixelData = {3, 1, 0, 0, 3, 2, 0, 0, 3, 3, 0, 1};
    BmpFixture topDown16 = {.height = -3, .bitsPerPixel = 16};
    topDown16.pixelData = test::BmpRows(3, 3, 16, true, [](int x, int y) { return x + 50u * y; });
    const std::pair<const char*, BmpFixture> cases[] = {
        {"24-bit", {.height = 3}},
        {"1-bit", WithPalette({.height = 3, .bitsPerPixel = 1}, 2)},
        {"16-bit top-down", topDown16},
        {"rle8", rle8},
    };
    for (const auto& [name, fixture] : cases) {
        SCOPED_TRACE(name);
        // RecordProgress appends to the shared g_progress, so it is emptied before each case.
        g_progress.clear();
        ImageBuffer image;
        BmpReader reader;
        ASSERT_EQ(reader.Open(Write(MakeBmp(fixture)).c_str(), &image, RecordProgress), 1);
        ASSERT_EQ(reader.Decode(), 1);
        const std::vector<ProgressEvent> expected = {
            {1, 33, 0, 0}, {1, 66, 1, 0}, {1, 100, 2, 0}, {1, 100, 2, 0}};
        EXPECT_EQ(g_progress, expected);
    }
}

// Progress report on a failed decode.
TEST_F(BmpReaderTest, FailureReportsTheLastRow) {
    g_progress.clear();
    std::vector<uint8_t> bytes = MakeBmp({.width = 3, .height = 3});
    // Dropping the final byte leaves the last stored row short. A bottom-up file stores the top
    // row last, so the failure comes after nothing else was reported.
    bytes.pop_back();
    ImageBuffer image;
    BmpReader reader;
    ASSERT_EQ(reader.Open(Write(bytes).c_str(), &image, RecordProgress), 1);
    EXPECT_EQ(reader.Decode(), 0);
    // A failed Decode still sends one report, the same one a successful decode ends with.
    const std::vector<ProgressEvent> expected = {{1, 100, 2, 0}};
    EXPECT_EQ(g_progress, expected);
}

// ---- the shared corpus -----------------------------------------------------

TEST_F(BmpReaderTest, CorpusRgb24VariantsDecodeToTheSamePixels) {
    const std::string reference = test::CorpusPath("bmp/bmpsuite/g/rgb24.bmp");
    if (reference.empty()) {
        GTEST_SKIP() << "no corpus beside this checkout";
    }
    ImageBuffer expected;
    BmpReader reader;
    ASSERT_EQ(reader.Open(reference.c_str(), &expected, nullptr), 1);
    ASSERT_EQ(reader.Decode(), 1);
    // The reference's byte count, which is what memcmp compares below.
    const std::size_t size = static_cast<std::size_t>(expected.Stride()) * expected.Height();
    // Header blocks of every length before the same stored pixels. (q/rgb24prof2
    // stores other values that its profile maps back, so it is not here.)
    const std::vector<std::string> variants = {
        "bmp/bmpsuite/g/rgb24pal.bmp", "bmp/bmpsuite/q/rgb24largepal.bmp",
        "bmp/bmpsuite/q/rgb24lprof.bmp", "bmp/bmpsuite/q/rgb24prof.bmp"};
    // A single reader is opened again for each variant, relying on Open to replace whatever was
    // decoded before.
    for (const std::string& variant : variants) {
        SCOPED_TRACE(variant);
        ImageBuffer image;
        ASSERT_EQ(reader.Open(test::CorpusPath(variant).c_str(), &image, nullptr), 1);
        ASSERT_EQ(reader.Decode(), 1);
        // Stride times height must match before memcmp reads `size` bytes from both images.
        ASSERT_EQ(image.Stride() * image.Height(), expected.Stride() * expected.Height());
        EXPECT_EQ(std::memcmp(image.Pixels(), expected.Pixels(), size), 0);
    }
}

}  // namespace
}  // namespace tolvane
