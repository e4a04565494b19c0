// Writes the seed files the fuzz targets start from: a few tiny pictures per
// reader, made by the builders the reader tests use, so that every fuzzer
// begins inside its format instead of having to find the magic bytes first.
//
// Usage: tolvane-fuzz-seeds DIR   (writes DIR/<target>/<name>)

#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "support/heif_fixtures.h"
#include "support/profiles.h"
#include "support/webp_fixtures.h"

// x265 keeps a few of its allocations past its encoder's end; the HEIC
// seeds are written with it, and LeakSanitizer is told so.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer matches each line of this string against a leak's stack, and a match keeps
    // that leak from failing the run.
    return "leak:x265_malloc\n";
}

// Without this, LeakSanitizer lists the suppressions it used at exit, so a clean run would print
// more than the one line of seed count.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

// A seed past this would only slow the fuzzer down; it also stays under the
// 8 KiB inputs the Photo CD target is run with.
constexpr std::uintmax_t kMaxSeedBytes = 8191;

// Records every path it hands out, whether the seed is then written by Write, by a fixture writer
// given the path, or copied by AlsoForConvert, so CheckSizes can check each one after all are
// written.
class SeedFolder {
  public:
    explicit SeedFolder(fs::path root) : m_root(std::move(root)) {}

    // Where the seed goes; its target's folder is made on the way.
    std::string Path(const std::string& target, const std::string& name) {
        // create_directories leaves an existing folder alone and throws on failure, which
        // WriteSeeds reports; the path is recorded before any file exists, so each path handed out
        // must be written before CheckSizes, whose file_size throws for a missing file.
        const fs::path folder = m_root / target;
        fs::create_directories(folder);
        m_written.push_back(folder / name);
        return m_written.back().string();
    }

    void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
        // trunc lets a rerun into the same DIR replace a seed; a failed open or write leaves
        // failbit set, so the single check after flush covers the whole write.
        std::ofstream out(Path(target, name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            throw std::runtime_error("cannot write the seed " + name);
        }
    }

    // The conversion takes any file, so it starts from one seed of each
    // format that its reader decodes.
    void AlsoForConvert(const std::string& target, const std::string& name) {
        // The seed must already be written under its own target; it is copied as
        // convert/<target>-<name>, so jpeg/exif-orientation-6-5x3.jpg becomes
        // convert/jpeg-exif-orientation-6-5x3.jpg, and overwrite_existing lets a rerun replace the
        // copy.
        const fs::path from = m_root / target / name;
        fs::copy_file(from, Path("convert", target + "-" + name),
                      fs::copy_options::overwrite_existing);
    }

    void CheckSizes() const {
        // A seed of exactly 8191 bytes passes and one of 8192 throws, naming the path; the check
        // comes after every seed is written, so the files stay on disk either way.
        for (const fs::path& path : m_written) {
            if (fs::file_size(path) > kMaxSeedBytes) {
                throw std::runtime_error(path.string() + " is too large for a seed");
            }
        }
    }

    // Counts the convert copies too, since Path records them.
    std::size_t Count() const { return m_written.size(); }

  private:
    fs::path m_root;
    std::vector<fs::path> m_written;
};

// Samples below `levels`, in an uneven run so that neighbours differ.
Bytes Ramp(std::size_t count, int levels) {
    // The i / 5 term breaks the even step of 37; with levels 256, i = 1 gives 37 and i = 5 gives
    // 186, and with levels 4, i = 1, 2 and 5 give 1, 2 and 2.
    Bytes samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<uint8_t>((i * 37 + i / 5) % static_cast<std::size_t>(levels));
    }
    return samples;
}

void JpegSeeds(SeedFolder& seeds) {
    WriteJpeg(seeds.Path("jpeg", "colour-16x16.jpg"), MakePattern(16, 16, 3), 90);
    WriteJpeg(seeds.Path("jpeg", "grey-7x5.jpg"), MakePattern(7, 5, 1), 90);
    WriteJpeg(seeds.Path("jpeg", "progressive-colour-9x6.jpg"), MakePattern(9, 6, 3), 80, true);
    WriteJpeg(seeds.Path("jpeg", "exif-orientation-6-5x3.jpg"), MakePattern(5, 3, 3), 85, false,
              ExifOrientationBlock(6));
    WriteJpeg(seeds.Path("jpeg", "exif-big-endian-orientation-8-progressive-grey-4x6.jpg"),
              MakePattern(4, 6, 1), 85, true, ExifOrientationBlock(8, true));
    // Two of these seeds, the EXIF-oriented one and the one with a profile in two segments, also
    // go to the conversion target, each copied only after it is written.
    seeds.AlsoForConvert("jpeg", "exif-orientation-6-5x3.jpg");
    // A profile over two APP2 segments, so that littleCMS reads what the
    // fuzzer makes of it.
    WriteJpeg(seeds.Path("jpeg", "display-p3-in-2-segments-6x4.jpg"), MakePattern(6, 4, 3), 85,
              false, {}, IccSegments(DisplayP3Profile(), 2));
    WriteJpeg(seeds.Path("jpeg", "grey-gamma-1.8-5x4.jpg"), MakePattern(5, 4, 1), 85, false, {},
              IccSegments(GreyGamma18Profile(), 1));
    seeds.AlsoForConvert("jpeg", "display-p3-in-2-segments-6x4.jpg");
}

void PngSeeds(SeedFolder& seeds) {
    PngFixture rgb;
    rgb.width = 4;
    rgb.height = 3;
    rgb.colorType = PNG_COLOR_TYPE_RGB;
    // The sample count is width times height times channels: 4 × 3 × 3 = 36 bytes for RGB.
    rgb.samples = Ramp(4 * 3 * 3, 256);
    rgb.gamma = 0.45455;
    WritePng(seeds.Path("png", "rgb-4x3.png"), rgb);
    // A copy of the RGB fixture, with the same size, samples and gamma, plus an ICC profile.
    PngFixture swapped = rgb;
    swapped.iccProfile = SwappedPrimariesProfile();
    WritePng(seeds.Path("png", "iccp-swapped-primaries-4x3.png"), swapped);

    PngFixture palette;
    palette.width = 5;
    palette.height = 3;
    palette.colorType = PNG_COLOR_TYPE_PALETTE;
    palette.bitDepth = 4;
    // One byte per pixel, 5 × 3 = 15, kept below 16 so every index falls inside the sixteen
    // palette entries.
    palette.samples = Ramp(5 * 3, 16);
    for (int i = 0; i < 16; ++i) {
        // Entry i is (16i, 255 - 9i, 5i), so entry 0 is (0, 255, 0) and entry 15 is (240, 120,
        // 75), all inside a byte.
        palette.palette.push_back({static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 9),
                                   static_cast<uint8_t>(i * 5)});
    }
    // Three alpha values for the first three palette indices; the other thirteen entries get none.
    palette.transparency = {0, 128, 255};
    WritePng(seeds.Path("png", "palette-4-bit-trns-5x3.png"), palette);

    PngFixture grey16;
    grey16.width = 3;
    grey16.height = 2;
    grey16.colorType = PNG_COLOR_TYPE_GRAY;
    grey16.bitDepth = 16;
    // Two bytes per sample at 16 bits: 3 × 2 × 2 = 12.
    grey16.samples = Ramp(3 * 2 * 2, 256);
    grey16.srgb = true;
    WritePng(seeds.Path("png", "grey-16-bit-3x2.png"), grey16);

    PngFixture grey2;
    grey2.width = 6;
    grey2.height = 4;
    grey2.colorType = PNG_COLOR_TYPE_GRAY;
    grey2.bitDepth = 2;
    grey2.samples = Ramp(6 * 4, 4);
    // Grey level 2 is marked as the transparent key, and Ramp with four levels produces it, for
    // example at i = 2.
    grey2.transparency = {2};
    WritePng(seeds.Path("png", "grey-2-bit-key-6x4.png"), grey2);

    PngFixture rgba;
    rgba.width = 9;
    rgba.height = 9;
    rgba.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    rgba.interlaced = true;
    rgba.samples = Ramp(9 * 9 * 4, 256);
    WritePng(seeds.Path("png", "rgba-interlaced-9x9.png"), rgba);
    seeds.AlsoForConvert("png", "palette-4-bit-trns-5x3.png");
}

// A bitmap of `f`'s header with rows of value(x, y) at its depth, and a
// palette of `entries` for palette depths.
Bytes BmpOfDepth(BmpFixture f, int entries, const std::function<uint32_t(int, int)>& value) {
    // f is taken by value, so the caller's fixture stays as written while its palette and rows are
    // filled in here.
    f.palette = BmpPalette(entries);
    // A negative height stands for a top-down picture; its row count is the magnitude, so a height
    // of -4 gives 4 rows.
    const int rows = f.height < 0 ? -f.height : f.height;
    // The top-down flag passed on is true only for a negative height with a header other than 12
    // bytes, so the 12-byte header always gets its rows in the other order.
    f.pixelData = BmpRows(f.width, rows, f.bitsPerPixel, f.height < 0 && f.headerSize != 12, value);
    return MakeBmp(f);
}

Bytes BmpRunLength(BmpFixture f, int entries, const Bytes& data) {
    f.palette = BmpPalette(entries);
    // The data goes in as given, with no checking, so each caller passes an already compressed
    // stream.
    f.pixelData = data;
    return MakeBmp(f);
}

void BmpSeeds(SeedFolder& seeds) {
    // MakeBmp({}) writes the fixture's default header as it stands.
    seeds.Write("bmp", "info-bottom-up-3x2.bmp", MakeBmp({}));
    seeds.Write("bmp", "info-top-down-5x4.bmp", MakeBmp({.width = 5, .height = -4}));
    seeds.Write("bmp", "os2-core-4x3.bmp", MakeBmp({.headerSize = 12, .width = 4, .height = 3}));
    seeds.Write("bmp", "v5-header-3x2.bmp", MakeBmp({.headerSize = 124, .width = 3, .height = 2}));
    seeds.Write("bmp", "bitfields-2x3.bmp",
                MakeBmp({.width = 2, .height = 3, .compression = 3, .gapBytes = 12}));

    // Every palette depth and header version.
    const auto index = [](int x, int y) { return static_cast<uint32_t>(x + 3 * y); };
    // bits(d) keeps index x + 3y below 2^d: bits(1) at (2, 1) gives 5 % 2 = 1, and bits(4) at (4,
    // 3) gives 13.
    const auto bits = [&](int depth) {
        return [=](int x, int y) { return index(x, y) % (1u << depth); };
    };
    // At 1 and 2 bits, widths of 11 and 7 give rows of 11 and 14 bits, neither a whole number of
    // bytes.
    seeds.Write("bmp", "pal1-11x3.bmp",
                BmpOfDepth({.width = 11, .height = 3, .bitsPerPixel = 1}, 2, bits(1)));
    seeds.Write("bmp", "pal2-7x3.bmp",
                BmpOfDepth({.width = 7, .height = 3, .bitsPerPixel = 2}, 4, bits(2)));
    seeds.Write("bmp", "pal4-top-down-5x4.bmp",
                BmpOfDepth({.width = 5, .height = -4, .bitsPerPixel = 4}, 16, bits(4)));
    // Only three palette entries while bits(4) yields values up to 15: (4, 1) already gives 7.
    seeds.Write(
        "bmp", "pal4-count-3-5x2.bmp",
        BmpOfDepth({.width = 5, .height = 2, .bitsPerPixel = 4, .coloursUsed = 3}, 3, bits(4)));
    seeds.Write("bmp", "pal8-6x3.bmp",
                BmpOfDepth({.width = 6, .height = 3, .bitsPerPixel = 8}, 256, bits(8)));
    seeds.Write(
        "bmp", "pal8-os2-core-5x3.bmp",
        BmpOfDepth({.headerSize = 12, .width = 5, .height = 3, .bitsPerPixel = 8}, 256, bits(8)));
    // Eight bits a pixel with a sixteen-entry palette; bits(4) keeps every index below 16, inside
    // the palette.
    seeds.Write(
        "bmp", "pal8-os2-v2-16-byte-5x3.bmp",
        BmpOfDepth({.headerSize = 16, .width = 5, .height = 3, .bitsPerPixel = 8}, 16, bits(4)));
    seeds.Write(
        "bmp", "pal8-os2-v2-64-byte-5x3.bmp",
        BmpOfDepth({.headerSize = 64, .width = 5, .height = 3, .bitsPerPixel = 8}, 16, bits(4)));
    seeds.Write(
        "bmp", "pal8-v5-top-down-5x3.bmp",
        BmpOfDepth({.headerSize = 124, .width = 5, .height = -3, .bitsPerPixel = 8}, 16, bits(4)));

    // Run-length data with every code: runs, absolute runs (padded), ends of
    // line, a delta and the end of the picture.
    seeds.Write("bmp", "rle8-6x4.bmp",
                BmpRunLength({.width = 6, .height = 4, .bitsPerPixel = 8, .compression = 1}, 16,
                             {3, 1, 0, 3, 2, 3, 4, 0, 0, 0, 6, 5, 0, 0, 0, 2, 2, 1, 2, 7, 0, 1}));
    seeds.Write("bmp", "rle4-7x3.bmp",
                BmpRunLength({.width = 7, .height = 3, .bitsPerPixel = 4, .compression = 2}, 16,
                             {3, 0x12, 0, 3, 0x45, 0x60, 0, 0, 0, 2, 1, 1, 4, 0x89, 0, 1}));
    seeds.Write("bmp", "rle8-plain-runs-9x5.bmp",
                BmpRunLength({.width = 9, .height = 5, .bitsPerPixel = 8, .compression = 1}, 16,
                             BmpRle8(9, 5, [](int x, int y) { return (x / 3 + y) % 16u; })));

    // 16 and 32 bits, with and without masks, with alpha.
    const auto word = [](int x, int y) { return 0x9E3779B9u * static_cast<uint32_t>(x + 7 * y); };
    seeds.Write("bmp", "rgb16-5-5-5-4x3.bmp",
                BmpOfDepth({.width = 4, .height = 3, .bitsPerPixel = 16}, 0, word));
    seeds.Write("bmp", "rgb16-5-6-5-4x3.bmp",
                BmpOfDepth({.width = 4,
                            .height = 3,
                            .bitsPerPixel = 16,
                            .compression = 3,
                            .masks = {0xF800, 0x07E0, 0x001F}},
                           0, word));
    seeds.Write("bmp", "argb16-4-4-4-4-v5-4x3.bmp",
                BmpOfDepth({.headerSize = 124,
                            .width = 4,
                            .height = 3,
                            .bitsPerPixel = 16,
                            .compression = 3,
                            .masks = {0x0F00, 0x00F0, 0x000F, 0xF000}},
                           0, word));
    seeds.Write("bmp", "rgb32-top-down-4x3.bmp",
                BmpOfDepth({.width = 4, .height = -3, .bitsPerPixel = 32}, 0, word));
    seeds.Write("bmp", "rgb32-10-10-10-4x3.bmp",
                BmpOfDepth({.width = 4,
                            .height = 3,
                            .bitsPerPixel = 32,
                            .compression = 3,
                            .masks = {0x3FF00000, 0x000FFC00, 0x000003FF}},
                           0, word));
    seeds.Write("bmp", "argb32-v5-4x3.bmp",
                BmpOfDepth({.headerSize = 124,
                            .width = 4,
                            .height = 3,
                            .bitsPerPixel = 32,
                            .compression = 3,
                            .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
                           0, word));
    seeds.Write("bmp", "argb32-alpha-bitfields-4x3.bmp",
                BmpOfDepth({.width = 4,
                            .height = 3,
                            .bitsPerPixel = 32,
                            .compression = 6,
                            .masks = {0xFF000000, 0xFF0000, 0xFF00, 0xFF}},
                           0, word));
    // Four of the BMP seeds, across the header kinds, depths and run-length data, are also given
    // to the conversion.
    seeds.AlsoForConvert("bmp", "info-bottom-up-3x2.bmp");
    seeds.AlsoForConvert("bmp", "pal4-top-down-5x4.bmp");
    seeds.AlsoForConvert("bmp", "rle8-6x4.bmp");
    seeds.AlsoForConvert("bmp", "argb32-v5-4x3.bmp");
}

void TiffSeeds(SeedFolder& seeds) {
    const TiffCase cases[] = {
        {"rgb-strips-lzw-8x6", "", Colour::kRgb, COMPRESSION_LZW, Layout::kStrips, 8, 6, 0, 0,
         PREDICTOR_HORIZONTAL},
        {"grey-tiles-packbits-16x16", "", Colour::kGrey, COMPRESSION_PACKBITS, Layout::kTiles, 16,
         16},
        {"rgb-planar-strips-deflate-5x4", "", Colour::kRgb, COMPRESSION_ADOBE_DEFLATE,
         Layout::kPlanarStrips, 5, 4},
        {"rgb16-strips-none-3x2", "", Colour::kRgb16, COMPRESSION_NONE, Layout::kStrips, 3, 2},
        {"bilevel-strips-g4-12x5", "", Colour::kBilevel, COMPRESSION_CCITTFAX4, Layout::kStrips, 12,
         5},
        {"palette-strips-lzw-5x4", "", Colour::kPalette, COMPRESSION_LZW, Layout::kStrips, 5, 4},
        {"cmyk-planar-strips-none-4x3", "", Colour::kCmyk, COMPRESSION_NONE, Layout::kPlanarStrips,
         4, 3},
        {"rgba-strips-deflate-6x4", "", Colour::kRgbAlpha, COMPRESSION_ADOBE_DEFLATE,
         Layout::kStrips, 6, 4},
        {"jpeg-ycbcr-strips-16x16", "", Colour::kRgb, COMPRESSION_JPEG, Layout::kStrips, 16, 16,
         12},
        {"two-pages-lzw-4x3", "", Colour::kRgb, COMPRESSION_LZW, Layout::kStrips, 4, 3, 0, 1},
        // Horizontal differencing over several strips of 16 rows, for strips
        // that break half-way: grey and RGB straight from the strips, a
        // palette through the renderer.
        {"grey-strips-deflate-predictor-9x40", "", Colour::kGrey, COMPRESSION_ADOBE_DEFLATE,
         Layout::kStrips, 9, 40, 0, 0, PREDICTOR_HORIZONTAL},
        {"grey-strips-lzw-predictor-9x40", "", Colour::kGrey, COMPRESSION_LZW, Layout::kStrips, 9,
         40, 0, 0, PREDICTOR_HORIZONTAL},
        {"rgb-strips-deflate-predictor-7x36", "", Colour::kRgb, COMPRESSION_ADOBE_DEFLATE,
         Layout::kStrips, 7, 36, 0, 0, PREDICTOR_HORIZONTAL},
        {"rgb-strips-lzw-predictor-7x36", "", Colour::kRgb, COMPRESSION_LZW, Layout::kStrips, 7, 36,
         0, 0, PREDICTOR_HORIZONTAL},
        {"palette-strips-deflate-predictor-6x34", "", Colour::kPalette, COMPRESSION_ADOBE_DEFLATE,
         Layout::kStrips, 6, 34, 0, 0, PREDICTOR_HORIZONTAL},
    };
    // Each case becomes name.tif; the entry named rgb-strips-lzw-8x6 must keep that name, because
    // AlsoForConvert below copies it by name.
    for (const TiffCase& c : cases) {
        WriteTiff(seeds.Path("tiff", std::string(c.name) + ".tif"), c);
    }
    seeds.AlsoForConvert("tiff", "rgb-strips-lzw-8x6.tif");
}

void PcxSeeds(SeedFolder& seeds) {
    // The first header is the default; in the others xMin to xMax and yMin to yMax are inclusive,
    // so xMin 1 and xMax 2 make the 2-pixel width of the window seed.
    seeds.Write("pcx", "palette-4x2.pcx",
                WithPalette(EncodedFile({}, {{0, 0, 0, 0xC1}, {7, 200, 200, 3}})));
    seeds.Write(
        "pcx", "palette-odd-width-5x3.pcx",
        WithPalette(EncodedFile({.xMax = 4, .yMax = 2, .bytesPerLine = 6},
                                {{1, 2, 3, 4, 5, 0}, {9, 9, 9, 9, 9, 0}, {0xFF, 6, 7, 8, 0, 0}})));
    seeds.Write(
        "pcx", "palette-window-from-1-1-2x3.pcx",
        WithPalette(EncodedFile({.xMin = 1, .yMin = 1, .xMax = 2, .yMax = 3, .bytesPerLine = 2},
                                {{1, 2}, {3, 4}, {5, 6}})));
    // Three planes of 4 bytes each make every row array 12 bytes long, with width 3 from xMax 2.
    seeds.Write("pcx", "true-colour-3x2.pcx",
                EncodedFile({.xMax = 2, .yMax = 1, .planes = 3, .bytesPerLine = 4},
                            {{10, 11, 12, 0, 20, 21, 22, 0, 30, 31, 32, 0},
                             {40, 40, 40, 0, 0xC8, 0xC9, 0xCA, 0, 1, 1, 1, 0}}));
    // Eight one-bit planes of one byte each give 8-byte rows.
    seeds.Write("pcx", "one-bit-eight-planes-3x2.pcx",
                WithPalette(EncodedFile(
                    {.bitsPerPlane = 1, .xMax = 2, .yMax = 1, .planes = 8, .bytesPerLine = 1},
                    {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 8, 7, 6, 5, 4, 3, 2}})));
    seeds.AlsoForConvert("pcx", "palette-odd-width-5x3.pcx");
}

// The Photo CD target reads its first byte as the resolution and the pack's
// length (fuzz/photocd_input.h), so a seed is that byte and the pack's first
// two blocks, the second holding the signature. The images themselves start
// at 8 KiB, past any input the target is run with. Too short for a pack on
// its own, these seeds are not given to the conversion.
void PhotoCdSeeds(SeedFolder& seeds) {
    constexpr std::size_t kThroughSignatureBlock = 4096;
    // Each seed is the resolution byte and the pack's first 4096 bytes, 4097 bytes in all, well
    // under the 8191-byte limit.
    const Bytes pack = MakePack();
    const char* names[] = {"base-16.pcd", "base-4.pcd", "base.pcd"};
    // names is indexed by the resolution byte, so its order must match the values 0, 1 and 2.
    for (uint8_t resolution = 0; resolution < 3; ++resolution) {
        Bytes seed = {resolution};
        seed.insert(seed.end(), pack.begin(), pack.begin() + kThroughSignatureBlock);
        seeds.Write("photocd", names[resolution], seed);
    }
}

// Written by libheif with x265 and aom: each of the paths through the
// reader (depths, alpha, the transformations, both kinds of colour box).
void HeifSeeds(SeedFolder& seeds) {
    const struct {
        const char* name;
        HeifFixture fixture;
    } cases[] = {
        {"heic-8-bit-16x12.heic", {.width = 16, .height = 12}},
        {"heic-10-bit-alpha-12x8.heic", {.width = 12, .height = 8, .bits = 10, .alpha = true}},
        {"heic-rotated-mirrored-odd-9x7.heic", {.width = 9, .height = 7, .orientation = 5}},
        {"heic-icc-display-p3-8x8.heic",
         {.width = 8, .height = 8, .iccProfile = DisplayP3Profile()}},
        {"heic-grid-odd-7x5.heic", {.width = 7, .height = 5, .cropWithGrid = true}},
        {"avif-8-bit-alpha-16x12.avif",
         {.codec = HeifCodec::kAv1, .width = 16, .height = 12, .alpha = true}},
        {"avif-12-bit-rotated-12x8.avif",
         {.codec = HeifCodec::kAv1, .width = 12, .height = 8, .bits = 12, .orientation = 6}},
        {"avif-nclx-display-p3-8x8.avif",
         {.codec = HeifCodec::kAv1, .width = 8, .height = 8, .nclxPrimaries = kNclxDisplayP3}},
    };
    // Fields a case leaves out keep HeifFixture's defaults, and every run of the tool encodes each
    // seed anew.
    for (const auto& c : cases) {
        seeds.Write("heif", c.name, HeifBytes(c.fixture));
    }
    // One HEIC seed and one AVIF seed go to the conversion, the HEIC with a rotation and mirroring
    // on an odd size and the AVIF with alpha.
    seeds.AlsoForConvert("heif", "heic-rotated-mirrored-odd-9x7.heic");
    seeds.AlsoForConvert("heif", "avif-8-bit-alpha-16x12.avif");
}

void WebpSeeds(SeedFolder& seeds) {
    const struct {
        const char* name;
        WebpFixture fixture;
    } cases[] = {
        {"lossy-16x12.webp", {.width = 16, .height = 12}},
        {"lossy-alpha-12x8.webp", {.width = 12, .height = 8, .alpha = true}},
        {"lossless-alpha-12x8.webp",
         {.kind = WebpKind::kLossless, .width = 12, .height = 8, .alpha = true}},
        {"lossy-iccp-8x8.webp", {.width = 8, .height = 8, .iccProfile = DisplayP3Profile()}},
        {"animated-3-frames-12x8.webp", {.kind = WebpKind::kAnimated, .width = 12, .height = 8}},
        {"animated-first-frame-offset-12x8.webp",
         {.kind = WebpKind::kAnimated,
          .width = 12,
          .height = 8,
          .frames = 2,
          .firstLeft = 4,
          .firstTop = 2}},
    };
    // As with HEIF, fields a case leaves out keep WebpFixture's defaults.
    for (const auto& c : cases) {
        seeds.Write("webp", c.name, WebpBytes(c.fixture));
    }
    // The conversion gets one still picture with alpha and one animation.
    seeds.AlsoForConvert("webp", "lossy-alpha-12x8.webp");
    seeds.AlsoForConvert("webp", "animated-3-frames-12x8.webp");
}

int WriteSeeds(const char* root) {
    // The groups run in this order and CheckSizes runs last, so it sees every seed, the convert
    // copies included.
    try {
        SeedFolder seeds(root);
        JpegSeeds(seeds);
        PngSeeds(seeds);
        BmpSeeds(seeds);
        TiffSeeds(seeds);
        PcxSeeds(seeds);
        PhotoCdSeeds(seeds);
        HeifSeeds(seeds);
        WebpSeeds(seeds);
        seeds.CheckSizes();
        std::printf("tolvane-fuzz-seeds: %zu seeds in %s\n", seeds.Count(), root);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvane-fuzz-seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace tolvane::test

int main(int argc, char** argv) {
    // Exactly one argument, the root folder; otherwise the usage goes to stderr and the status is
    // 2, apart from the 1 of a failed write.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    return tolvane::test::WriteSeeds(argv[1]);
}
