/*
 * Builds small broken or unusual image files on disk for the tests. Most functions write a valid
 * file with the fixture writers and then patch or cut its bytes through ReadFileBytes and
 * WriteFileBytes. The four-component JPEG and the TIFF writer call libjpeg and libtiff directly.
 * Each function overwrites the file at its path and keeps no shared state.
 */
#include "support/faulty_files.h"

#include <jpeglib.h>
#include <tiffio.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "support/fixtures.h"
#include "support/test_support.h"

namespace tolvane::test {

void WriteFourComponentJpeg(const std::string& path, int colourSpace) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    jpeg_compress_struct c;
    jpeg_error_mgr error;
    // Only libjpeg's standard error handler is installed here, so a libjpeg error does not arrive
    // as a C++ exception, unlike in WriteJpeg.
    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, file);
    c.image_width = 8;
    c.image_height = 8;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    // This must come after jpeg_set_defaults, which picks a stored colour space from
    // in_color_space; here the CMYK input is stored in the colour space the caller asks for.
    jpeg_set_colorspace(&c, static_cast<J_COLOR_SPACE>(colourSpace));
    jpeg_start_compress(&c, TRUE);
    // A row is 8 pixels of 4 components, 32 bytes, all 128, and the same row is fed for each of
    // the 8 lines.
    std::vector<uint8_t> row(32, 128);
    JSAMPROW pointer = row.data();
    while (c.next_scanline < 8) jpeg_write_scanlines(&c, &pointer, 1);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(file);
}

void WriteTwelveBitJpeg(const std::string& path) {
    WriteJpeg(path, MakePattern(16, 16, 3), 92);
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    // Looks for the first SOF0 marker, FF C0. The precision byte follows the two marker bytes and
    // the two length bytes, so it sits at i + 4; the loop bound keeps that index inside the file.
    for (size_t i = 0; i + 4 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            bytes[i + 4] = 12;  // the sample precision
            break;
        }
    }
    WriteFileBytes(path, bytes);
}

void WriteCutJpeg(const std::string& path, std::size_t bytes) {
    WriteJpeg(path, MakePattern(256, 256, 3), 92);
    std::vector<uint8_t> whole = ReadFileBytes(path);
    // A count larger than the file leaves the file whole.
    whole.resize(std::min(bytes, whole.size()));
    WriteFileBytes(path, whole);
}

void WritePngWithBadCrc(const std::string& path) {
    PngFixture fixture;
    fixture.width = 16;
    fixture.height = 8;
    fixture.samples = MakePattern(16, 8, 3).samples;
    WritePng(path, fixture);
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    bytes[29] ^= 0x55;  // the IHDR chunk's CRC: signature 8, chunk 8 + 13
    WriteFileBytes(path, bytes);
}

void WritePcxOfUnknownVersion(const std::string& path) {
    PcxHeader header;
    header.bitsPerPlane = 1;
    header.planes = 4;
    Bytes bytes = EncodedFile(header, {Bytes(4, 0), Bytes(4, 0)});
    // Overwrites the version byte, which HeaderBytes always sets to 5.
    bytes[1] = 9;
    WriteFileBytes(path, bytes);
}

void WriteTiffWithDamagedStrip(const std::string& path) {
    const uint32_t width = 32;
    const uint32_t height = 48;
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // 48 rows at 16 rows per strip make three strips, so strip index 1 is the middle one.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<uint8_t> row(width * 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width * 3; ++x) row[x] = static_cast<uint8_t>(x * 7 + y * 3);
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
    // The middle strip's code becomes garbage.
    TIFF* again = TIFFOpen(path.c_str(), "r");
    if (again == nullptr) {
        throw std::runtime_error("cannot read " + path);
    }
    uint64_t* offsets = nullptr;
    TIFFGetField(again, TIFFTAG_STRIPOFFSETS, &offsets);
    const uint64_t offset = offsets[1];
    TIFFClose(again);
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    // The first three bytes of the middle strip's LZW code become FF, while strips 0 and 2 keep
    // their data.
    bytes[offset] = 0xFF;
    bytes[offset + 1] = 0xFF;
    bytes[offset + 2] = 0xFF;
    WriteFileBytes(path, bytes);
}

}  // namespace tolvane::test
