/*
 * Decodes a JPEG, PNG, BMP or TIFF source into one RGB buffer in memory, then encodes that buffer
 * as a JPEG, measuring each half in process CPU time. FloorConvert picks the reader from the
 * file's first bytes. Each reader sizes a Picture through Allocate and fills its rows top down,
 * and WriteJpeg reads those rows back in the same order. An unsupported layout, or a failed open
 * or write, goes through Fail, which ends the process instead of returning.
 */
#include "bench/floor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace {

constexpr int kQuality = 60;

struct Picture {
    int width = 0;
    int height = 0;
    // Rows are packed with no padding between them; Stride is width times 3, so a 4000-pixel-wide
    // picture has 12000-byte rows.
    std::unique_ptr<uint8_t[]> rgb;  // rows top down, 3 bytes a pixel
    size_t Stride() const { return static_cast<size_t>(width) * 3; }
};

// CPU time of the whole process: the floor has one thread, and a machine
// busy with other work slows the wall clock, not this.
double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "tolvane-floor: %s\n", why.c_str());
    std::exit(1);
}

// Plain heap memory, not zeroed first: what a direct program would use.
void Allocate(Picture& picture, int width, int height) {
    picture.width = width;
    picture.height = height;
    picture.rgb = std::make_unique_for_overwrite<uint8_t[]>(picture.Stride() * height);
}

Picture ReadJpeg(std::FILE* file) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, file);
    jpeg_read_header(&d, TRUE);
    // Asking for RGB output makes libjpeg convert YCbCr or grayscale sources to three bytes a
    // pixel, which is the layout Picture holds.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    Picture picture;
    Allocate(picture, static_cast<int>(d.output_width), static_cast<int>(d.output_height));
    while (d.output_scanline < d.output_height) {
        // Each scanline is decoded straight into its row of the buffer, so no extra copy is made.
        JSAMPROW row = picture.rgb.get() + d.output_scanline * picture.Stride();
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_destroy_decompress(&d);
    return picture;
}

Picture ReadPng(std::FILE* file) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_read_info(png, info);
    // Other colour types, bit depths or interlacing are refused because no transforms are set, so
    // only this kind of PNG yields rows of exactly Stride bytes for png_read_row.
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB || png_get_bit_depth(png, info) != 8 ||
        png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
        Fail("only 8-bit RGB PNG without interlacing");
    }
    Picture picture;
    Allocate(picture, static_cast<int>(png_get_image_width(png, info)),
             static_cast<int>(png_get_image_height(png, info)));
    // libpng needs png_read_update_info before the first row is read.
    png_read_update_info(png, info);
    for (int y = 0; y < picture.height; ++y) {
        png_read_row(png, picture.rgb.get() + y * picture.Stride(), nullptr);
    }
    png_read_end(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return picture;
}

uint32_t Le32(const uint8_t* p) {
    // The top byte is widened to uint32_t before its shift, so a byte of 128 or more is not
    // shifted into an int's sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

Picture ReadBmp(std::FILE* file) {
    uint8_t header[54];
    // Offsets follow the BMP header layout: pixel data offset at 10, width at 18, height at 22,
    // bits per pixel at 28, compression at 30.
    if (std::fread(header, 1, sizeof header, file) != sizeof header || header[28] != 24 ||
        Le32(header + 30) != 0) {
        Fail("only uncompressed 24-bit BMP");
    }
    // A positive height means the file stores rows bottom up, and a negative one means top down.
    // With a height of 3, the first file row lands at y = 2.
    const auto height = static_cast<int32_t>(Le32(header + 22));
    Picture picture;
    Allocate(picture, static_cast<int>(Le32(header + 18)), height < 0 ? -height : height);
    // File rows are padded to a multiple of 4 bytes: a width of 5 gives a 15-byte stride and a
    // 16-byte file row.
    const size_t fileRow = (picture.Stride() + 3) & ~size_t{3};
    auto row = std::make_unique_for_overwrite<uint8_t[]>(fileRow);
    std::fseek(file, static_cast<long>(Le32(header + 10)), SEEK_SET);
    for (int i = 0; i < picture.height; ++i) {
        if (std::fread(row.get(), 1, fileRow, file) != fileRow) Fail("short BMP");
        const int y = height > 0 ? picture.height - 1 - i : i;
        uint8_t* out = picture.rgb.get() + y * picture.Stride();
        for (int x = 0; x < picture.width; ++x) {
            // BMP stores each pixel as blue, green, red, so the first and third bytes swap places.
            out[3 * x] = row[3 * x + 2];
            out[3 * x + 1] = row[3 * x + 1];
            out[3 * x + 2] = row[3 * x];
        }
    }
    return picture;
}

Picture ReadTiff(const char* path) {
    // libtiff opens the file itself by path; the FILE that FloorConvert opened is not used for
    // TIFF.
    TIFF* tiff = TIFFOpen(path, "r");
    if (tiff == nullptr) Fail("cannot open TIFF");
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bits = 0;
    uint16_t samples = 0;
    uint16_t planar = 0;
    uint16_t photometric = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    if (bits != 8 || samples != 3 || planar != PLANARCONFIG_CONTIG ||
        photometric != PHOTOMETRIC_RGB || TIFFIsTiled(tiff)) {
        Fail("only 8-bit RGB TIFF in strips");
    }
    Picture picture;
    Allocate(picture, static_cast<int>(width), static_cast<int>(height));
    // Strips decode straight into the picture: they are its rows in order.
    uint8_t* at = picture.rgb.get();
    const size_t total = picture.Stride() * height;
    for (uint32_t strip = 0; strip < TIFFNumberOfStrips(tiff); ++strip) {
        // The size passed is the room left in the buffer, so each strip lands right after the
        // previous one and cannot run past the end.
        const tmsize_t got = TIFFReadEncodedStrip(
            tiff, strip, at, static_cast<tmsize_t>(total - (at - picture.rgb.get())));
        if (got < 0) Fail("damaged TIFF strip");
        at += got;
    }
    TIFFClose(tiff);
    return picture;
}

void WriteJpeg(const Picture& picture, const char* path, double* finishSeconds) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) Fail("cannot write the destination");
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, file);
    c.image_width = static_cast<JDIMENSION>(picture.width);
    c.image_height = static_cast<JDIMENSION>(picture.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    c.optimize_coding = TRUE;
    jpeg_set_quality(&c, kQuality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = picture.rgb.get() + c.next_scanline * picture.Stride();
        jpeg_write_scanlines(&c, &row, 1);
    }
    // The time from here to the end of jpeg_finish_compress is what FloorSplit reports as
    // finishSeconds.
    const double rowsIn = CpuSeconds();
    jpeg_finish_compress(&c);
    if (finishSeconds != nullptr) {
        *finishSeconds = CpuSeconds() - rowsIn;
    }
    jpeg_destroy_compress(&c);
    if (std::fclose(file) != 0) Fail("write failed");
}

}  // namespace

namespace tolvane::bench {

void FloorConvert(const char* source, const char* destination, FloorSplit* split) {
    // The start time is taken before the open, so decodeSeconds includes opening the file and
    // checking its format.
    const double start = CpuSeconds();
    std::FILE* file = std::fopen(source, "rb");
    if (file == nullptr) Fail("cannot open the source");
    uint8_t magic[4] = {};
    if (std::fread(magic, 1, 4, file) != 4) Fail("source too short");
    // Rewinding lets each reader parse its header from byte 0.
    std::rewind(file);
    Picture picture;
    // The checks are the format signatures: FF D8 for JPEG, the PNG signature, "BM", and both byte
    // orders of TIFF.
    if (magic[0] == 0xFF && magic[1] == 0xD8) {
        picture = ReadJpeg(file);
    } else if (std::memcmp(magic, "\x89PNG", 4) == 0) {
        picture = ReadPng(file);
    } else if (magic[0] == 'B' && magic[1] == 'M') {
        picture = ReadBmp(file);
    } else if (std::memcmp(magic, "II*", 3) == 0 || std::memcmp(magic, "MM\0*", 4) == 0) {
        picture = ReadTiff(source);
    } else {
        Fail("unknown format");
    }
    std::fclose(file);
    const double decoded = CpuSeconds();
    WriteJpeg(picture, destination, split != nullptr ? &split->finishSeconds : nullptr);
    if (split != nullptr) {
        split->decodeSeconds = decoded - start;
        split->encodeSeconds = CpuSeconds() - decoded;
    }
}

}  // namespace tolvane::bench
