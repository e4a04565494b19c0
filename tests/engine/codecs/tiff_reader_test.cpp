#include "engine/codecs/tiff_reader.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/row_feed.h"
#include "support/fixtures.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using test::Colour;
using test::ExpectedColour;
using test::Layout;
using test::PrivateTempFolder;
using test::Rgb;
using test::ScopedTempDir;
using test::TiffCase;
using test::WriteTiff;

// ---------------------------------------------------------------------------
// Hand-made files, for headers that libtiff would not write.

struct IfdEntry {
    uint16_t tag;
    uint16_t type;  // 3 SHORT, 4 LONG
    uint32_t value;
};

void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// A little-endian classic TIFF: header, `data` at offset 8, then one IFD of
// single-valued entries.
std::vector<uint8_t> HandMadeTiff(std::vector<IfdEntry> entries, const std::vector<uint8_t>& data) {
    std::sort(entries.begin(), entries.end(),
              [](const IfdEntry& a, const IfdEntry& b) { return a.tag < b.tag; });
    std::vector<uint8_t> out = {'I', 'I', 42, 0};
    const uint32_t ifdOffset = static_cast<uint32_t>(8 + data.size() + data.size() % 2);
    PutLe(out, ifdOffset, 4);
    out.insert(out.end(), data.begin(), data.end());
    out.resize(ifdOffset, 0);
    PutLe(out, static_cast<uint32_t>(entries.size()), 2);
    for (const IfdEntry& e : entries) {
        PutLe(out, e.tag, 2);
        PutLe(out, e.type, 2);
        PutLe(out, 1, 4);
        PutLe(out, e.value, e.type == 3 ? 2 : 4);
        if (e.type == 3) {
            PutLe(out, 0, 2);
        }
    }
    PutLe(out, 0, 4);  // no next directory
    return out;
}

constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint32_t kDataOffset = 8;

struct GreyHeader {
    uint32_t width = 8;
    uint32_t height = 8;
    uint16_t compression = COMPRESSION_NONE;
    uint32_t stripOffset = kDataOffset;
    bool withLength = true;
    uint16_t samplesPerPixel = 1;
    uint32_t rowsPerStrip = 0;  // 0: one strip
};

// One 8-bit grey strip holding `data`.
std::vector<uint8_t> GreyStripFile(const GreyHeader& h, const std::vector<uint8_t>& data) {
    std::vector<IfdEntry> entries = {
        {TIFFTAG_IMAGEWIDTH, kLong, h.width},
        {TIFFTAG_BITSPERSAMPLE, kShort, 8},
        {TIFFTAG_COMPRESSION, kShort, h.compression},
        {TIFFTAG_PHOTOMETRIC, kShort, PHOTOMETRIC_MINISBLACK},
        {TIFFTAG_STRIPOFFSETS, kLong, h.stripOffset},
        {TIFFTAG_SAMPLESPERPIXEL, kShort, h.samplesPerPixel},
        {TIFFTAG_ROWSPERSTRIP, kLong, h.rowsPerStrip != 0 ? h.rowsPerStrip : h.height},
        {TIFFTAG_STRIPBYTECOUNTS, kLong, static_cast<uint32_t>(data.size())},
    };
    if (h.withLength) {
        entries.push_back({TIFFTAG_IMAGELENGTH, kLong, h.height});
    }
    return HandMadeTiff(entries, data);
}

// ---------------------------------------------------------------------------

void ExpectPixels(const ImageBuffer& image, const TiffCase& c) {
    ASSERT_EQ(static_cast<int32_t>(c.width), image.Width());
    ASSERT_EQ(static_cast<int32_t>(c.height), image.Height());
    ASSERT_EQ(24u, image.BitsPerPixel());
    ASSERT_EQ(0, image.PaletteSize());
    int worst = 0;
    uint32_t worstX = 0;
    uint32_t worstY = 0;
    for (uint32_t y = 0; y < c.height; ++y) {
        const uint8_t* row = image.Row(static_cast<int32_t>(y));
        for (uint32_t x = 0; x < c.width; ++x) {
            const Rgb want = ExpectedColour(c, x, y);
            const int got[3] = {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
            const int wanted[3] = {want.red, want.green, want.blue};
            for (int k = 0; k < 3; ++k) {
                if (std::abs(got[k] - wanted[k]) > worst) {
                    worst = std::abs(got[k] - wanted[k]);
                    worstX = x;
                    worstY = y;
                }
            }
        }
    }
    EXPECT_LE(worst, c.tolerance) << "worst pixel at (" << worstX << ", " << worstY << ")";
}

std::string WriteBytes(const ScopedTempDir& dir, const std::string& name,
                       const std::vector<uint8_t>& bytes) {
    const std::string path = dir.File(name);
    test::WriteFileBytes(path, bytes);
    return path;
}

std::vector<uint8_t> Text(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

const TiffCase kLzwStrips = {
    "rgb-strips-lzw", "", Colour::kRgb, COMPRESSION_LZW, Layout::kStrips, 37, 23};

// The first test of the program, so that in a fresh process both threads
// race to install libtiff's silent handlers.
TEST(TiffReaderTest, TwoThreadsDecodeAtOnce) {
    PrivateTempFolder temp;
    ScopedTempDir dir;
    const std::string tiffPath = dir.File("rgb.tif");
    WriteTiff(tiffPath, kLzwStrips);
    const std::string textPath = WriteBytes(dir, "notes.txt", Text("not a picture at all\n"));

    constexpr int kRounds = 12;
    int decoded[2] = {0, 0};
    int refused[2] = {0, 0};
    int correct[2] = {0, 0};
    auto work = [&](int slot) {
        for (int round = 0; round < kRounds; ++round) {
            TiffReader reader;
            ImageBuffer image;
            if (reader.Open(textPath.c_str(), &image, nullptr) == 0) {
                ++refused[slot];
            }
            if (reader.Open(tiffPath.c_str(), &image, nullptr) == 1 && reader.Decode() == 1) {
                ++decoded[slot];
                const uint8_t* last = image.Row(22) + 3 * 36;
                const Rgb want = ExpectedColour(kLzwStrips, 36, 22);
                correct[slot] +=
                    last[0] == want.red && last[1] == want.green && last[2] == want.blue;
            }
        }
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(kRounds, refused[slot]);
        EXPECT_EQ(kRounds, decoded[slot]);
        EXPECT_EQ(kRounds, correct[slot]);
    }
    EXPECT_TRUE(temp.Leftovers().empty());
}

class TiffDecodeTest : public testing::TestWithParam<TiffCase> {};

TEST_P(TiffDecodeTest, DecodesTopRowFirstAtKnownPixels) {
    const TiffCase& c = GetParam();
    PrivateTempFolder temp;
    ScopedTempDir dir;
    const std::string path = dir.File(std::string(c.name) + ".tif");
    WriteTiff(path, c);

    ImageBuffer image;
    TiffReader reader;
    ASSERT_EQ(1, reader.Open(path.c_str(), &image, nullptr));
    ASSERT_EQ(1, reader.Decode());
    ExpectPixels(image, c);
    EXPECT_EQ(1u, temp.Leftovers().size()) << "only the image's own store may remain";
    image.Reset();
    EXPECT_TRUE(temp.Leftovers().empty());
}

// clang-format off
const TiffCase kDecodeCases[] = {
    {"rgb-strips-none", "plain contiguous strips", Colour::kRgb, COMPRESSION_NONE, Layout::kStrips, 37, 23},
    kLzwStrips,
    {"rgb-strips-lzw-predictor", "horizontal differencing undone", Colour::kRgb, COMPRESSION_LZW, Layout::kStrips, 37, 23, 0, 0, PREDICTOR_HORIZONTAL},
    {"rgb-strips-packbits", "PackBits runs", Colour::kRgb, COMPRESSION_PACKBITS, Layout::kStrips, 37, 23},
    {"rgb-strips-deflate", "Deflate, the current code", Colour::kRgb, COMPRESSION_ADOBE_DEFLATE, Layout::kStrips, 37, 23},
    {"grey-strips-deflate-old-code", "Deflate under its first code, 32946", Colour::kGrey, COMPRESSION_DEFLATE, Layout::kStrips, 37, 23},
    {"rgb-tiles-lzw", "tiles, cut at the right and bottom edges", Colour::kRgb, COMPRESSION_LZW, Layout::kTiles, 37, 23},
    {"rgb-planar-strips-lzw", "one plane per sample", Colour::kRgb, COMPRESSION_LZW, Layout::kPlanarStrips, 37, 23},
    {"rgb-planar-tiles-deflate", "planes in tiles", Colour::kRgb, COMPRESSION_ADOBE_DEFLATE, Layout::kPlanarTiles, 37, 23},
    {"rgb16-strips-none", "16-bit samples reduced to 8", Colour::kRgb16, COMPRESSION_NONE, Layout::kStrips, 37, 23},
    {"grey-strips-none", "grey spread to three channels", Colour::kGrey, COMPRESSION_NONE, Layout::kStrips, 37, 23},
    {"grey-tiles-packbits", "grey in tiles", Colour::kGrey, COMPRESSION_PACKBITS, Layout::kTiles, 37, 23},
    {"bilevel-strips-packbits", "1-bit, min-is-white", Colour::kBilevel, COMPRESSION_PACKBITS, Layout::kStrips, 37, 23},
    {"bilevel-strips-g4", "CCITT Group 4 fax", Colour::kBilevel, COMPRESSION_CCITTFAX4, Layout::kStrips, 37, 23},
    {"bilevel-strips-g3", "CCITT Group 3 fax", Colour::kBilevel, COMPRESSION_CCITTFAX3, Layout::kStrips, 37, 23},
    {"palette-strips-lzw", "colour map of 16-bit entries", Colour::kPalette, COMPRESSION_LZW, Layout::kStrips, 37, 23},
    {"cmyk-strips-lzw", "inks subtracted from white", Colour::kCmyk, COMPRESSION_LZW, Layout::kStrips, 37, 23},
    {"cmyk-planar-strips-none", "separated inks in planes", Colour::kCmyk, COMPRESSION_NONE, Layout::kPlanarStrips, 37, 23},
    {"rgba-strips-deflate", "associated alpha dropped, colours as stored", Colour::kRgbAlpha, COMPRESSION_ADOBE_DEFLATE, Layout::kStrips, 37, 23},
    {"rgba-tiles-none", "alpha in tiles", Colour::kRgbAlpha, COMPRESSION_NONE, Layout::kTiles, 37, 23},
    {"jpeg-ycbcr-strips", "JPEG-in-TIFF, 2x2 chroma", Colour::kRgb, COMPRESSION_JPEG, Layout::kStrips, 64, 40, 12},
    {"jpeg-ycbcr-tiles", "JPEG-in-TIFF in tiles", Colour::kRgb, COMPRESSION_JPEG, Layout::kTiles, 40, 48, 12},
    {"jpeg-grey-strips", "grey JPEG-in-TIFF", Colour::kGrey, COMPRESSION_JPEG, Layout::kStrips, 40, 33, 6},
    {"multi-page-first-read", "the later, larger pages are ignored", Colour::kRgb, COMPRESSION_LZW, Layout::kStrips, 13, 9, 0, 2},
    {"height-1", "nothing to flip", Colour::kRgb, COMPRESSION_NONE, Layout::kStrips, 9, 1},
    {"height-2", "one exchange", Colour::kRgb, COMPRESSION_NONE, Layout::kStrips, 4, 2},
    {"height-3", "rows 0 and 2 exchanged, row 1 kept", Colour::kRgb, COMPRESSION_NONE, Layout::kStrips, 5, 3},
    {"width-1", "a single column", Colour::kGrey, COMPRESSION_LZW, Layout::kStrips, 1, 7},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Fixtures, TiffDecodeTest, testing::ValuesIn(kDecodeCases),
                         test::CaseName());

// ---------------------------------------------------------------------------
// The reader renders in bands, or straight from scanlines, as it hands rows
// on; the pixels must stay those of libtiff's whole-picture rendering.

// A rendering as red, green, blue, top row first.
struct Rendering {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;
};

// TIFFReadRGBAImage's raster turned top row first; empty when libtiff cannot
// render the file.
Rendering WholeRendering(const std::string& path) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    // Damaged corpus files declare strips of hundreds of gigabytes; libtiff
    // refuses them with the limit the reader sets too.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t{1} << 32);
    TIFF* tiff = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    Rendering rendering;
    if (tiff == nullptr) {
        return rendering;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    std::vector<uint32_t> raster(static_cast<size_t>(width) * height);
    if (!raster.empty() && TIFFReadRGBAImage(tiff, width, height, raster.data(), 0) == 1) {
        rendering.width = width;
        rendering.height = height;
        for (uint32_t y = height; y-- > 0;) {
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t pixel = raster[static_cast<size_t>(y) * width + x];
                rendering.rgb.insert(rendering.rgb.end(), {static_cast<uint8_t>(TIFFGetR(pixel)),
                                                           static_cast<uint8_t>(TIFFGetG(pixel)),
                                                           static_cast<uint8_t>(TIFFGetB(pixel))});
            }
        }
    }
    TIFFClose(tiff);
    return rendering;
}

uint16_t OrientationOf(const std::string& path) {
    uint16_t orientation = ORIENTATION_TOPLEFT;
    if (TIFF* tiff = TIFFOpen(path.c_str(), "r")) {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
        TIFFClose(tiff);
    }
    return orientation;
}

// The file's bytes with the orientation tag of its first directory set to
// `value`, classic or BigTIFF, either byte order.
std::vector<uint8_t> WithOrientationTag(std::vector<uint8_t> bytes, uint16_t value) {
    const bool bigEndian = bytes.size() > 1 && bytes[0] == 'M';
    auto get = [&](uint64_t at, int size) {
        uint64_t v = 0;
        for (int i = 0; i < size && at + i < bytes.size(); ++i) {
            const uint64_t b = bytes[at + i];
            v |= bigEndian ? b << (8 * (size - 1 - i)) : b << (8 * i);
        }
        return v;
    };
    const bool big = get(2, 2) == 43;
    const uint64_t directory = big ? get(8, 8) : get(4, 4);
    const uint64_t count = big ? get(directory, 8) : get(directory, 2);
    const uint64_t entrySize = big ? 20 : 12;
    const uint64_t first = directory + (big ? 8 : 2);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t entry = first + i * entrySize;
        if (get(entry, 2) == TIFFTAG_ORIENTATION && entry + entrySize <= bytes.size()) {
            const uint64_t at = entry + (big ? 12 : 8);
            bytes[at] = static_cast<uint8_t>(bigEndian ? value >> 8 : value);
            bytes[at + 1] = static_cast<uint8_t>(bigEndian ? value : value >> 8);
            return bytes;
        }
    }
    ADD_FAILURE() << "no orientation tag in the first directory";
    return bytes;
}

// A picture stored turned a quarter, turned upright as EXIF orientations 5
// to 8 say: stored pixel (x, y) lands at the column and row below.
Rendering TurnedUpright(const Rendering& stored, uint16_t orientation) {
    const uint32_t w = stored.width;
    const uint32_t h = stored.height;
    Rendering upright{h, w, std::vector<uint8_t>(stored.rgb.size())};
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t column = 0;
            uint32_t row = 0;
            switch (orientation) {
                case ORIENTATION_LEFTTOP:  // transposed
                    column = y;
                    row = x;
                    break;
                case ORIENTATION_RIGHTTOP:  // turned a quarter to the left
                    column = h - 1 - y;
                    row = x;
                    break;
                case ORIENTATION_RIGHTBOT:  // transverse
                    column = h - 1 - y;
                    row = w - 1 - x;
                    break;
                default:  // ORIENTATION_LEFTBOT: turned a quarter to the right
                    column = y;
                    row = w - 1 - x;
                    break;
            }
            std::copy_n(&stored.rgb[(static_cast<size_t>(y) * w + x) * 3], 3,
                        &upright.rgb[(static_cast<size_t>(row) * h + column) * 3]);
        }
    }
    return upright;
}

// What the reader must give: the whole rendering, and for a picture stored
// turned a quarter, which libtiff's renderer only mirrors, the rendering of
// its stored rows turned upright.
Rendering ExpectedRendering(const std::string& path) {
    const uint16_t orientation = OrientationOf(path);
    if (orientation < ORIENTATION_LEFTTOP || orientation > ORIENTATION_LEFTBOT) {
        return WholeRendering(path);
    }
    ScopedTempDir dir;
    const std::string stored = dir.File("stored.tif");
    test::WriteFileBytes(stored,
                         WithOrientationTag(test::ReadFileBytes(path), ORIENTATION_TOPLEFT));
    const Rendering rendering = WholeRendering(stored);
    return rendering.rgb.empty() ? rendering : TurnedUpright(rendering, orientation);
}

// The reader's pixels, or empty when it does not decode the file.
Rendering ReaderPixels(const std::string& path) {
    ImageBuffer image;
    TiffReader reader;
    if (reader.Open(path.c_str(), &image, nullptr) != 1 || reader.Decode() != 1) {
        return {};
    }
    return {static_cast<uint32_t>(image.Width()), static_cast<uint32_t>(image.Height()),
            std::vector<uint8_t>(image.Pixels(),
                                 image.Pixels() + static_cast<size_t>(image.Stride()) *
                                                      static_cast<size_t>(image.Height()))};
}

void ExpectSameAsWholeRendering(const std::string& path) {
    const Rendering whole = ExpectedRendering(path);
    const Rendering read = ReaderPixels(path);
    ASSERT_EQ(whole.rgb.size(), read.rgb.size()) << "one decodes, the other does not";
    ASSERT_EQ(whole.width, read.width);
    for (size_t i = 0; i < whole.rgb.size(); ++i) {
        ASSERT_EQ(whole.rgb[i], read.rgb[i]) << "first difference at byte " << i;
    }
}

// The offsets of the file's strips, read by libtiff.
std::vector<uint64_t> StripOffsets(const std::string& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    std::vector<uint64_t> offsets;
    for (uint32_t strip = 0; tiff != nullptr && strip < TIFFNumberOfStrips(tiff); ++strip) {
        offsets.push_back(TIFFGetStrileOffset(tiff, strip));
    }
    if (tiff != nullptr) {
        TIFFClose(tiff);
    }
    return offsets;
}

// A strip whose data is noise: libtiff decodes what it can of it.
void GarbleStrip(const std::string& path, size_t strip) {
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    const std::vector<uint64_t> offsets = StripOffsets(path);
    ASSERT_LT(strip + 1, offsets.size());
    for (uint64_t at = offsets[strip]; at < offsets[strip + 1]; ++at) {
        bytes[at] = static_cast<uint8_t>(at * 151 + 7);
    }
    test::WriteFileBytes(path, bytes);
}

// A strip that points past the end of the file: libtiff cannot even load it.
void MisplaceStrip(const std::string& path, size_t strip) {
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    const std::vector<uint64_t> offsets = StripOffsets(path);
    ASSERT_LT(strip + 1, offsets.size());
    // The offsets are stored as an array of 32-bit words; find it by its
    // first two values.
    std::vector<uint8_t> pattern;
    for (size_t i = 0; i < 2; ++i) {
        for (int b = 0; b < 4; ++b) pattern.push_back(static_cast<uint8_t>(offsets[i] >> (8 * b)));
    }
    const auto found = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
    ASSERT_NE(bytes.end(), found);
    const size_t at = static_cast<size_t>(found - bytes.begin()) + 4 * strip;
    test::Put32(bytes, at, 0x7FFFFFF0u);
    test::WriteFileBytes(path, bytes);
}

TEST(TiffReaderTest, PixelsAreThoseOfTheWholeRendering) {
    PrivateTempFolder temp;
    ScopedTempDir dir;
    // Large enough for several bands of rows, odd so the last band is short.
    for (TiffCase c : kDecodeCases) {
        c.width = std::max<uint32_t>(c.width, 61);
        c.height = std::max<uint32_t>(c.height, 203);
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".tif");
        WriteTiff(path, c);
        ExpectSameAsWholeRendering(path);
    }
    EXPECT_TRUE(temp.Leftovers().empty());
}

// A damaged strip in the middle, after rows were handed on already: the
// renderer carries on past it with what it has, and so must the reader.
TEST(TiffReaderTest, DamagedStripsGiveWhatTheWholeRenderingGives) {
    PrivateTempFolder temp;
    ScopedTempDir dir;
    const TiffCase kinds[] = {
        {"rgb", "straight from scanlines", Colour::kRgb, COMPRESSION_LZW, Layout::kStrips, 61, 203},
        {"palette", "rendered in bands", Colour::kPalette, COMPRESSION_LZW, Layout::kStrips, 61,
         203},
    };
    for (const TiffCase& c : kinds) {
        // Strips of 16 rows, bands of 64: strip 8 starts the third band,
        // strip 9 lies inside it.
        for (size_t strip : {0, 8, 9}) {
            for (auto damage : {GarbleStrip, MisplaceStrip}) {
                SCOPED_TRACE(std::string(c.name) + ", strip " + std::to_string(strip) +
                             (damage == GarbleStrip ? ", garbled" : ", misplaced"));
                const std::string path = dir.File("damaged.tif");
                WriteTiff(path, c);
                damage(path, strip);
                ExpectSameAsWholeRendering(path);
            }
        }
    }
    EXPECT_TRUE(temp.Leftovers().empty());
}

// The rows as an encoder on another thread sees them: each copied the
// moment the reader says it is final (at the progress report that follows),
// the rest once decoding is over. Empty when the reader does not decode.
struct PublishedRecorder {
    RowFeed* feed = nullptr;
    ImageBuffer* image = nullptr;
    std::vector<uint8_t> rows;
    int32_t copied = 0;

    void CopyUpTo(int32_t published) {
        for (; copied < published && copied < image->Height(); ++copied) {
            const uint8_t* row = image->Row(copied);
            rows.insert(rows.end(), row, row + image->Stride());
        }
    }
};
PublishedRecorder* g_recorder = nullptr;

void CopyPublishedRows(int32_t, int32_t, int32_t, int32_t) {
    g_recorder->CopyUpTo(g_recorder->feed->Published());
}

Rendering PublishedRows(const std::string& path) {
    ImageBuffer image;
    RowFeed feed;
    image.SetFeed(&feed);
    PublishedRecorder recorder;
    recorder.feed = &feed;
    recorder.image = &image;
    g_recorder = &recorder;
    TiffReader reader;
    const bool decoded =
        reader.Open(path.c_str(), &image, CopyPublishedRows) == 1 && reader.Decode() == 1;
    g_recorder = nullptr;
    feed.Finish(decoded);
    if (!decoded) {
        return {};
    }
    recorder.CopyUpTo(image.Height());
    return {static_cast<uint32_t>(image.Width()), static_cast<uint32_t>(image.Height()),
            std::move(recorder.rows)};
}

// The second half of a strip turned to noise: its first rows decode, then
// the decoder fails.
void GarbleStripTail(const std::string& path, size_t strip) {
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    const std::vector<uint64_t> offsets = StripOffsets(path);
    ASSERT_LT(strip + 1, offsets.size());
    for (uint64_t at = (offsets[strip] + offsets[strip + 1]) / 2; at < offsets[strip + 1]; ++at) {
        bytes[at] = static_cast<uint8_t>(at * 151 + 7);
    }
    test::WriteFileBytes(path, bytes);
}

// Changes value `index` of `tag` in the first directory of a little-endian
// classic file, as libtiff writes the fixtures here (SHORT or LONG values).
void ChangeTagValue(const std::string& path, uint16_t tag, size_t index,
                    const std::function<uint32_t(uint32_t)>& change) {
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    auto get = [&](size_t at, int size) {
        uint32_t value = 0;
        for (int i = 0; i < size && at + i < bytes.size(); ++i) {
            value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
        }
        return value;
    };
    ASSERT_EQ('I', bytes.at(0));
    const uint32_t directory = get(4, 4);
    const uint32_t entries = get(directory, 2);
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t entry = directory + 2 + 12 * i;
        if (get(entry, 2) != tag) {
            continue;
        }
        const int width = get(entry + 2, 2) == kShort ? 2 : 4;
        const uint32_t count = get(entry + 4, 4);
        ASSERT_LT(index, count);
        const size_t values = count * width <= 4 ? entry + 8 : get(entry + 8, 4);
        const size_t at = values + width * index;
        const uint32_t changed = change(get(at, width));
        if (width == 2) {
            test::Put16(bytes, at, changed);
        } else {
            test::Put32(bytes, at, changed);
        }
        test::WriteFileBytes(path, bytes);
        return;
    }
    FAIL() << "no tag " << tag;
}

// A strip whose data ends half-way: its byte count is halved.
void CutStripShort(const std::string& path, size_t strip) {
    ChangeTagValue(path, TIFFTAG_STRIPBYTECOUNTS, strip, [](uint32_t count) { return count / 2; });
}

// A picture 3 rows shorter than its strips hold: the last strip's data
// decodes to more than the strip has room for, which libtiff accepts (such
// files exist), leaving the end of its buffer as the codec left it.
void ShortenPicture(const std::string& path, size_t) {
    ChangeTagValue(path, TIFFTAG_IMAGELENGTH, 0, [](uint32_t height) { return height - 3; });
}

// A strip damaged half-way, after rows of it decoded. With a horizontal
// predictor the whole rendering, which decodes the strip in one piece,
// undoes the predictor on none of its rows, while row by row it was undone
// on those before the damage; other compressions leave what they left in
// the strip's buffer. Either way every row, as handed on and as it ends up,
// must be the whole rendering's.
struct DamagedStripCase {
    const char* name;
    Colour colour;
    uint16_t compression;
    uint16_t predictor;
};
const DamagedStripCase kDamagedStripCases[] = {
    {"grey-deflate-predictor", Colour::kGrey, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
    {"grey-lzw-predictor", Colour::kGrey, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
    {"rgb-deflate-predictor", Colour::kRgb, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
    {"rgb-lzw-predictor", Colour::kRgb, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
    {"palette-lzw-predictor", Colour::kPalette, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
    {"palette-deflate-predictor", Colour::kPalette, COMPRESSION_ADOBE_DEFLATE,
     PREDICTOR_HORIZONTAL},
    {"rgba-deflate", Colour::kRgbAlpha, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE},
    {"grey-deflate", Colour::kGrey, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE},
    {"rgb-lzw", Colour::kRgb, COMPRESSION_LZW, PREDICTOR_NONE},
    {"grey-lzw", Colour::kGrey, COMPRESSION_LZW, PREDICTOR_NONE},
    {"rgb-none", Colour::kRgb, COMPRESSION_NONE, PREDICTOR_NONE},
    {"rgb-packbits", Colour::kRgb, COMPRESSION_PACKBITS, PREDICTOR_NONE},
    {"grey-none", Colour::kGrey, COMPRESSION_NONE, PREDICTOR_NONE},
};

TEST(TiffReaderTest, RowsOfAStripDamagedHalfWayAreThoseOfTheWholeRendering) {
    PrivateTempFolder temp;
    ScopedTempDir dir;
    for (const DamagedStripCase& c : kDamagedStripCases) {
        const TiffCase tiff = {c.name, "", c.colour, c.compression, Layout::kStrips, 61,
                               203,    0,  0,        c.predictor};
        // Strips of 16 rows, bands of 64: strip 8 starts the third band,
        // strip 9 lies inside it.
        for (size_t strip : {0, 8, 9}) {
            for (auto damage : {GarbleStripTail, CutStripShort, ShortenPicture}) {
                if ((damage == GarbleStripTail && c.compression == COMPRESSION_NONE) ||
                    (damage == ShortenPicture && strip != 0)) {
                    continue;  // noise is as good as any pixels; one shortening is enough
                }
                SCOPED_TRACE(std::string(c.name) + ", strip " + std::to_string(strip) +
                             (damage == GarbleStripTail ? ", tail garbled"
                              : damage == CutStripShort ? ", cut short"
                                                        : ", picture shorter than its strips"));
                const std::string path = dir.File("damaged.tif");
                WriteTiff(path, tiff);
                damage(path, strip);
                const Rendering whole = ExpectedRendering(path);
                ASSERT_FALSE(whole.rgb.empty());
                ExpectSameAsWholeRendering(path);
                const Rendering published = PublishedRows(path);
                ASSERT_EQ(whole.rgb.size(), published.rgb.size());
                for (size_t i = 0; i < whole.rgb.size(); ++i) {
                    ASSERT_EQ(whole.rgb[i], published.rgb[i])
                        << "row " << i / (3 * whole.width) << " was handed on before it was final";
                }
            }
        }
    }
    EXPECT_TRUE(temp.Leftovers().empty());
}

// Plain LZW files are read a row at a time, the renderer decodes them a
// strip at a time: wherever noise lands in the data, the rows before the
// first one that fails must be the same both ways.
TEST(TiffReaderTest, LzwNoiseAnywhereGivesWhatTheWholeRenderingGives) {
    PrivateTempFolder temp;
    ScopedTempDir dir;
    const TiffCase kinds[] = {
        {"rgb", "", Colour::kRgb, COMPRESSION_LZW, Layout::kStrips, 61, 203},
        {"grey", "", Colour::kGrey, COMPRESSION_LZW, Layout::kStrips, 61, 203},
    };
    std::mt19937 random(2026);
    for (const TiffCase& c : kinds) {
        const std::string clean = dir.File("clean.tif");
        WriteTiff(clean, c);
        const std::vector<uint8_t> bytes = test::ReadFileBytes(clean);
        const std::vector<uint64_t> offsets = StripOffsets(clean);
        ASSERT_GT(offsets.size(), 2u);
        // The strips lie between the first offset and the directory.
        const uint64_t dataEnd = std::min<uint64_t>(bytes.size(), offsets.back() + 64);
        std::uniform_int_distribution<uint64_t> where(offsets.front(), dataEnd - 1);
        std::uniform_int_distribution<int> value(0, 255);
        std::uniform_int_distribution<int> count(1, 4);
        for (int round = 0; round < 150; ++round) {
            std::vector<uint8_t> mutated = bytes;
            for (int n = count(random); n > 0; --n) {
                mutated[where(random)] = static_cast<uint8_t>(value(random));
            }
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const std::string path = dir.File("mutated.tif");
            test::WriteFileBytes(path, mutated);
            ExpectSameAsWholeRendering(path);
            const Rendering whole = ExpectedRendering(path);
            const Rendering published = PublishedRows(path);
            ASSERT_EQ(whole.rgb, published.rgb) << "a row was handed on before it was final";
        }
    }
    EXPECT_TRUE(temp.Leftovers().empty());
}

// Orientations 5 to 8 store the picture turned a quarter. libtiff's renderer
// would only mirror it; the reader turns it upright as EXIF says, whichever
// way it reads the rows, and from the whole rendering after a damaged strip.
TEST(TiffReaderTest, QuarterTurnsComeOutUpright) {
    PrivateTempFolder temp;
    ScopedTempDir dir;
    // clang-format off
    const TiffCase kinds[] = {
        {"rgb-strips", "straight from scanlines", Colour::kRgb, COMPRESSION_LZW, Layout::kStrips, 61, 203},
        {"palette-strips", "rendered in bands", Colour::kPalette, COMPRESSION_LZW, Layout::kStrips, 61, 203},
        {"grey-tiles", "tiles", Colour::kGrey, COMPRESSION_PACKBITS, Layout::kTiles, 61, 203},
        {"jpeg-ycbcr", "JPEG-in-TIFF", Colour::kRgb, COMPRESSION_JPEG, Layout::kStrips, 64, 40, 12},
        {"bilevel-g4", "fax, as scanned documents come", Colour::kBilevel, COMPRESSION_CCITTFAX4, Layout::kStrips, 61, 203},
    };
    // clang-format on
    for (TiffCase c : kinds) {
        for (uint16_t orientation = ORIENTATION_LEFTTOP; orientation <= ORIENTATION_LEFTBOT;
             ++orientation) {
            SCOPED_TRACE(std::string(c.name) + ", orientation " + std::to_string(orientation));
            c.orientation = orientation;
            const std::string path = dir.File("turned.tif");
            WriteTiff(path, c);
            ExpectSameAsWholeRendering(path);
            // After rows were read one way, the rest from the whole rendering.
            if (c.compression == COMPRESSION_LZW) {
                GarbleStrip(path, 9);
                ExpectSameAsWholeRendering(path);
            }
        }
    }
    EXPECT_TRUE(temp.Leftovers().empty());
}

// Where the stored corners land, as the tag's names say: LeftTop means the
// stored first row is the left side and the first column the top.
TEST(TiffReaderTest, QuarterTurnsPutTheStoredCornersWhereTheTagSays) {
    ScopedTempDir dir;
    const TiffCase stored = {"rgb", "", Colour::kRgb, COMPRESSION_NONE, Layout::kStrips, 5, 3};
    struct Corner {
        uint32_t x, y;
    };
    struct Case {
        uint16_t orientation;
        Corner firstPixel;     // stored (0, 0)
        Corner endOfFirstRow;  // stored (4, 0)
    } cases[] = {
        {ORIENTATION_LEFTTOP, {0, 0}, {0, 4}},
        {ORIENTATION_RIGHTTOP, {2, 0}, {2, 4}},
        {ORIENTATION_RIGHTBOT, {2, 4}, {2, 0}},
        {ORIENTATION_LEFTBOT, {0, 4}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        TiffCase turned = stored;
        turned.orientation = c.orientation;
        const std::string path = dir.File("turned.tif");
        WriteTiff(path, turned);
        ImageBuffer image;
        TiffReader reader;
        ASSERT_EQ(1, reader.Open(path.c_str(), &image, nullptr));
        ASSERT_EQ(1, reader.Decode());
        ASSERT_EQ(3, image.Width());
        ASSERT_EQ(5, image.Height());
        for (const auto& [corner, storedX] :
             {std::pair{c.firstPixel, 0u}, std::pair{c.endOfFirstRow, 4u}}) {
            const Rgb want = ExpectedColour(stored, storedX, 0);
            const uint8_t* got = image.Row(static_cast<int32_t>(corner.y)) + 3 * corner.x;
            EXPECT_EQ(want.red, got[0]) << "stored x " << storedX;
            EXPECT_EQ(want.green, got[1]) << "stored x " << storedX;
            EXPECT_EQ(want.blue, got[2]) << "stored x " << storedX;
        }
    }
}

TEST(TiffReaderTest, CorpusPixelsAreThoseOfTheWholeRendering) {
    const std::vector<test::CorpusEntry> entries = test::CorpusManifest("tiff/");
    if (entries.empty()) {
        GTEST_SKIP() << "no picture corpus beside this checkout";
    }
    PrivateTempFolder temp;
    for (const test::CorpusEntry& entry : entries) {
        SCOPED_TRACE(entry.path);
        const std::string path = test::CorpusPath(entry.path);
        // Files the reader refuses before rendering (pieces out of all
        // proportion to the picture) are left to the refusal tests.
        if (!ReaderPixels(path).rgb.empty()) {
            ExpectSameAsWholeRendering(path);
        }
    }
    EXPECT_TRUE(temp.Leftovers().empty());
}

struct RefusalCase {
    const char* name;
    const char* reason;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> ValidTiffBytes(const ScopedTempDir& dir) {
    const std::string path = dir.File("valid.tif");
    WriteTiff(path, kLzwStrips);
    return test::ReadFileBytes(path);
}

std::vector<uint8_t> Prefix(const std::vector<uint8_t>& bytes, size_t count) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(count));
}

GreyHeader Sized(uint32_t width, uint32_t height) {
    GreyHeader h;
    h.width = width;
    h.height = height;
    h.compression = COMPRESSION_LZW;
    return h;
}

TEST(TiffReaderTest, OpenRefusesWhatItCannotRead) {
    PrivateTempFolder temp;
    ScopedTempDir dir;
    const std::vector<uint8_t> valid = ValidTiffBytes(dir);
    const std::vector<uint8_t> strip(16, 0);
    GreyHeader noLength;
    noLength.withLength = false;

    const RefusalCase cases[] = {
        {"empty", "no header at all", {}},
        {"text", "a text file probed by the chain", Text("hello, this is not a picture\n")},
        {"png-signature",
         "another reader's file",
         {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13}},
        {"truncated-header-4", "magic number only", Prefix(valid, 4)},
        {"truncated-header-7", "directory offset cut short", Prefix(valid, 7)},
        {"truncated-directory", "the directory, written last, cut off",
         Prefix(valid, valid.size() - 20)},
        {"ifd-offset-past-end",
         "directory offset beyond the file",
         {'I', 'I', 42, 0, 0, 0x10, 0, 0}},
        {"wrong-version", "byte order mark without 42", {'I', 'I', 43, 0, 8, 0, 0, 0}},
        {"missing-image-length", "a required size tag absent", GreyStripFile(noLength, strip)},
        {"width-0", "no columns", GreyStripFile(Sized(0, 8), strip)},
        {"raster-2^32", "65536 x 16384 x 4 needs 33 bits",
         GreyStripFile(Sized(65536, 16384), strip)},
        {"raster-2^34", "65535 x 65535 x 4", GreyStripFile(Sized(65535, 65535), strip)},
        {"row-2^32", "a single row of 2^30 pixels", GreyStripFile(Sized(1u << 30, 1), strip)},
        {"column-2^30", "a single column of 2^30 pixels", GreyStripFile(Sized(1, 1u << 30), strip)},
        {"width-2^32-1", "the width alone overflows the row",
         GreyStripFile(Sized(0xFFFFFFFFu, 1), strip)},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.reason);
        const std::string path = WriteBytes(dir, std::string(c.name) + ".bin", c.bytes);
        ImageBuffer image;
        TiffReader reader;
        test::ExpectNothingLargeMade(temp, [&] {
            EXPECT_EQ(0, reader.Open(path.c_str(), &image, nullptr));
            EXPECT_EQ(0, reader.Decode()) << "a refused reader is closed";
        });
        EXPECT_EQ(0, image.Width()) << "the image is untouched";
    }

    ImageBuffer image;
    TiffReader reader;
    const std::string validPath = WriteBytes(dir, "valid.bin", valid);
    EXPECT_EQ(0, reader.Open(validPath.c_str(), nullptr, nullptr)) << "no image buffer";
    EXPECT_EQ(0, reader.Open(dir.File("absent.tif").c_str(), &image, nullptr)) << "no file";
    EXPECT_TRUE(temp.Leftovers().empty());
}

// Sizes just inside the 32-bit raster are accepted; only Open runs, the
// raster of such a picture would take 4 GiB.
TEST(TiffReaderTest, OpenAcceptsTheLargestRasterThatFits) {
    ScopedTempDir dir;
    const std::vector<uint8_t> strip(16, 0);
    const GreyHeader sizes[] = {Sized(65535, 16384), Sized((1u << 30) - 1, 1),
                                Sized(1, (1u << 30) - 1)};
    for (const GreyHeader& h : sizes) {
        SCOPED_TRACE(std::to_string(h.width) + " x " + std::to_string(h.height));
        const std::string path = WriteBytes(dir, "big.tif", GreyStripFile(h, strip));
        ImageBuffer image;
        TiffReader reader;
        EXPECT_EQ(1, reader.Open(path.c_str(), &image, nullptr));
        EXPECT_EQ(1, reader.Close());
    }
}

struct DecodeFailureCase {
    const char* name;
    const char* reason;
    std::vector<uint8_t> bytes;
    bool refusedBeforeRaster = false;
};

std::vector<DecodeFailureCase> DecodeFailureCases() {
    GreyHeader pastEnd;
    pastEnd.compression = COMPRESSION_LZW;
    pastEnd.stripOffset = 1000000;
    GreyHeader unknown;
    unknown.compression = 34712;  // JPEG 2000, which this libtiff lacks
    GreyHeader jpeg;
    jpeg.compression = COMPRESSION_JPEG;
    // A raster of 236 MB, but 65535 samples per pixel make each strip of 40
    // rows 172 GB.
    GreyHeader hugeStrips = Sized(65535, 900);
    hugeStrips.samplesPerPixel = 65535;
    hugeStrips.rowsPerStrip = 40;
    // Within libtiff's 4 GiB cap, but each strip of 40 rows still takes
    // 2.7 GB for a raster of 3.7 MB.
    GreyHeader manySamples = Sized(1023, 900);
    manySamples.samplesPerPixel = 65535;
    manySamples.rowsPerStrip = 40;
    std::vector<DecodeFailureCase> cases = {
        {"strip-past-end", "the only strip lies beyond the end of the file",
         GreyStripFile(pastEnd, std::vector<uint8_t>(16, 0))},
        {"compression-unknown", "a scheme libtiff cannot decode",
         GreyStripFile(unknown, std::vector<uint8_t>(64, 0x5A)), true},
        {"jpeg-strip-garbage", "JPEG-in-TIFF whose strip is no JPEG stream",
         GreyStripFile(jpeg, std::vector<uint8_t>(64, 0x5A))},
        {"strip-of-172-gb", "a strip buffer no system should be asked for",
         GreyStripFile(hugeStrips, std::vector<uint8_t>(64, 0)), true},
        {"strip-of-2.7-gb", "65535 samples per pixel, strips out of all proportion",
         GreyStripFile(manySamples, std::vector<uint8_t>(64, 0)), true},
        {"tile-of-1-gb", "an 8 x 8 picture in one 32768 x 32768 tile",
         HandMadeTiff({{TIFFTAG_IMAGEWIDTH, kLong, 8},
                       {TIFFTAG_IMAGELENGTH, kLong, 8},
                       {TIFFTAG_BITSPERSAMPLE, kShort, 8},
                       {TIFFTAG_PHOTOMETRIC, kShort, PHOTOMETRIC_MINISBLACK},
                       {TIFFTAG_TILEWIDTH, kLong, 32768},
                       {TIFFTAG_TILELENGTH, kLong, 32768},
                       {TIFFTAG_TILEOFFSETS, kLong, kDataOffset},
                       {TIFFTAG_TILEBYTECOUNTS, kLong, 64}},
                      std::vector<uint8_t>(64, 0)),
         true},
    };
    return cases;
}

TEST(TiffReaderTest, DecodeFailsOnDataLibtiffCannotRender) {
    PrivateTempFolder temp;
    ScopedTempDir dir;
    for (const DecodeFailureCase& c : DecodeFailureCases()) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.reason);
        const std::string path = WriteBytes(dir, std::string(c.name) + ".tif", c.bytes);
        {
            ImageBuffer image;
            TiffReader reader;
            ASSERT_EQ(1, reader.Open(path.c_str(), &image, nullptr)) << "the header is sound";
            EXPECT_EQ(0, reader.Decode());
            EXPECT_EQ(0, reader.Decode()) << "Decode closed the reader";
        }
        EXPECT_TRUE(temp.Leftovers().empty()) << "the raster's file must be deleted";
        if (c.refusedBeforeRaster) {
            EXPECT_EQ(0, temp.StoresMade()) << "refused before any raster is made";
        }
        temp.StoresMade();
    }
}

// Nothing of libtiff's may reach the console, neither from the probe of a
// foreign file nor from a failing decode: the reader's handle collects its
// messages, and the process-wide handlers stay as the program set them.
TEST(TiffReaderTest, LibtiffStaysSilent) {
    PrivateTempFolder temp;
    ScopedTempDir dir;
    const std::string textPath = WriteBytes(dir, "text.txt", Text("plain words\n"));
    std::vector<std::string> failing;
    for (const DecodeFailureCase& c : DecodeFailureCases()) {
        failing.push_back(WriteBytes(dir, std::string(c.name) + ".tif", c.bytes));
    }
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    {
        ImageBuffer image;
        TiffReader reader;
        reader.Open(textPath.c_str(), &image, nullptr);
        for (const std::string& path : failing) {
            if (reader.Open(path.c_str(), &image, nullptr) == 1) {
                reader.Decode();
            }
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", out);
    EXPECT_EQ("", err);
}

using test::g_progress;
using test::ProgressEvent;
using test::RecordProgress;

TEST(TiffReaderTest, ReportsEveryRowAndTheEnd) {
    PrivateTempFolder temp;
    ScopedTempDir dir;
    const std::string path = dir.File("three.tif");
    WriteTiff(path, {"three", "", Colour::kGrey, COMPRESSION_NONE, Layout::kStrips, 2, 3});
    ImageBuffer image;
    TiffReader reader;
    g_progress.clear();
    ASSERT_EQ(1, reader.Open(path.c_str(), &image, RecordProgress));
    ASSERT_EQ(1, reader.Decode());
    const std::vector<ProgressEvent> decoded = {{kDecoding, 33, 0, 0},
                                                {kDecoding, 66, 1, 0},
                                                {kDecoding, 100, 2, 0},
                                                {kDecoding, 100, 2, 0}};
    EXPECT_EQ(decoded, g_progress);

    const DecodeFailureCase failure = DecodeFailureCases()[0];
    const std::string failPath = WriteBytes(dir, "fail.tif", failure.bytes);
    g_progress.clear();
    ASSERT_EQ(1, reader.Open(failPath.c_str(), &image, RecordProgress));
    ASSERT_EQ(0, reader.Decode());
    const std::vector<ProgressEvent> failed = {{kDecoding, 100, 7, 0}};
    EXPECT_EQ(failed, g_progress) << "a failed decode ends at 100 percent";
}

// An open reader opened again drops the first file; a second picture of the
// same size goes into the same image, which is reused and fully rewritten.
TEST(TiffReaderTest, ReaderAndImageServeSeveralFiles) {
    PrivateTempFolder temp;
    ScopedTempDir dir;
    const TiffCase rgb = kLzwStrips;
    TiffCase grey = kLzwStrips;
    grey.name = "grey";
    grey.colour = Colour::kGrey;
    const std::string rgbPath = dir.File("rgb.tif");
    const std::string greyPath = dir.File("grey.tif");
    WriteTiff(rgbPath, rgb);
    WriteTiff(greyPath, grey);

    ImageBuffer image;
    TiffReader reader;
    ASSERT_EQ(1, reader.Open(rgbPath.c_str(), &image, nullptr));
    ASSERT_EQ(1, reader.Open(greyPath.c_str(), &image, nullptr));
    ASSERT_EQ(1, reader.Decode());
    ExpectPixels(image, grey);
    ASSERT_EQ(1, reader.Open(rgbPath.c_str(), &image, nullptr));
    ASSERT_EQ(1, reader.Decode());
    ExpectPixels(image, rgb);
    image.Reset();
    EXPECT_TRUE(temp.Leftovers().empty());
}

// libtiff's RGBA renderer has no path for these; they are valid TIFF all
// the same, so the reader accepts them and its decode fails.
const std::set<std::string> kValidButNotRenderable = {
    "tiff/libtiff/test_float64_predictor2_be_lzw.tif",  // 64-bit floating-point samples
    "tiff/libtiff/test_float64_predictor2_le_lzw.tif",
    "tiff/pillow/12bit.cropped.tif",  // 12 bits per sample
};

bool MarkedValid(const test::CorpusEntry& entry) {
    return entry.format != "-" && entry.notes.find("corrupt") == std::string::npos;
}

TEST(TiffReaderTest, CorpusFilesConvert) {
    const std::vector<test::CorpusEntry> entries = test::CorpusManifest("tiff/");
    if (entries.empty()) {
        GTEST_SKIP() << "no picture corpus beside this checkout";
    }
    PrivateTempFolder temp;
    for (const test::CorpusEntry& entry : entries) {
        SCOPED_TRACE(entry.path + " (" + entry.notes.substr(0, 80) + ")");
        const std::string path = test::CorpusPath(entry.path);
        int32_t opened = 0;
        int32_t decoded = 0;
        int32_t width = 0;
        int32_t height = 0;
        {
            ImageBuffer image;
            TiffReader reader;
            opened = reader.Open(path.c_str(), &image, nullptr);
            decoded = opened == 1 ? reader.Decode() : 0;
            width = image.Width();
            height = image.Height();
        }
        EXPECT_TRUE(temp.Leftovers().empty());
        if (!MarkedValid(entry)) {
            continue;  // damaged files only have to pass without harm
        }
        if (kValidButNotRenderable.count(entry.path) != 0) {
            EXPECT_EQ(1, opened);
            EXPECT_EQ(0, decoded);
            continue;
        }
        EXPECT_EQ(1, opened);
        EXPECT_EQ(1, decoded);
        // The manifest gives the stored size; a quarter turn swaps it.
        const bool turned = OrientationOf(path) >= ORIENTATION_LEFTTOP;
        EXPECT_EQ(turned ? entry.height : entry.width, width);
        EXPECT_EQ(turned ? entry.width : entry.height, height);
    }
}

}  // namespace
}  // namespace tolvane
