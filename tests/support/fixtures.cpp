/*
 * Makes the test inputs for the image readers and the expected results to check them against. JPEG
 * and PNG files are written through libjpeg and libpng, with libjpeg errors turned into
 * exceptions. BMP and PCX files are assembled byte by byte with little-endian helpers. TIFF pages
 * are written through libtiff from the same per-pixel pattern functions that ExpectedColour uses,
 * so a test can decode a page and compare each pixel with ExpectedColour. Photo CD packs are
 * zero-filled buffers whose image areas FillImage fills.
 */
#include "support/fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace tolvane::test {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Throws instead of returning null, so callers never check the handle; the File closes the stream
// on every exit path, including a throw.
File OpenFile(const std::string& path, const char* mode) {
    File f(std::fopen(path.c_str(), mode));
    if (!f) throw std::runtime_error("cannot open " + path);
    return f;
}

// Test code may throw through libjpeg: the objects are plain C structs and
// the destroy call below runs from a catch block, never from a destructor.
[[noreturn]] void ThrowingErrorExit(j_common_ptr cinfo) {
    // libjpeg's formatter expands the current message code and its parameters into this buffer,
    // and the throw then unwinds out of the library instead of ending the process.
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    throw std::runtime_error(message);
}

// Drops libjpeg's warnings and trace messages, so reading a cut or odd file prints nothing; errors
// still reach ThrowingErrorExit.
void SilentMessage(j_common_ptr, int) {}

}  // namespace

// Red ramps from 0 to 255 across the width and green down the height; a dimension of 1 gives 0
// instead of dividing by zero. Blue is ((r + g) / 2) ^ 0x40, because / binds tighter than ^: r 255
// and g 0 give 127 ^ 64 = 63. With 1 component only (3r + g) / 4 is stored. With more than 3
// components, only the first three are written and the rest stay 0 from resize.
Picture MakePattern(int width, int height, int components) {
    Picture p;
    p.width = width;
    p.height = height;
    p.components = components;
    p.samples.resize(static_cast<size_t>(width) * height * components);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = p.samples.data() + (static_cast<size_t>(y) * width + x) * components;
            int r = width > 1 ? x * 255 / (width - 1) : 0;
            int g = height > 1 ? y * 255 / (height - 1) : 0;
            int b = (r + g) / 2 ^ 0x40;
            if (components == 1) {
                px[0] = static_cast<uint8_t>((r * 3 + g) / 4);
            } else {
                px[0] = static_cast<uint8_t>(r);
                px[1] = static_cast<uint8_t>(g);
                px[2] = static_cast<uint8_t>(b);
            }
        }
    }
    return p;
}

void WriteJpeg(const std::string& path, const Picture& picture, int quality, bool progressive,
               const std::vector<uint8_t>& app1, const std::vector<std::vector<uint8_t>>& app2) {
    File f = OpenFile(path, "wb");
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    // Set before jpeg_create_compress, so even errors during creation throw.
    jerr.error_exit = ThrowingErrorExit;
    jpeg_create_compress(&cinfo);
    try {
        jpeg_stdio_dest(&cinfo, f.get());
        cinfo.image_width = static_cast<JDIMENSION>(picture.width);
        cinfo.image_height = static_cast<JDIMENSION>(picture.height);
        cinfo.input_components = picture.components;
        cinfo.in_color_space = picture.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        // The defaults must come first, because jpeg_set_defaults resets the quality tables that
        // jpeg_set_quality then scales; TRUE limits the tables to baseline values.
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, quality, TRUE);
        if (progressive) jpeg_simple_progression(&cinfo);
        jpeg_start_compress(&cinfo, TRUE);
        // libjpeg accepts extra markers only after jpeg_start_compress and before the first
        // scanline, so the APP1 and then each APP2 segment go here, in that order.
        if (!app1.empty()) {
            jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1.data(),
                              static_cast<unsigned>(app1.size()));
        }
        for (const std::vector<uint8_t>& segment : app2) {
            jpeg_write_marker(&cinfo, JPEG_APP0 + 2, segment.data(),
                              static_cast<unsigned>(segment.size()));
        }
        const size_t stride = static_cast<size_t>(picture.width) * picture.components;
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row =
                const_cast<JSAMPROW>(picture.samples.data() + cinfo.next_scanline * stride);
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
    } catch (...) {
        // The struct is destroyed before rethrowing; the File then closes the stream as the
        // exception leaves the function.
        jpeg_destroy_compress(&cinfo);
        throw;
    }
    jpeg_destroy_compress(&cinfo);
}

// Returns the decoded output size and samples, which libjpeg gives after its colour conversion,
// and reads one scanline per call into the matching row of the buffer.
Picture ReadJpeg(const std::string& path, bool toTheEnd) {
    File f = OpenFile(path, "rb");
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jerr.error_exit = ThrowingErrorExit;
    jerr.emit_message = SilentMessage;
    jpeg_create_decompress(&cinfo);
    Picture p;
    try {
        jpeg_stdio_src(&cinfo, f.get());
        jpeg_read_header(&cinfo, TRUE);
        jpeg_start_decompress(&cinfo);
        p.width = static_cast<int>(cinfo.output_width);
        p.height = static_cast<int>(cinfo.output_height);
        p.components = cinfo.output_components;
        const size_t stride = static_cast<size_t>(p.width) * p.components;
        p.samples.resize(stride * p.height);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = p.samples.data() + cinfo.output_scanline * stride;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        // With toTheEnd false, decoding stops after the last scanline and nothing past it is read;
        // jpeg_destroy_decompress still frees the state either way.
        if (toTheEnd) {
            jpeg_finish_decompress(&cinfo);
        }
    } catch (...) {
        jpeg_destroy_decompress(&cinfo);
        throw;
    }
    jpeg_destroy_decompress(&cinfo);
    return p;
}

// Reads only the headers and never decompresses, so it is cheap even for large files.
JpegInfo ReadJpegInfo(const std::string& path) {
    File f = OpenFile(path, "rb");
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jerr.error_exit = ThrowingErrorExit;
    jerr.emit_message = SilentMessage;
    jpeg_create_decompress(&cinfo);
    JpegInfo info;
    try {
        jpeg_stdio_src(&cinfo, f.get());
        // This must be called before jpeg_read_header. A limit of 0xFFFF keeps each APP1 segment
        // whole, so the Exif check sees the full payload.
        jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
        jpeg_read_header(&cinfo, TRUE);
        info.width = static_cast<int>(cinfo.image_width);
        info.height = static_cast<int>(cinfo.image_height);
        info.components = cinfo.num_components;
        info.progressive = cinfo.progressive_mode != 0;
        for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
            // A segment counts as Exif only when it is at least 6 bytes long and starts with
            // "Exif" and two zero bytes.
            if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
                std::memcmp(m->data, "Exif\0\0", 6) == 0) {
                info.hasExif = true;
            }
        }
        // Table slot 0 may be empty, and then luminanceQuant keeps whatever JpegInfo starts with.
        if (cinfo.quant_tbl_ptrs[0]) {
            for (int i = 0; i < 64; ++i)
                info.luminanceQuant[i] = cinfo.quant_tbl_ptrs[0]->quantval[i];
        }
    } catch (...) {
        jpeg_destroy_decompress(&cinfo);
        throw;
    }
    jpeg_destroy_decompress(&cinfo);
    return info;
}

// The TIFF offsets inside the block count from the byte-order mark, not from the "Exif" prefix, so
// the first IFD lies at 8. The block is 32 bytes: a 6-byte prefix, an 8-byte header, a 2-byte
// count, one 12-byte entry and a 4-byte next-IFD offset.
std::vector<uint8_t> ExifOrientationBlock(int orientation, bool bigEndian) {
    std::vector<uint8_t> b = {'E', 'x', 'i', 'f', 0, 0};
    auto put16 = [&](uint16_t v) {
        if (bigEndian) {
            b.push_back(static_cast<uint8_t>(v >> 8));
            b.push_back(static_cast<uint8_t>(v));
        } else {
            b.push_back(static_cast<uint8_t>(v));
            b.push_back(static_cast<uint8_t>(v >> 8));
        }
    };
    // Splitting into halves through put16 keeps the word order matching the byte order: 8 becomes
    // 00 00 00 08 in MM and 08 00 00 00 in II.
    auto put32 = [&](uint32_t v) {
        if (bigEndian) {
            put16(static_cast<uint16_t>(v >> 16));
            put16(static_cast<uint16_t>(v));
        } else {
            put16(static_cast<uint16_t>(v));
            put16(static_cast<uint16_t>(v >> 16));
        }
    };
    b.push_back(bigEndian ? 'M' : 'I');
    b.push_back(bigEndian ? 'M' : 'I');
    put16(42);
    put32(8);       // first IFD right after the header
    put16(1);       // one entry
    put16(0x0112);  // Orientation
    put16(3);       // SHORT
    put32(1);
    // A SHORT value fills only the first two of the entry's four value bytes, so two zero bytes
    // pad it.
    put16(static_cast<uint16_t>(orientation));
    put16(0);
    put32(0);  // no next IFD
    return b;
}

void WritePng(const std::string& path, const PngFixture& fx) {
    File f = OpenFile(path, "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (!png || !info) throw std::runtime_error("png_create_write_struct failed");
    // libpng jumps back here on any later error, and the fixture writer reports it as an exception
    // after freeing both structs.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng failed to write " + path);
    }
    png_init_io(png, f.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(fx.width), static_cast<png_uint_32>(fx.height),
                 fx.bitDepth, fx.colorType,
                 fx.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    for (const auto& e : fx.palette) palette.push_back(png_color{e[0], e[1], e[2]});
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!fx.transparency.empty()) {
        // Palette images take one alpha per palette entry. Other types take a single key colour:
        // grey from entry 0, and red, green and blue from entries 0 to 2 when there are at least
        // three.
        if (fx.colorType == PNG_COLOR_TYPE_PALETTE) {
            png_set_tRNS(png, info, fx.transparency.data(),
                         static_cast<int>(fx.transparency.size()), nullptr);
        } else {
            png_color_16 key{};
            key.gray = fx.transparency[0];
            if (fx.transparency.size() >= 3) {
                key.red = fx.transparency[0];
                key.green = fx.transparency[1];
                key.blue = fx.transparency[2];
            }
            png_set_tRNS(png, info, nullptr, 0, &key);
        }
    }
    // A gamma of 0 or less means no gAMA chunk.
    if (fx.gamma > 0) png_set_gAMA(png, info, fx.gamma);
    if (fx.srgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    if (!fx.iccProfile.empty()) {
        png_set_iCCP(png, info, "fixture", PNG_COMPRESSION_TYPE_BASE, fx.iccProfile.data(),
                     static_cast<png_uint_32>(fx.iccProfile.size()));
    }
    png_write_info(png, info);
    // Set after png_write_info. For depths below 8 each sample arrives in its own byte and libpng
    // packs them, which is why rowBytes below counts one byte per sample.
    if (fx.bitDepth < 8) png_set_packing(png);

    // Palette and grey images fall to the default of one sample per pixel.
    int channels = 1;
    switch (fx.colorType) {
        case PNG_COLOR_TYPE_RGB:
            channels = 3;
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            channels = 4;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            channels = 2;
            break;
        default:
            channels = 1;
    }
    // 16-bit samples take two bytes each, in PNG's big-endian order, since no byte swap is set.
    // Example: RGB, 16 bits, width 4 gives 4 * 3 * 2 = 24 bytes per row.
    const size_t rowBytes = static_cast<size_t>(fx.width) * channels * (fx.bitDepth == 16 ? 2 : 1);
    // Too few samples end the write here rather than letting libpng read past the vector.
    if (fx.samples.size() < rowBytes * fx.height) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("PNG fixture has too few samples");
    }
    std::vector<png_bytep> rows(static_cast<size_t>(fx.height));
    for (int y = 0; y < fx.height; ++y) {
        rows[static_cast<size_t>(y)] = const_cast<png_bytep>(fx.samples.data() + rowBytes * y);
    }
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
}

// Little-endian, as BMP and PCX store their fields. Put32 writes 0x12345678 as 78 56 34 12, and
// any bits above 16 passed to Put16 are dropped.
void Put16(std::vector<uint8_t>& bytes, std::size_t at, uint32_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(std::vector<uint8_t>& bytes, std::size_t at, uint32_t value) {
    Put16(bytes, at, value);
    Put16(bytes, at + 2, value >> 16);
}

// ---- BMP --------------------------------------------------------------------

uint8_t PatternRed(int x, int y) {
    // The uint8_t cast wraps, so large x or y repeat the pattern modulo 256; the same holds for
    // green and blue.
    return static_cast<uint8_t>(10 + 3 * x + 50 * y);
}
uint8_t PatternGreen(int x, int y) {
    return static_cast<uint8_t>(200 - 7 * x - 20 * y);
}
uint8_t PatternBlue(int x, int y) {
    return static_cast<uint8_t>(1 + x + 90 * y);
}

std::vector<uint8_t> MakeBmp(const BmpFixture& f) {
    // A 12-byte header is the core kind, with 16-bit width and height and 3-byte palette entries;
    // every other size uses 32-bit fields and 4-byte entries.
    const bool core = f.headerSize == 12;
    // Headers of 52 bytes or more hold the masks themselves at file offset 54; smaller headers get
    // the masks written after them, which moves the palette and the pixel offset.
    const bool masksInHeader = f.headerSize >= 52;
    const uint32_t masksAfter = masksInHeader ? 0 : static_cast<uint32_t>(4 * f.masks.size());
    const uint32_t paletteBytes = static_cast<uint32_t>(f.palette.size()) * (core ? 3 : 4);
    // Example: a 40-byte header with 3 masks after it, no palette and no gap gives 14 + 40 + 12 =
    // 66.
    const uint32_t offset = 14 + f.headerSize + masksAfter + paletteBytes + f.gapBytes;
    const int rows = f.height < 0 ? -f.height : f.height;
    // Generated rows are always 24-bit and padded to 4 bytes: width 5 gives 15 + 3 = 18, masked
    // down to 16.
    const uint32_t rowLength = (static_cast<uint32_t>(f.width) * 3 + 3) & ~3u;
    std::vector<uint8_t> bytes(offset, 0);
    bytes[0] = static_cast<uint8_t>(f.magic[0]);
    bytes[1] = static_cast<uint8_t>(f.magic[1]);
    const uint32_t pixelEnd =
        offset +
        (f.pixelData.empty() ? rowLength * rows : static_cast<uint32_t>(f.pixelData.size()));
    // The file size counts the pixel data and any profile appended after it.
    Put32(bytes, 2, pixelEnd + static_cast<uint32_t>(f.profile.size()));
    Put32(bytes, 10, offset);
    Put32(bytes, 14, f.headerSize);
    if (core) {
        Put16(bytes, 18, static_cast<uint32_t>(f.width));
        Put16(bytes, 20, static_cast<uint32_t>(f.height));
        Put16(bytes, 22, 1);
        Put16(bytes, 24, f.bitsPerPixel);
    } else {
        Put32(bytes, 18, static_cast<uint32_t>(f.width));
        // A negative height is stored in its two's complement form, which marks a top-down image.
        Put32(bytes, 22, static_cast<uint32_t>(f.height));
        Put16(bytes, 26, 1);
        Put16(bytes, 28, f.bitsPerPixel);
        if (f.headerSize >= 20) {
            Put32(bytes, 30, f.compression);
        }
        if (f.headerSize >= 36) {
            Put32(bytes, 46, f.coloursUsed);
        }
    }
    std::size_t at = 14 + (masksInHeader ? 40 : f.headerSize);
    for (std::size_t i = 0; i < f.masks.size(); ++i, at += 4) {
        // A header of 52 bytes holds only three masks and one of 56 or more holds four, so masks
        // that do not fit are skipped; masks written after the header are never skipped.
        if (!masksInHeader || i < 3 || f.headerSize >= 56) {
            Put32(bytes, at, f.masks[i]);
        }
    }
    at = 14 + f.headerSize + masksAfter;
    for (const auto& entry : f.palette) {
        // Palette entries are stored blue, green, red, and the fourth byte of a non-core entry
        // stays 0.
        bytes[at] = entry[2];
        bytes[at + 1] = entry[1];
        bytes[at + 2] = entry[0];
        at += core ? 3 : 4;
    }
    if (f.headerSize >= 124) {
        Put32(bytes, 14 + kBmpColourSpaceField, f.colourSpaceType);
        if (!f.profile.empty()) {
            // Counted from the start of the info header.
            Put32(bytes, 14 + kBmpProfileDataField, pixelEnd - 14);
            Put32(bytes, 14 + kBmpProfileSizeField, static_cast<uint32_t>(f.profile.size()));
        }
    }
    if (!f.pixelData.empty()) {
        bytes.insert(bytes.end(), f.pixelData.begin(), f.pixelData.end());
    }
    // Core headers have no way to mark top-down order, so their rows always go bottom-up.
    const bool bottomUp = core || f.height > 0;
    // Caller pixel data replaces the generated rows; the loop runs only when no pixel data was
    // given.
    for (int i = 0; f.pixelData.empty() && i < rows; ++i) {
        const int y = bottomUp ? rows - 1 - i : i;
        std::vector<uint8_t> row(rowLength, 0xEE);  // padding that must not show
        for (int x = 0; x < f.width; ++x) {
            row[3 * x] = PatternBlue(x, y);
            row[3 * x + 1] = PatternGreen(x, y);
            row[3 * x + 2] = PatternRed(x, y);
        }
        bytes.insert(bytes.end(), row.begin(), row.end());
    }
    bytes.insert(bytes.end(), f.profile.begin(), f.profile.end());
    return bytes;
}

std::vector<uint8_t> BmpRows(int width, int height, int bitsPerPixel, bool topDown,
                             const std::function<uint32_t(int x, int y)>& value) {
    // A row uses ceil(width * bits / 8) bytes, padded to a multiple of 4: width 5 at 4 bits uses 3
    // bytes and stores 4.
    const std::size_t used = (static_cast<std::size_t>(width) * bitsPerPixel + 7) / 8;
    const std::size_t rowLength = (used + 3) & ~std::size_t{3};
    std::vector<uint8_t> bytes;
    for (int i = 0; i < height; ++i) {
        // Without topDown the first stored row is the bottom one, y = height - 1.
        const int y = topDown ? i : height - 1 - i;
        std::vector<uint8_t> row(rowLength, 0xEE);
        if (bitsPerPixel < 8) {
            // Bits past the last pixel stay set.
            std::fill(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(used), 0xFF);
            const int perByte = 8 / bitsPerPixel;
            for (int x = 0; x < width; ++x) {
                const int shift = 8 - bitsPerPixel * (x % perByte + 1);
                // Pixels fill each byte from the high bits down: at 4 bits, x = 0 lands in the top
                // nibble (shift 4) and x = 1 in the low one (shift 0). Bits of the value above the
                // depth are masked off.
                const auto mask = static_cast<uint8_t>(((1u << bitsPerPixel) - 1) << shift);
                uint8_t& byte = row[static_cast<std::size_t>(x / perByte)];
                byte = static_cast<uint8_t>((byte & ~mask) | ((value(x, y) << shift) & mask));
            }
        } else {
            const int bytesPerPixel = bitsPerPixel / 8;
            // Wider pixels are stored little-endian: at 24 bits, the value 0x112233 becomes 33 22
            // 11.
            for (int x = 0; x < width; ++x) {
                for (int b = 0; b < bytesPerPixel; ++b) {
                    row[static_cast<std::size_t>(x * bytesPerPixel + b)] =
                        static_cast<uint8_t>(value(x, y) >> (8 * b));
                }
            }
        }
        bytes.insert(bytes.end(), row.begin(), row.end());
    }
    return bytes;
}

// Uses only encoded runs of (count, index), at most 255 per run, and ends each row with 00 00 and
// the bitmap with 00 01. Rows go bottom-up. Example: a row 3 3 3 7 gives 03 03 01 07 00 00.
std::vector<uint8_t> BmpRle8(int width, int height,
                             const std::function<uint32_t(int x, int y)>& value) {
    std::vector<uint8_t> bytes;
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width;) {
            const auto index = static_cast<uint8_t>(value(x, y));
            int run = 1;
            while (x + run < width && run < 255 && value(x + run, y) == index) {
                ++run;
            }
            bytes.insert(bytes.end(), {static_cast<uint8_t>(run), index});
            x += run;
        }
        bytes.insert(bytes.end(), {0, 0});
    }
    bytes.insert(bytes.end(), {0, 1});
    return bytes;
}

std::vector<std::array<uint8_t, 3>> BmpPalette(int count) {
    std::vector<std::array<uint8_t, 3>> palette;
    for (int i = 0; i < count; ++i) {
        // The values wrap modulo 256 for large counts.
        palette.push_back({static_cast<uint8_t>(5 + 37 * i), static_cast<uint8_t>(200 - 11 * i),
                           static_cast<uint8_t>(1 + 73 * i)});
    }
    return palette;
}

// ---- PCX --------------------------------------------------------------------

Bytes HeaderBytes(const PcxHeader& h) {
    // Every field the PcxHeader does not set stays zero, and the version byte is always 5.
    Bytes bytes(128, 0);
    bytes[0] = h.manufacturer;
    bytes[1] = 5;
    bytes[2] = h.encoding;
    bytes[3] = h.bitsPerPlane;
    Put16(bytes, 4, h.xMin);
    Put16(bytes, 6, h.yMin);
    Put16(bytes, 8, h.xMax);
    Put16(bytes, 10, h.yMax);
    bytes[65] = h.planes;
    Put16(bytes, 66, h.bytesPerLine);
    return bytes;
}

Bytes EncodeRle(const Bytes& scanline) {
    Bytes out;
    for (std::size_t i = 0; i < scanline.size();) {
        std::size_t run = 1;
        // Runs stop at 63 because the count lives in the low six bits of a byte whose top two bits
        // are set.
        while (i + run < scanline.size() && scanline[i + run] == scanline[i] && run < 63) {
            ++run;
        }
        // A single byte of C0 or more still needs a count byte, or it would itself be read as a
        // count. Example: 05 05 05 C8 gives C3 05 C1 C8.
        if (run > 1 || scanline[i] >= 0xC0) {
            out.push_back(static_cast<uint8_t>(0xC0 | run));
        }
        out.push_back(scanline[i]);
        i += run;
    }
    return out;
}

Bytes FixturePalette() {
    Bytes palette;
    // 256 RGB entries, 768 bytes, with red rising, green falling and blue a XOR of the index.
    for (int k = 0; k < 256; ++k) {
        palette.push_back(static_cast<uint8_t>(k));
        palette.push_back(static_cast<uint8_t>(255 - k));
        palette.push_back(static_cast<uint8_t>(k ^ 0x5A));
    }
    return palette;
}

Bytes WithPalette(Bytes file, bool marker) {
    if (marker) {
        // The optional 0C byte sits just before the 768 palette bytes at the end of the file.
        file.push_back(0x0C);
    }
    const Bytes palette = FixturePalette();
    file.insert(file.end(), palette.begin(), palette.end());
    return file;
}

// Each scanline is encoded on its own, so no run ever crosses from one line into the next.
Bytes EncodedFile(const PcxHeader& header, const std::vector<Bytes>& scanlines) {
    Bytes file = HeaderBytes(header);
    for (const Bytes& line : scanlines) {
        const Bytes code = EncodeRle(line);
        file.insert(file.end(), code.begin(), code.end());
    }
    return file;
}

// ---- TIFF -------------------------------------------------------------------

namespace {

constexpr uint32_t kRowsPerStrip = 16;  // a multiple of 16, as JPEG with 2x2 chroma wants
// TIFF tile sides must be multiples of 16.
constexpr uint32_t kTileSide = 16;

// The source colour of a pixel: a busy pattern whose rows all differ for the
// lossless cases, a smooth one for JPEG.
Rgb SourceColour(const TiffCase& c, uint32_t x, uint32_t y) {
    // A positive tolerance selects the smooth gradient; w and h are at least 1, so a width or
    // height of 1 does not divide by zero. The busy pattern wraps modulo 256.
    if (c.tolerance > 0) {
        const uint32_t w = std::max<uint32_t>(c.width - 1, 1);
        const uint32_t h = std::max<uint32_t>(c.height - 1, 1);
        return {static_cast<uint8_t>(x * 255 / w), static_cast<uint8_t>(y * 255 / h),
                static_cast<uint8_t>(255 - (x + y) * 255 / (w + h))};
    }
    return {static_cast<uint8_t>(x * 29 + y * 7), static_cast<uint8_t>(x * 11 + y * 53 + 5),
            static_cast<uint8_t>((x * 3) ^ (y * 17))};
}

bool BilevelBlack(uint32_t x, uint32_t y) {
    return (x * 3 + y) % 5 < 2;
}
uint8_t PaletteIndex(uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(x + 3 * y);
}
Rgb PaletteColour(uint32_t index) {
    return {static_cast<uint8_t>(index), static_cast<uint8_t>(255 - index),
            static_cast<uint8_t>(index * 7)};
}
bool CmykFullBlack(uint32_t x, uint32_t y) {
    return (x + y) % 4 == 0;
}
uint8_t Alpha(uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(128 + (x * 5 + y) % 128);
}
// Associated alpha stores colours already multiplied by alpha; libtiff hands
// them over as stored.
uint8_t Premultiplied(uint8_t value, uint8_t alpha) {
    // Example: value 200 with alpha 128 gives 25600 / 255 = 100.
    return static_cast<uint8_t>(value * alpha / 255);
}

}  // namespace

// Grey takes the red channel of the source. A full-black CMYK pixel is black, and any other is
// white minus C, M and Y, since K is 0 there. Alpha pixels expect the premultiplied colour because
// that is what StoredSamples writes.
Rgb ExpectedColour(const TiffCase& c, uint32_t x, uint32_t y) {
    const Rgb source = SourceColour(c, x, y);
    switch (c.colour) {
        case Colour::kRgb:
        case Colour::kRgb16:
            return source;
        case Colour::kGrey:
            return {source.red, source.red, source.red};
        case Colour::kBilevel:
            return BilevelBlack(x, y) ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
        case Colour::kPalette:
            return PaletteColour(PaletteIndex(x, y));
        case Colour::kCmyk:
            // Without black ink the inks subtract from white exactly.
            if (CmykFullBlack(x, y)) {
                return {0, 0, 0};
            }
            return {static_cast<uint8_t>(255 - source.red),
                    static_cast<uint8_t>(255 - source.green),
                    static_cast<uint8_t>(255 - source.blue)};
        case Colour::kRgbAlpha: {
            const uint8_t alpha = Alpha(x, y);
            return {Premultiplied(source.red, alpha), Premultiplied(source.green, alpha),
                    Premultiplied(source.blue, alpha)};
        }
    }
    return source;
}

namespace {

uint16_t SamplesPerPixel(Colour colour) {
    switch (colour) {
        case Colour::kRgb:
        case Colour::kRgb16:
            return 3;
        case Colour::kCmyk:
        case Colour::kRgbAlpha:
            return 4;
        default:
            return 1;
    }
}

uint16_t BitsPerSample(Colour colour) {
    switch (colour) {
        case Colour::kRgb16:
            return 16;
        case Colour::kBilevel:
            return 1;
        default:
            return 8;
    }
}

bool Planar(Layout layout) {
    return layout == Layout::kPlanarStrips || layout == Layout::kPlanarTiles;
}
bool Tiled(Layout layout) {
    return layout == Layout::kTiles || layout == Layout::kPlanarTiles;
}

// The stored samples of one pixel, before packing.
std::array<uint16_t, 4> StoredSamples(const TiffCase& c, uint32_t x, uint32_t y) {
    // Each case stores what ExpectedColour later expects. Bilevel stores 1 for black, which suits
    // the min-is-white photometric set in WritePage. CMYK stores the source as C, M and Y, with K
    // at 255 or 0. Unused slots are 0.
    const Rgb source = SourceColour(c, x, y);
    switch (c.colour) {
        case Colour::kRgb:
            return {source.red, source.green, source.blue, 0};
        case Colour::kRgb16:
            // v * 257 reduces back to v exactly.
            return {static_cast<uint16_t>(source.red * 257),
                    static_cast<uint16_t>(source.green * 257),
                    static_cast<uint16_t>(source.blue * 257), 0};
        case Colour::kGrey:
            return {source.red, 0, 0, 0};
        case Colour::kBilevel:
            return {static_cast<uint16_t>(BilevelBlack(x, y) ? 1 : 0), 0, 0, 0};
        case Colour::kPalette:
            return {PaletteIndex(x, y), 0, 0, 0};
        case Colour::kCmyk:
            return {source.red, source.green, source.blue,
                    static_cast<uint16_t>(CmykFullBlack(x, y) ? 255 : 0)};
        case Colour::kRgbAlpha: {
            const Rgb expected = ExpectedColour(c, x, y);
            return {expected.red, expected.green, expected.blue, Alpha(x, y)};
        }
    }
    return {};
}

// Bytes of pixels [x0, x0 + count) of row y, all samples interleaved, or only
// `plane` for a planar file. Outside the picture the edge pixels repeat, so
// that JPEG sees no hard edge in the padding of a tile.
std::vector<uint8_t> PackRow(const TiffCase& c, uint32_t y, uint32_t x0, uint32_t count,
                             int plane) {
    // A plane of -1 packs every sample of each pixel; planes 0 and above pick one sample for a
    // separate-planes file.
    const uint16_t bits = BitsPerSample(c.colour);
    const int first = plane < 0 ? 0 : plane;
    const int last = plane < 0 ? SamplesPerPixel(c.colour) : plane + 1;
    std::vector<uint8_t> row;
    if (bits == 1) {
        // One-bit rows are packed high bit first without the edge clamp below: 16 pixels make 2
        // bytes.
        row.assign((count + 7) / 8, 0);
        for (uint32_t i = 0; i < count; ++i) {
            if (StoredSamples(c, x0 + i, y)[0] != 0) {
                row[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            }
        }
        return row;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const std::array<uint16_t, 4> samples =
            StoredSamples(c, std::min(x0 + i, c.width - 1), std::min(y, c.height - 1));
        for (int s = first; s < last; ++s) {
            if (bits == 16) {
                uint8_t bytes[2];
                std::memcpy(bytes, &samples[s], 2);  // libtiff writes native order
                row.insert(row.end(), bytes, bytes + 2);
            } else {
                row.push_back(static_cast<uint8_t>(samples[s]));
            }
        }
    }
    return row;
}

// Only some TIFFSetField results pass through here; unchecked calls fail silently.
void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("writing the fixture failed: ") + what);
    }
}

void WritePage(TIFF* tif, const TiffCase& c) {
    const uint16_t samples = SamplesPerPixel(c.colour);
    Check(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width) == 1, "width");
    Check(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.height) == 1, "length");
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, BitsPerSample(c.colour));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                 Planar(c.layout) ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, c.orientation);
    if (!c.iccProfile.empty()) {
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(c.iccProfile.size()),
                     c.iccProfile.data());
    }
    // Compression must be set before the JPEG pseudo-tags below, which libtiff offers only once
    // the JPEG codec is selected.
    Check(TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression) == 1, "compression");
    if (c.predictor != PREDICTOR_NONE) {
        TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
    }
    std::vector<uint16_t> red(256), green(256), blue(256);
    switch (c.colour) {
        case Colour::kRgb:
        case Colour::kRgb16:
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            break;
        case Colour::kGrey:
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            break;
        case Colour::kBilevel:
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            break;
        case Colour::kPalette:
            for (uint32_t i = 0; i < 256; ++i) {
                const Rgb entry = PaletteColour(i);
                // Colormap entries are 16-bit, and * 257 maps 0..255 onto 0..65535.
                red[i] = static_cast<uint16_t>(entry.red * 257);
                green[i] = static_cast<uint16_t>(entry.green * 257);
                blue[i] = static_cast<uint16_t>(entry.blue * 257);
            }
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
            TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
            break;
        case Colour::kCmyk:
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
            TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
            break;
        case Colour::kRgbAlpha: {
            const uint16_t extra[] = {EXTRASAMPLE_ASSOCALPHA};
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
            break;
        }
    }
    if (c.compression == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
        if (c.colour == Colour::kRgb) {
            // The usual JPEG-in-TIFF: YCbCr with 2x2 chroma, fed as RGB.
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
    }

    const int planes = Planar(c.layout) ? samples : 1;
    if (!Tiled(c.layout)) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
        // For separate planes, every row of plane 0 is written before any row of plane 1.
        for (int plane = 0; plane < planes; ++plane) {
            for (uint32_t y = 0; y < c.height; ++y) {
                std::vector<uint8_t> row = PackRow(c, y, 0, c.width, Planar(c.layout) ? plane : -1);
                Check(TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(plane)) == 1,
                      "scanline");
            }
        }
    } else {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTileSide);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, kTileSide);
        const auto tileBytes = static_cast<size_t>(TIFFTileSize(tif));
        // A tile holds 16 rows of equal size, so the tile row length is the tile size divided by
        // 16.
        const size_t tileRowBytes = tileBytes / kTileSide;
        for (int plane = 0; plane < planes; ++plane) {
            // Edge tiles run past the picture, and PackRow fills the overhang by repeating edge
            // pixels.
            for (uint32_t ty = 0; ty < c.height; ty += kTileSide) {
                for (uint32_t tx = 0; tx < c.width; tx += kTileSide) {
                    std::vector<uint8_t> tile(tileBytes, 0);
                    for (uint32_t y = ty; y < ty + kTileSide; ++y) {
                        std::vector<uint8_t> row =
                            PackRow(c, y, tx, kTileSide, Planar(c.layout) ? plane : -1);
                        std::memcpy(tile.data() + (y - ty) * tileRowBytes, row.data(), row.size());
                    }
                    // TIFFWriteTile returns the bytes written or -1, so only a positive count
                    // passes.
                    Check(TIFFWriteTile(tif, tile.data(), tx, ty, 0, static_cast<uint16_t>(plane)) >
                              0,
                          "tile");
                }
            }
        }
    }
    // Each call ends one page, and the next WritePage starts a new directory.
    Check(TIFFWriteDirectory(tif) == 1, "directory");
}

}  // namespace

// googletest uses this overload to print a case in its messages.
void PrintTo(const TiffCase& c, std::ostream* os) {
    *os << c.name << " (" << c.reason << ")";
}

void WriteTiff(const std::string& path, const TiffCase& c) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    Check(tif != nullptr, "open");
    try {
        WritePage(tif, c);
        // Extra pages are grey strips that grow by 3 columns and 2 rows per page: a 32 x 24 case
        // gives 35 x 26, then 38 x 28.
        for (int page = 1; page <= c.extraPages; ++page) {
            TiffCase other = c;
            other.colour = Colour::kGrey;
            other.layout = Layout::kStrips;
            other.width = c.width + 3 * page;
            other.height = c.height + 2 * page;
            WritePage(tif, other);
        }
    } catch (...) {
        // The handle is closed before rethrowing; the partial file stays on disk.
        TIFFClose(tif);
        throw;
    }
    TIFFClose(tif);
}

// ---- Photo CD ---------------------------------------------------------------

Bytes MakePack(std::size_t size) {
    // Zero-filled, with the 7-byte signature written at byte 2048; the size must exceed 2055
    // bytes.
    Bytes pack(size, 0);
    std::memcpy(pack.data() + 2048, "PCD_IPI", 7);
    return pack;
}

void FillImage(Bytes& pack, int resolution, const std::function<uint8_t(int, int)>& luma,
               const std::function<uint8_t(int, int)>& c1,
               const std::function<uint8_t(int, int)>& c2) {
    const PackLayout& layout = kPackLayouts[resolution];
    uint8_t* out = pack.data() + layout.offset;
    // Each pair of rows stores two full luma rows, then a half-width row of c1 and one of c2
    // shared by both rows. Example: width 8 and height 4 give 2 pairs of 16 + 4 + 4, 48 bytes.
    for (int pair = 0; pair < layout.height / 2; ++pair) {
        for (int row = 0; row < 2; ++row) {
            for (int x = 0; x < layout.width; ++x) {
                *out++ = luma(x, 2 * pair + row);
            }
        }
        for (int k = 0; k < layout.width / 2; ++k) {
            *out++ = c1(k, pair);
        }
        for (int k = 0; k < layout.width / 2; ++k) {
            *out++ = c2(k, pair);
        }
    }
}

// Gives every pixel the same luma and both chroma values.
void FillUniform(Bytes& pack, int resolution, uint8_t y, uint8_t c1, uint8_t c2) {
    FillImage(
        pack, resolution, [y](int, int) { return y; }, [c1](int, int) { return c1; },
        [c2](int, int) { return c2; });
}

}  // namespace tolvane::test
