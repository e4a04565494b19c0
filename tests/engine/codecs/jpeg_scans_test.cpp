// Files of several scans (progressive, or sequential with one scan per
// component) are read scan by scan, their rows made while the last scan is
// read. The pixels must stay those of libjpeg reading every scan first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <jpeglib.h>

#include "engine/codecs/jpeg_reader.h"
#include "engine/image_buffer.h"
#include "support/fixtures.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using Bytes = std::vector<uint8_t>;

// libjpeg on its own, as the reader used to run it: every scan absorbed by
// jpeg_start_decompress, then the rows, nothing read after the last row.
// Empty when libjpeg gives up, and for the four-component files that the
// reader refuses.
Bytes WholeDecode(const std::string& path) {
    try {
        test::Picture picture = test::ReadJpeg(path, false);
        return picture.components == 4 ? Bytes() : picture.samples;
    } catch (...) {
        return {};
    }
}

Bytes ReaderDecode(const std::string& path) {
    ImageBuffer image;
    JpegReader codec;
    if (codec.Open(path.c_str(), &image, nullptr) != 1 || codec.Decode() != 1) {
        return {};
    }
    return Bytes(image.Pixels(), image.Pixels() + static_cast<size_t>(image.Stride()) *
                                                      static_cast<size_t>(image.Height()));
}

enum class Scans { kProgressive, kOneScanPerComponent };

// A JPEG of the test pattern with the given scan layout; `restartRows` > 0
// puts restart markers into the coded data every so many block rows.
Bytes WriteScans(const std::string& path, int width, int height, int components, Scans scans,
                 int restartRows = 0) {
    const test::Picture picture = test::MakePattern(width, height, components);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    jpeg_compress_struct c;
    jpeg_error_mgr error;
    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, file);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.restart_in_rows = restartRows;
    std::vector<jpeg_scan_info> script;
    if (scans == Scans::kProgressive) {
        jpeg_simple_progression(&c);
    } else {
        for (int k = 0; k < components; ++k) {
            script.push_back({1, {k, 0, 0, 0}, 0, 63, 0, 0});
        }
        c.scan_info = script.data();
        c.num_scans = static_cast<int>(script.size());
    }
    jpeg_start_compress(&c, TRUE);
    const size_t stride = static_cast<size_t>(width) * components;
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.samples.data() + c.next_scanline * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(file);
    return test::ReadFileBytes(path);
}

// Where the last scan's header starts.
size_t LastScan(const Bytes& bytes) {
    size_t last = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) last = i;
    }
    return last;
}

Bytes Inserted(Bytes bytes, size_t at, const Bytes& segment) {
    bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), segment.begin(), segment.end());
    return bytes;
}

struct ScanCase {
    std::string name;
    Bytes bytes;
};

std::vector<ScanCase> ScanCases(const test::ScopedTempDir& dir) {
    const std::string scratch = dir.File("scratch.jpg");
    const Bytes progressive = WriteScans(scratch, 157, 93, 3, Scans::kProgressive);
    const Bytes grey = WriteScans(scratch, 61, 130, 1, Scans::kProgressive);
    const Bytes restarts = WriteScans(scratch, 157, 93, 3, Scans::kProgressive, 2);
    const Bytes perComponent = WriteScans(scratch, 157, 93, 3, Scans::kOneScanPerComponent);
    const Bytes comment = {0xFF, 0xFE, 0x00, 0x06, 'n', 'o', 't', 'e'};
    std::vector<ScanCase> cases = {
        {"progressive", progressive},
        {"progressive-grey", grey},
        {"progressive-with-restart-markers", restarts},
        {"one-scan-per-component", perComponent},
        // A marker between the last scan and the end: that scan is not
        // known to be the last until libjpeg has read past it.
        {"comment-before-the-end", Inserted(progressive, progressive.size() - 2, comment)},
        {"comment-before-the-last-scan", Inserted(progressive, LastScan(progressive), comment)},
        {"bytes-after-the-end", Inserted(progressive, progressive.size(), {1, 2, 0xFF, 0xD9, 3})},
    };
    // Cut short in the first scans, in the last one, and just before the
    // end marker: libjpeg makes up what is missing, either way the same.
    for (const size_t cut :
         {progressive.size() / 5, progressive.size() / 2,
          (LastScan(progressive) + progressive.size()) / 2, progressive.size() - 2}) {
        cases.push_back({"cut-at-" + std::to_string(cut),
                         Bytes(progressive.begin(), progressive.begin() + cut)});
    }
    // The last scan's header damaged: libjpeg gives up, as it did.
    Bytes damaged = progressive;
    damaged[LastScan(progressive) + 4] = 9;  // components in the scan
    cases.push_back({"last-scan-header-damaged", damaged});
    return cases;
}

TEST(JpegScansTest, ReadScanByScanGivesThePixelsOfReadingEveryScanFirst) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    for (const ScanCase& c : ScanCases(dir)) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name + ".jpg");
        test::WriteFileBytes(path, c.bytes);
        EXPECT_EQ(WholeDecode(path), ReaderDecode(path));
    }
    EXPECT_TRUE(temp.Leftovers().empty());
}

// Every JPEG of the corpus that is stored upright (the reader turns the
// others after decoding).
TEST(JpegScansTest, CorpusFilesGiveThePixelsOfReadingEveryScanFirst) {
    const std::vector<test::CorpusEntry> entries = test::CorpusManifest("jpeg/");
    if (entries.empty()) {
        GTEST_SKIP() << "no picture corpus beside this checkout";
    }
    test::PrivateTempFolder temp;
    int compared = 0;
    for (const test::CorpusEntry& entry : entries) {
        const std::string path = test::CorpusPath(entry.path);
        bool turned = false;
        try {
            turned = test::ReadJpegInfo(path).hasExif;
        } catch (...) {
        }
        if (turned) {
            continue;
        }
        SCOPED_TRACE(entry.path);
        const Bytes whole = WholeDecode(path);
        const Bytes read = ReaderDecode(path);
        // A file libjpeg refuses at its header is refused before either
        // decode; anything it decodes must come out the same.
        if (!whole.empty()) {
            EXPECT_EQ(whole, read);
            ++compared;
        }
    }
    EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace tolvane
