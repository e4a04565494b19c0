#include "support/source_kinds.h"

#include <tiffio.h>

#include <ostream>
#include <vector>

#include "support/fixtures.h"
#include "support/heif_fixtures.h"
#include "support/profiles.h"
#include "support/test_support.h"
#include "support/webp_fixtures.h"

namespace tolvane::test {
namespace {

void WriteJpegSource(const std::string& path, int width, int height) {
    WriteJpeg(path, MakePattern(width, height, 3), 90);
}

void WriteProgressiveJpeg(const std::string& path, int width, int height) {
    WriteJpeg(path, MakePattern(width, height, 3), 90, true);
}

void WriteGreyJpeg(const std::string& path, int width, int height) {
    WriteJpeg(path, MakePattern(width, height, 1), 90);
}

// Stored turned a quarter: the reader turns it upright after decoding.
void WriteTurnedJpeg(const std::string& path, int width, int height) {
    WriteJpeg(path, MakePattern(height, width, 3), 90, false, ExifOrientationBlock(6));
}

// A phone's photo in Display P3, its profile over three APP2 segments: every
// row goes through the colour transform.
void WriteDisplayP3Jpeg(const std::string& path, int width, int height) {
    WriteJpeg(path, MakePattern(width, height, 3), 90, false, {},
              IccSegments(DisplayP3Profile(), 3));
}

// The pattern with an alpha sample of `alpha(i)` after pixel i's colour.
PngFixture RgbaPattern(int width, int height, uint8_t (*alpha)(size_t pixel)) {
    PngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.colorType = 6;
    const Picture rgb = MakePattern(width, height, 3);
    for (size_t i = 0; i < rgb.samples.size(); i += 3) {
        fixture.samples.insert(fixture.samples.end(), {rgb.samples[i], rgb.samples[i + 1],
                                                       rgb.samples[i + 2], alpha(i / 3)});
    }
    return fixture;
}

// RGBA: a 32-bit store, converted to 24 bits for the JPEG.
void WritePngSource(const std::string& path, int width, int height) {
    WritePng(path, RgbaPattern(width, height, [](size_t) { return uint8_t{200}; }));
}

// Alpha carried through the colour transform.
void WriteTaggedPng(const std::string& path, int width, int height) {
    PngFixture fixture =
        RgbaPattern(width, height, [](size_t pixel) { return static_cast<uint8_t>(pixel * 3); });
    fixture.iccProfile = SwappedPrimariesProfile();
    WritePng(path, fixture);
}

void WriteInterlacedPng(const std::string& path, int width, int height) {
    PngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.colorType = 2;
    fixture.interlaced = true;
    fixture.samples = MakePattern(width, height, 3).samples;
    WritePng(path, fixture);
}

void WritePalettePng(const std::string& path, int width, int height) {
    PngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.colorType = 3;
    for (int i = 0; i < 256; ++i) {
        fixture.palette.push_back(
            {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            fixture.samples.push_back(static_cast<uint8_t>(x * 3 + y * 5));
        }
    }
    WritePng(path, fixture);
}

void WriteBmpSource(const std::string& path, int width, int height) {
    WriteFileBytes(path, MakeBmp({.width = width, .height = height}));
}

void WriteTopDownBmp(const std::string& path, int width, int height) {
    WriteFileBytes(path, MakeBmp({.width = width, .height = -height}));
}

// 1-bit indices into a two-colour palette, expanded to 8 bits a row at a
// time, bottom row first.
void WriteOneBitBmp(const std::string& path, int width, int height) {
    BmpFixture fixture{.width = width, .height = height, .bitsPerPixel = 1};
    fixture.palette = {{250, 240, 10}, {20, 30, 160}};
    fixture.pixelData =
        BmpRows(width, height, 1, false, [](int x, int y) { return ((x / 3) ^ (y / 2)) & 1u; });
    WriteFileBytes(path, MakeBmp(fixture));
}

// 32 bits with an alpha mask, top row first: alpha kept, then dropped.
void WriteAlphaBmp(const std::string& path, int width, int height) {
    BmpFixture fixture{
        .headerSize = 124, .width = width, .height = -height, .bitsPerPixel = 32, .compression = 3};
    fixture.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    fixture.pixelData = BmpRows(width, height, 32, true, [](int x, int y) {
        return (static_cast<uint32_t>(x * 2) << 24) | (uint32_t{PatternRed(x, y)} << 16) |
               (uint32_t{PatternGreen(x, y)} << 8) | PatternBlue(x, y);
    });
    WriteFileBytes(path, MakeBmp(fixture));
}

// Run-length rows land in any order, so the picture is handed on whole.
void WriteRle8Bmp(const std::string& path, int width, int height) {
    BmpFixture fixture{.width = width, .height = height, .bitsPerPixel = 8, .compression = 1};
    fixture.palette = BmpPalette(256);
    fixture.pixelData = BmpRle8(
        width, height, [](int x, int y) { return static_cast<uint32_t>(x / 5 + y) & 0xFFu; });
    WriteFileBytes(path, MakeBmp(fixture));
}

void WriteTiffAs(const std::string& path, int width, int height, Colour colour,
                 uint16_t compression, Layout layout) {
    WriteTiff(path, {"source", "", colour, compression, layout, static_cast<uint32_t>(width),
                     static_cast<uint32_t>(height)});
}

// Plain 8-bit RGB strips: decoded straight from the scanlines.
void WriteTiffSource(const std::string& path, int width, int height) {
    WriteTiffAs(path, width, height, Colour::kRgb, COMPRESSION_LZW, Layout::kStrips);
}

// Tiles and a colour map go through libtiff's renderer, band by band.
void WriteTiledTiff(const std::string& path, int width, int height) {
    WriteTiffAs(path, width, height, Colour::kRgb, COMPRESSION_NONE, Layout::kTiles);
}

void WritePaletteTiff(const std::string& path, int width, int height) {
    WriteTiffAs(path, width, height, Colour::kPalette, COMPRESSION_PACKBITS, Layout::kStrips);
}

// Grey levels in colour form through a grey profile.
void WriteTaggedGreyTiff(const std::string& path, int width, int height) {
    TiffCase c = {"source",
                  "",
                  Colour::kGrey,
                  COMPRESSION_LZW,
                  Layout::kStrips,
                  static_cast<uint32_t>(width),
                  static_cast<uint32_t>(height)};
    c.iccProfile = GreyGamma18Profile();
    WriteTiff(path, c);
}

// Stored turned a quarter: the reader turns it upright after decoding.
void WriteTurnedTiff(const std::string& path, int width, int height) {
    TiffCase c = {"source",
                  "",
                  Colour::kRgb,
                  COMPRESSION_LZW,
                  Layout::kStrips,
                  static_cast<uint32_t>(height),
                  static_cast<uint32_t>(width)};
    c.orientation = ORIENTATION_RIGHTTOP;
    WriteTiff(path, c);
}

Bytes PcxFile(int width, int height, uint8_t planes) {
    const uint16_t bytesPerLine = static_cast<uint16_t>((width + 1) & ~1);
    std::vector<Bytes> lines;
    for (int y = 0; y < height; ++y) {
        Bytes line(static_cast<size_t>(bytesPerLine) * planes);
        for (size_t x = 0; x < line.size(); ++x) {
            line[x] = static_cast<uint8_t>(x * 7 + static_cast<size_t>(y) * 3);
        }
        lines.push_back(line);
    }
    return EncodedFile({.xMax = static_cast<uint16_t>(width - 1),
                        .yMax = static_cast<uint16_t>(height - 1),
                        .planes = planes,
                        .bytesPerLine = bytesPerLine},
                       lines);
}

// Palette indices: an 8-bit store, converted to 24 bits for the JPEG.
void WritePcxSource(const std::string& path, int width, int height) {
    WriteFileBytes(path, WithPalette(PcxFile(width, height, 1)));
}

void WriteTrueColourPcx(const std::string& path, int width, int height) {
    WriteFileBytes(path, PcxFile(width, height, 3));
}

// A pack has one size whatever is asked: the 768 x 512 base image is read.
void WritePhotoCdSource(const std::string& path, int, int) {
    Bytes pack = MakePack();
    FillImage(
        pack, 2, [](int x, int y) { return static_cast<uint8_t>(x + y); },
        [](int k, int p) { return static_cast<uint8_t>(120 + (k + p) % 60); },
        [](int k, int p) { return static_cast<uint8_t>(110 + (k * p) % 50); });
    WriteFileBytes(path, pack);
}

// A phone's photo: HEVC, 8 bits, the size cropped from the coded one.
void WriteHeicSource(const std::string& path, int width, int height) {
    WriteHeif(path, {.width = width, .height = height});
}

// Deep samples rounded, alpha carried, turned upright by libheif.
void WriteDeepHeicWithAlpha(const std::string& path, int width, int height) {
    WriteHeif(path,
              {.width = height, .height = width, .bits = 10, .alpha = true, .orientation = 6});
}

// AV1 in Display P3 by its nclx description: every row goes through the
// colour transform.
void WriteDisplayP3Avif(const std::string& path, int width, int height) {
    WriteHeif(path, {.codec = HeifCodec::kAv1,
                     .width = width,
                     .height = height,
                     .nclxPrimaries = kNclxDisplayP3});
}

// Grainy, so that the file is several of the pieces the reader decodes at
// once, and rows are handed on between them.
void WriteWebpSource(const std::string& path, int width, int height) {
    WriteWebp(path, {.width = width, .height = height, .quality = 95, .grainy = true});
}

// Alpha in its own chunk, a profile in another.
void WriteTaggedWebpWithAlpha(const std::string& path, int width, int height) {
    WriteWebp(path, {.width = width,
                     .height = height,
                     .alpha = true,
                     .iccProfile = SwappedPrimariesProfile(),
                     .quality = 95,
                     .grainy = true});
}

void WriteLosslessWebp(const std::string& path, int width, int height) {
    WriteWebp(path, {.kind = WebpKind::kLossless, .width = width, .height = height});
}

void WriteAnimatedWebp(const std::string& path, int width, int height) {
    WriteWebp(path, {.kind = WebpKind::kAnimated, .width = width, .height = height});
}

}  // namespace

void PrintTo(const SourceKind& kind, std::ostream* out) {
    *out << kind.name;
}

const SourceKind kSourceKinds[8] = {
    {"jpeg", WriteJpegSource, true}, {"png", WritePngSource, true},
    {"bmp", WriteBmpSource, true},   {"tiff", WriteTiffSource, true},
    {"pcx", WritePcxSource, true},   {"photocd", WritePhotoCdSource, false},
    {"heic", WriteHeicSource, true}, {"webp", WriteWebpSource, true},
};

const SourceKind kEverySourceKind[29] = {
    {"jpeg", WriteJpegSource, true},
    {"jpeg_progressive", WriteProgressiveJpeg, true},
    {"jpeg_grey", WriteGreyJpeg, true},
    {"jpeg_turned", WriteTurnedJpeg, true, false},
    {"jpeg_display_p3", WriteDisplayP3Jpeg, true},
    {"png_rgba", WritePngSource, true},
    {"png_rgba_tagged", WriteTaggedPng, true},
    {"png_interlaced", WriteInterlacedPng, true},
    {"png_palette", WritePalettePng, true},
    {"bmp_bottom_up", WriteBmpSource, true},
    {"bmp_top_down", WriteTopDownBmp, true},
    {"bmp_one_bit", WriteOneBitBmp, true},
    {"bmp_alpha_top_down", WriteAlphaBmp, true},
    {"bmp_rle8", WriteRle8Bmp, true, false},
    {"tiff_strips", WriteTiffSource, true},
    {"tiff_tiles", WriteTiledTiff, true},
    {"tiff_palette", WritePaletteTiff, true},
    {"tiff_grey_tagged", WriteTaggedGreyTiff, true},
    {"tiff_turned", WriteTurnedTiff, true, false},
    {"pcx_palette", WritePcxSource, true},
    {"pcx_true_colour", WriteTrueColourPcx, true},
    {"photocd", WritePhotoCdSource, false},
    {"heic", WriteHeicSource, true},
    {"heic_10_bit_alpha_turned", WriteDeepHeicWithAlpha, true},
    {"avif_display_p3", WriteDisplayP3Avif, true},
    {"webp_lossy", WriteWebpSource, true},
    {"webp_alpha_tagged", WriteTaggedWebpWithAlpha, true},
    // libwebp says how far a lossless picture is only when it is whole.
    {"webp_lossless", WriteLosslessWebp, true, false},
    {"webp_animated", WriteAnimatedWebp, true},
};

}  // namespace tolvane::test
