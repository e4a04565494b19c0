/*
 * Tests the JPEG reader: Open reads and checks the header, refusing files it cannot or should not
 * decode, and Decode, which works only after Open returned 1, fills the ImageBuffer and reports
 * progress. Files are written through the fixtures or libjpeg directly, then damaged by patching
 * the frame header or inserting a segment after SOI. Refusals are checked under
 * ExpectNothingLargeMade, so a bad header must fail before any large allocation. Tests of the
 * fixture also fail if the private temp folder has leftovers when they end. Orientation tests
 * store a picture turned by the inverse of each EXIF tag and expect Decode to return it upright.
 */
#include "engine/codecs/jpeg_reader.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <vector>

#include "engine/image_orientation.h"
#include "engine/platform/file_replacement.h"
#include "support/fixtures.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using test::Picture;

// Average absolute difference over the first `count` samples; `a` must hold at least that many.
// For example, samples 10 and 20 against 12 and 17 give (2 + 3) / 2 = 2.5.
double MeanDifference(const Picture& a, const uint8_t* b, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += std::abs(int(a.samples[i]) - int(b[i]));
    return sum / static_cast<double>(count);
}

class JpegReaderTest : public ::testing::Test {
  protected:
    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;

    // Whatever a decode puts in the private temp folder must be gone by the end of the test,
    // whether it succeeded or failed.
    void TearDown() override { EXPECT_TRUE(m_temp.Leftovers().empty()); }

    // Returns -1 when Open refuses, so a caller can tell a refused header from a Decode that
    // returned 0.
    int32_t Decode(const std::string& path, ImageBuffer& image,
                   ProgressCallback callback = nullptr) {
        JpegReader codec;
        if (codec.Open(path.c_str(), &image, callback) != 1) return -1;
        return codec.Decode();
    }
};

TEST_F(JpegReaderTest, DecodesColourAndGrayIntoTheirForms) {
    // Colour comes out as 24 bits per pixel and grey as 8, neither with a palette; the bound of 8
    // leaves room for the loss of quality 95.
    for (int components : {3, 1}) {
        Picture picture = test::MakePattern(40, 24, components);
        const std::string path = m_dir.File("pattern.jpg");
        test::WriteJpeg(path, picture, 95);
        ImageBuffer image;
        ASSERT_EQ(1, Decode(path, image));
        EXPECT_EQ(40, image.Width());
        EXPECT_EQ(24, image.Height());
        EXPECT_EQ(components == 3 ? 24u : 8u, image.BitsPerPixel());
        EXPECT_EQ(0, image.PaletteSize());
        EXPECT_LT(MeanDifference(picture, image.Pixels(), picture.samples.size()), 8.0)
            << "rows arrive as red, green, blue (or grey) in file order";
    }
}

// The progressive file's decode is measured against the baseline file as test::ReadJpeg decodes
// it, so both scan orders must give nearly the same pixels.
TEST_F(JpegReaderTest, ProgressiveDecodesLikeBaseline) {
    Picture picture = test::MakePattern(33, 17, 3);
    test::WriteJpeg(m_dir.File("base.jpg"), picture, 90, false);
    test::WriteJpeg(m_dir.File("prog.jpg"), picture, 90, true);
    ImageBuffer base, prog;
    ASSERT_EQ(1, Decode(m_dir.File("base.jpg"), base));
    ASSERT_EQ(1, Decode(m_dir.File("prog.jpg"), prog));
    EXPECT_LT(MeanDifference(test::ReadJpeg(m_dir.File("base.jpg")), prog.Pixels(),
                             picture.samples.size()),
              2.0);
}

// A small real JPEG whose frame header says `height` x `width` and whose
// component count is `components`.
std::vector<uint8_t> WithFrame(std::vector<uint8_t> bytes, uint16_t height, uint16_t width,
                               int components = -1) {
    // In an SOF0 or SOF2 segment the marker and length take 4 bytes and the precision 1, so height
    // sits at +5, width at +7 and the component count at +9. Only the first frame header is
    // patched, and a file without one comes back unchanged.
    for (size_t i = 0; i + 9 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
            bytes[i + 5] = static_cast<uint8_t>(height >> 8);
            bytes[i + 6] = static_cast<uint8_t>(height);
            bytes[i + 7] = static_cast<uint8_t>(width >> 8);
            bytes[i + 8] = static_cast<uint8_t>(width);
            if (components >= 0) bytes[i + 9] = static_cast<uint8_t>(components);
            break;
        }
    }
    return bytes;
}

// The file with `segment` (marker and all) right after SOI.
std::vector<uint8_t> WithSegment(std::vector<uint8_t> bytes, std::vector<uint8_t> segment) {
    // The 2 bytes skipped are SOI, so the new segment comes before every segment already in the
    // file.
    bytes.insert(bytes.begin() + 2, segment.begin(), segment.end());
    return bytes;
}

TEST_F(JpegReaderTest, OpenRefusesWhatIsNoUsableJpeg) {
    test::WriteJpeg(m_dir.File("ok.jpg"), test::MakePattern(8, 8, 1));
    const std::vector<uint8_t> ok = test::ReadFileBytes(m_dir.File("ok.jpg"));
    // A Huffman table whose 16 counts add up to 16 x 255 symbols.
    // Spelled out: GCC 12 at -O3 reports a false -Warray-bounds inside
    // vector::insert for the same bytes appended.
    const std::vector<uint8_t> dht = {0xFF, 0xC4, 0x00, 0x13, 0x00, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The comment case's length field of 0xFFFF claims 65535 bytes in a file far shorter. The
    // Huffman segment's length of 19 covers only the 16 counts, so 4080 symbols are claimed and
    // none are given.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"one-byte", {0xFF}},
        {"soi-only", {0xFF, 0xD8}},
        {"soi-then-garbage", {0xFF, 0xD8, 'h', 'e', 'l', 'l', 'o', 0, 1, 2, 3}},
        {"png-signature", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}},
        // Zero rows (and no DNL marker), zero columns, no components.
        {"sof-with-zero-height", WithFrame(ok, 0, 8)},
        {"sof-with-zero-width", WithFrame(ok, 8, 0)},
        {"sof-with-no-components", WithFrame(ok, 8, 8, 0)},
        {"sof-beyond-libjpeg-limit", WithFrame(ok, 65535, 65535)},
        {"comment-running-past-the-end", WithSegment(ok, {0xFF, 0xFE, 0xFF, 0xFF, 'x'})},
        {"huffman-table-of-4080-symbols", WithSegment(ok, dht)},
    };
    // Each case gets its own file, named after the case, and both Open and the Decode that follows
    // must return 0.
    for (const Case& c : cases) {
        const std::string path = m_dir.File(c.name);
        test::WriteFileBytes(path, c.bytes);
        ImageBuffer image;
        JpegReader codec;
        test::ExpectNothingLargeMade(m_temp, [&] {
            EXPECT_EQ(0, codec.Open(path.c_str(), &image, nullptr)) << c.name;
            EXPECT_EQ(0, codec.Decode()) << c.name << ": nothing is open";
        });
    }
    JpegReader codec;
    ImageBuffer image;
    // A path that does not exist is refused the same way as a bad file.
    EXPECT_EQ(0, codec.Open(m_dir.File("missing.jpg").c_str(), &image, nullptr));
}

// Written with libjpeg directly: each row is 32 bytes, 8 pixels of 4 components at 128. Open
// refuses the result.
TEST_F(JpegReaderTest, OpenRefusesFourComponentFiles) {
    const std::string path = m_dir.File("cmyk.jpg");
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        jpeg_stdio_dest(&c, f);
        c.image_width = 8;
        c.image_height = 8;
        c.input_components = 4;
        c.in_color_space = JCS_CMYK;
        jpeg_set_defaults(&c);
        jpeg_start_compress(&c, TRUE);
        std::vector<uint8_t> row(32, 128);
        JSAMPROW p = row.data();
        while (c.next_scanline < 8) jpeg_write_scanlines(&c, &p, 1);
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::fclose(f);
    }
    ImageBuffer image;
    JpegReader codec;
    EXPECT_EQ(0, codec.Open(path.c_str(), &image, nullptr));
}

// Cutting to two thirds keeps the header and loses the end of the entropy data, yet the decode
// returns 1 with all 64 rows.
TEST_F(JpegReaderTest, TruncatedEntropyDataStillDecodes) {
    Picture picture = test::MakePattern(64, 64, 3);
    test::WriteJpeg(m_dir.File("full.jpg"), picture, 90);
    std::vector<uint8_t> bytes = test::ReadFileBytes(m_dir.File("full.jpg"));
    bytes.resize(bytes.size() * 2 / 3);
    test::WriteFileBytes(m_dir.File("cut.jpg"), bytes);
    ImageBuffer image;
    ASSERT_EQ(1, Decode(m_dir.File("cut.jpg"), image));
    EXPECT_EQ(64, image.Height());
}

// 65500 x 65500 is the largest frame libjpeg takes; its store would need
// 12 GB, so Decode fails before making it or asking libjpeg for memory.
TEST_F(JpegReaderTest, LargestFrameFailsBeforeAnyLargeAllocation) {
    // Here Open accepts the header, and the refusal comes from Decode. The store is 65500 x 65500
    // = 4,290,250,000 pixels at 3 bytes each.
    test::WriteJpeg(m_dir.File("ok.jpg"), test::MakePattern(8, 8, 3));
    test::WriteFileBytes(m_dir.File("huge.jpg"),
                         WithFrame(test::ReadFileBytes(m_dir.File("ok.jpg")), 65500, 65500));
    ImageBuffer image;
    JpegReader codec;
    test::ExpectNothingLargeMade(m_temp, [&] {
        ASSERT_EQ(1, codec.Open(m_dir.File("huge.jpg").c_str(), &image, nullptr));
        EXPECT_EQ(0, codec.Decode());
    });
}

// A progressive header claiming 30000 x 30000: its pixel store would fit,
// but libjpeg's coefficient buffers would take 2.7 GB of memory.
TEST_F(JpegReaderTest, ProgressiveFrameBeyondTheMemoryBudgetIsRefused) {
    // Unlike the baseline frame above, this progressive one is refused by Open itself.
    test::WriteJpeg(m_dir.File("ok.jpg"), test::MakePattern(16, 16, 3), 90, true);
    test::WriteFileBytes(m_dir.File("huge.jpg"),
                         WithFrame(test::ReadFileBytes(m_dir.File("ok.jpg")), 30000, 30000));
    ImageBuffer image;
    JpegReader codec;
    test::ExpectNothingLargeMade(
        m_temp, [&] { EXPECT_EQ(0, codec.Open(m_dir.File("huge.jpg").c_str(), &image, nullptr)); });
}

TEST_F(JpegReaderTest, DecodeFailsWhenThePixelStoreCannotBeMade) {
    test::WriteJpeg(m_dir.File("a.jpg"), test::MakePattern(8, 8, 3));
    ImageBuffer image;
    JpegReader codec;
    ASSERT_EQ(1, codec.Open(m_dir.File("a.jpg").c_str(), &image, nullptr));
    // With TMPDIR pointing at a folder that does not exist, the pixel store cannot be made, so a
    // decode that opened fine fails.
    setenv("TMPDIR", (m_temp.Path() + "/missing").c_str(), 1);
    EXPECT_EQ(0, codec.Decode());
    EXPECT_EQ(0, codec.Decode()) << "a failed decode leaves the codec closed";
}

TEST_F(JpegReaderTest, ReportsEachRowAndTheEnd) {
    test::WriteJpeg(m_dir.File("four.jpg"), test::MakePattern(5, 4, 3));
    // The progress record is global, so it is cleared to hold only this decode's events.
    test::g_progress.clear();
    ImageBuffer image;
    ASSERT_EQ(1, Decode(m_dir.File("four.jpg"), image, &test::RecordProgress));
    using Calls = std::vector<test::ProgressEvent>;
    // A 4-row picture gives one event per row at 25, 50, 75 and 100 percent, then a fifth event,
    // equal to the fourth, for the end.
    EXPECT_EQ((Calls{{1, 25, 0, 0}, {1, 50, 1, 0}, {1, 75, 2, 0}, {1, 100, 3, 0}, {1, 100, 3, 0}}),
              test::g_progress);
}

TEST(ProgressPercentTest, TruncatesTheDoubleQuotient) {
    // The first argument counts the rows before this one: (28 + 1) / 100 * 100 is computed in
    // double and truncated. Likewise (0 + 1) / 3 * 100 = 33.3 gives 33.
    EXPECT_EQ(28, ProgressPercent(28, 100)) << "29 / 100 * 100 is just below 29";
    EXPECT_EQ(100, ProgressPercent(99, 100));
    EXPECT_EQ(33, ProgressPercent(0, 3));
}

// EXIF orientation: a picture stored turned, with the tag saying how, must
// come out upright; a damaged or missing tag changes nothing.
class JpegOrientationTest : public JpegReaderTest, public ::testing::WithParamInterface<int> {};

TEST_P(JpegOrientationTest, TaggedPictureComesOutUpright) {
    const int orientation = GetParam();
    // Tall upright reference with one bright corner (top left).
    Picture upright(test::MakePattern(16, 32, 1));
    // A 16-wide, 32-tall black picture with an 8 x 8 white block in its top-left corner.
    std::fill(upright.samples.begin(), upright.samples.end(), 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) upright.samples[y * 16 + x] = 255;
    // Store it the way a camera would for this tag: the inverse turn.
    ImageBuffer stored;
    ASSERT_TRUE(stored.Create(16, 32, 8, 0));
    std::copy(upright.samples.begin(), upright.samples.end(), stored.Pixels());
    // Indexed by tag, with entry 0 unused. Tags 6 and 8 are quarter turns in opposite directions,
    // so each undoes the other. Every other tag undoes itself.
    const int inverse[] = {1, 1, 2, 3, 4, 5, 8, 7, 6};
    ASSERT_TRUE(MakeUpright(stored, inverse[orientation]));
    Picture file{stored.Width(), stored.Height(), 1,
                 std::vector<uint8_t>(stored.Pixels(), stored.Pixels() + 16 * 32)};
    test::WriteJpeg(m_dir.File("tagged.jpg"), file, 95, false,
                    test::ExifOrientationBlock(orientation, orientation % 2 == 0));
    ImageBuffer image;
    ASSERT_EQ(1, Decode(m_dir.File("tagged.jpg"), image));
    // Whatever the tag, the decoded picture must again be 16 wide and 32 tall.
    ASSERT_EQ(16, image.Width());
    ASSERT_EQ(32, image.Height());
    // One sample inside each corner: only the top-left one lies in the white block.
    EXPECT_GT(image.Row(2)[2], 200) << "bright corner at the top left";
    EXPECT_LT(image.Row(29)[13], 50);
    EXPECT_LT(image.Row(2)[13], 50);
    EXPECT_LT(image.Row(29)[2], 50);
}

// Range's end is exclusive, so this covers tags 1 to 8.
INSTANTIATE_TEST_SUITE_P(Tags, JpegOrientationTest, ::testing::Range(1, 9));

// Each block is a damaged form of a tag-6 block. A working tag would turn the 16 x 8 picture to 8
// x 16, so a width of 16 shows the tag was ignored.
TEST_F(JpegReaderTest, DamagedExifBlocksDecodeAsStored) {
    std::vector<uint8_t> good = test::ExifOrientationBlock(6);
    auto withByte = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> b = good;
        b[at] = value;
        return b;
    };
    // Offsets count from the 'Exif' start, with the TIFF header at 6: byte order at 6, magic 42 at
    // 8, IFD offset at 10, entry count at 14, first entry at 16 with its type at 18 and value at
    // 22. Tags run from 1 to 8, so 9 is out of range.
    const std::vector<std::vector<uint8_t>> blocks = {
        {'E', 'x', 'i', 'f', 0, 0, 'I', 'I'},                // cut inside the header
        std::vector<uint8_t>(good.begin(), good.end() - 8),  // cut inside the entry
        withByte(6, 'X'),                                    // unknown byte order
        withByte(8, 43),                                     // not a TIFF header
        withByte(10, 0xF0),                                  // IFD offset past the block
        withByte(14, 0xFF),                                  // entry count past the block
        withByte(22, 9),                                     // value out of range
        withByte(16 + 2, 4),                                 // wrong type
    };
    for (size_t i = 0; i < blocks.size(); ++i) {
        test::WriteJpeg(m_dir.File("damaged.jpg"), test::MakePattern(16, 8, 3), 90, false,
                        blocks[i]);
        ImageBuffer image;
        ASSERT_EQ(1, Decode(m_dir.File("damaged.jpg"), image)) << i;
        EXPECT_EQ(16, image.Width()) << "block " << i << " must not turn the picture";
    }
}

TEST_F(JpegReaderTest, CorpusOrientationFilesMatchTheirUprightOriginal) {
    const std::string root = test::CorpusPath("jpeg/exif-orientation");
    // Without the corpus the test is skipped, not failed.
    if (root.empty()) GTEST_SKIP() << "picture corpus not present";
    for (const char* set : {"Landscape", "Portrait"}) {
        ImageBuffer reference;
        // Set_0 is the untagged original. Set_1 to Set_8 carry tags 1 to 8 and must decode to its
        // size and, allowing for their re-encoding, to its pixels.
        ASSERT_EQ(1, Decode(root + "/" + set + "_0.jpg", reference));
        // The reference takes Stride * Height bytes, so any row padding is included when it is
        // compared byte for byte.
        const Picture expected{
            reference.Width(), reference.Height(), 3,
            std::vector<uint8_t>(reference.Pixels(),
                                 reference.Pixels() + reference.Stride() * reference.Height())};
        for (int n = 1; n <= 8; ++n) {
            ImageBuffer image;
            const std::string path = root + "/" + set + "_" + std::to_string(n) + ".jpg";
            ASSERT_EQ(1, Decode(path, image)) << path;
            ASSERT_EQ(expected.width, image.Width()) << path;
            ASSERT_EQ(expected.height, image.Height()) << path;
            EXPECT_LT(MeanDifference(expected, image.Pixels(), expected.samples.size()), 12.0)
                << path;
        }
    }
}
}  // namespace
}  // namespace tolvane
