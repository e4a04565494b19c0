#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tolvane::test {

// A decoded picture as the tests compare it: rows top down, interleaved
// samples (1 grey or 3 red, green, blue), no padding.
struct Picture {
    int width = 0;
    int height = 0;
    int components = 0;
    std::vector<uint8_t> samples;

    const uint8_t* At(int x, int y) const {
        return samples.data() + (static_cast<size_t>(y) * width + x) * components;
    }
};

// A smooth, photograph-like test pattern with distinct corners, so that a
// mirrored or rotated copy is easy to tell apart.
Picture MakePattern(int width, int height, int components);

// Writes a baseline JPEG of the picture (1 or 3 components) with libjpeg.
// `app1` holds raw APP1 payload bytes (an EXIF block) when not empty; each
// of `app2` is written as one APP2 segment, in order, after it.
void WriteJpeg(const std::string& path, const Picture& picture, int quality = 95,
               bool progressive = false, const std::vector<uint8_t>& app1 = {},
               const std::vector<std::vector<uint8_t>>& app2 = {});

// Decodes a JPEG with libjpeg into grey or RGB. Throws on a file that is not
// a readable JPEG.
// `toTheEnd` false stops after the last row, as the engine's reader does,
// without reading on to the end marker.
Picture ReadJpeg(const std::string& path, bool toTheEnd = true);

// Facts of a JPEG file's header, read without decoding.
struct JpegInfo {
    int width = 0;
    int height = 0;
    int components = 0;
    bool progressive = false;
    bool hasExif = false;
    uint16_t luminanceQuant[64] = {};
};
JpegInfo ReadJpegInfo(const std::string& path);

// An EXIF APP1 payload holding just an orientation tag (1..8), little- or
// big-endian TIFF header.
std::vector<uint8_t> ExifOrientationBlock(int orientation, bool bigEndian = false);

// What to write into a PNG fixture. `rows` holds the raw samples as PNG
// stores them before packing: one byte per sample for depths 1 to 8 (the
// writer packs them), two big-endian bytes per sample for depth 16.
struct PngFixture {
    int width = 1;
    int height = 1;
    int colorType = 2;  // PNG_COLOR_TYPE_*
    int bitDepth = 8;
    bool interlaced = false;
    std::vector<uint8_t> samples;                 // width * channels per row
    std::vector<std::array<uint8_t, 3>> palette;  // colour type 3
    std::vector<uint8_t> transparency;            // tRNS: alphas, or a grey/RGB key
    double gamma = 0.0;                           // gAMA when > 0
    bool srgb = false;
    std::vector<uint8_t> iccProfile;  // iCCP when not empty
};
void WritePng(const std::string& path, const PngFixture& fixture);

using Bytes = std::vector<uint8_t>;

// Little-endian values written over bytes that are already there.
void Put16(std::vector<uint8_t>& bytes, std::size_t at, uint32_t value);
void Put32(std::vector<uint8_t>& bytes, std::size_t at, uint32_t value);

// ---- BMP --------------------------------------------------------------------

// What a fixture bitmap holds. Pixels are a fixed pattern with a different
// value in every channel of every pixel, so a swapped channel, a mirrored
// row or a misread padding byte shows.
struct BmpFixture {
    const char* magic = "BM";
    uint32_t headerSize = 40;  // 12 writes an OS/2 core header
    int32_t width = 3;
    int32_t height = 2;  // negative: rows stored top-down (info header only)
    uint16_t bitsPerPixel = 24;
    uint32_t compression = 0;
    uint32_t gapBytes = 0;  // between the header and the pixel data, like a palette
    // Headers of 124 bytes: the colour space type, and a profile written
    // after the pixel data, which the header places.
    uint32_t colourSpaceType = 0;
    std::vector<uint8_t> profile{};
    // Palette entries, red, green, blue, written after the header (and its
    // masks) in the file's order, blue first: 3 bytes each after a core
    // header, 4 after the others.
    std::vector<std::array<uint8_t, 3>> palette{};
    uint32_t coloursUsed = 0;  // the info header's count of palette entries
    // Bit-field masks, red, green, blue and maybe alpha: inside a header of
    // 52 bytes or more (alpha from 56 on), else right after the header.
    std::vector<uint32_t> masks{};
    // The pixel data as it stands (rows of another depth, run-length data);
    // empty: the 24-bit pattern.
    std::vector<uint8_t> pixelData{};
};

// Stored rows of `bitsPerPixel`-bit values value(x, y), leftmost pixel in
// the high bits below 8 bits, little-endian above; each row padded to four
// bytes, and bits past the last pixel set, so that a reader that takes them
// for pixels shows it. Bottom row first unless `topDown`.
std::vector<uint8_t> BmpRows(int width, int height, int bitsPerPixel, bool topDown,
                             const std::function<uint32_t(int x, int y)>& value);

// RLE8 data of the indices value(x, y), bottom row first: a run for each
// stretch of one index, an end of line after each row, then the end of the
// picture.
std::vector<uint8_t> BmpRle8(int width, int height,
                             const std::function<uint32_t(int x, int y)>& value);

// A palette of `count` distinct colours.
std::vector<std::array<uint8_t, 3>> BmpPalette(int count);

// Offsets within a version 5 info header (the header block).
constexpr std::size_t kBmpColourSpaceField = 56;
constexpr std::size_t kBmpProfileDataField = 112;
constexpr std::size_t kBmpProfileSizeField = 116;
constexpr uint32_t kBmpEmbeddedProfile = 0x4D424544;  // 'MBED'
constexpr uint32_t kBmpLinkedProfile = 0x4C494E4B;    // 'LINK'
constexpr uint32_t kBmpSrgb = 0x73524742;             // 'sRGB'

uint8_t PatternRed(int x, int y);
uint8_t PatternGreen(int x, int y);
uint8_t PatternBlue(int x, int y);

std::vector<uint8_t> MakeBmp(const BmpFixture& f);

// ---- PCX --------------------------------------------------------------------

struct PcxHeader {
    uint8_t manufacturer = 0x0A;
    uint8_t encoding = 1;
    uint8_t bitsPerPlane = 8;
    uint16_t xMin = 0, yMin = 0, xMax = 3, yMax = 1;
    uint8_t planes = 1;
    uint16_t bytesPerLine = 4;
};

Bytes HeaderBytes(const PcxHeader& h);

// The usual encoder: runs of up to 63, and a lone byte of 0xC0 or more
// written as a run of one so that it is not taken for a code.
Bytes EncodeRle(const Bytes& scanline);

// The palette of every 8-bit fixture: distinct red, green and blue per entry.
Bytes FixturePalette();

Bytes WithPalette(Bytes file, bool marker = true);

// Header, then the given scanlines each run-length encoded.
Bytes EncodedFile(const PcxHeader& header, const std::vector<Bytes>& scanlines);

// ---- TIFF -------------------------------------------------------------------
// Fixtures written with libtiff, at known pixels.

struct Rgb {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

enum class Colour { kRgb, kRgb16, kGrey, kBilevel, kPalette, kCmyk, kRgbAlpha };
enum class Layout { kStrips, kTiles, kPlanarStrips, kPlanarTiles };

struct TiffCase {
    const char* name;
    const char* reason;
    Colour colour;
    uint16_t compression;
    Layout layout;
    uint32_t width;
    uint32_t height;
    // 0: the exact bytes; above 0: the largest difference JPEG may leave.
    int tolerance = 0;
    // Pages after the first, each of another size and content.
    int extraPages = 0;
    uint16_t predictor = 1;    // PREDICTOR_NONE
    uint16_t orientation = 1;  // ORIENTATION_TOPLEFT; the pixels are stored as they are
    std::vector<uint8_t> iccProfile{};
};
// Beside the case so that GoogleTest finds it when it names a failing case.
void PrintTo(const TiffCase& c, std::ostream* os);

// What the reader must deliver for a pixel.
Rgb ExpectedColour(const TiffCase& c, uint32_t x, uint32_t y);

void WriteTiff(const std::string& path, const TiffCase& c);

// ---- Photo CD ---------------------------------------------------------------

constexpr std::size_t kOneMiB = 1048576;

// Where each uncompressed image sits, and its size.
struct PackLayout {
    int width, height;
    std::size_t offset;
};
constexpr PackLayout kPackLayouts[] = {{192, 128, 0x2000}, {384, 256, 0xB800}, {768, 512, 0x30000}};

// An image pack of `size` bytes: zeros, with the signature at 2048.
Bytes MakePack(std::size_t size = kOneMiB);

// Fills one image of the pack: luma(x, y) per pixel, and per row pair p the
// chroma samples c1(k, p) and c2(k, p), k counting pixel pairs.
void FillImage(Bytes& pack, int resolution, const std::function<uint8_t(int, int)>& luma,
               const std::function<uint8_t(int, int)>& c1,
               const std::function<uint8_t(int, int)>& c2);

void FillUniform(Bytes& pack, int resolution, uint8_t y, uint8_t c1, uint8_t c2);

}  // namespace tolvane::test
