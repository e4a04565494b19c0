// The bitmap suite of the shared corpus (g/ valid, q/ questionable, b/ bad
// files) and the other corpus bitmaps, each pinned: converted, in which
// form, with which warnings and against which reference decode; or refused,
// and why. Reference decodes are Pillow's, run as a separate program; the
// comparisons that need it skip themselves without Python or Pillow, and
// everything skips without the corpus.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/codecs/bmp_reader.h"
#include "engine/codecs/jpeg_writer.h"
#include "engine/convert.h"
#include "engine/image_buffer.h"
#include "support/fixtures.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

// ---- Pillow's decode ----------------------------------------------------------

const char* const kPillowScript = TOLVANE_SOURCE_DIR "/tests/support/pillow_decode.py";

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string PillowCommand(const std::string& argument) {
    return Quoted(TOLVANE_PYTHON3) + " " + Quoted(kPillowScript) + " " + Quoted(argument);
}

bool PillowAvailable() {
    static const bool available =
        std::string(TOLVANE_PYTHON3).empty()
            ? false
            : std::system((PillowCommand("--check") + " >/dev/null 2>&1").c_str()) == 0;
    return available;
}

// Pillow's decode as red, green, blue; nothing when it does not read the file.
std::optional<test::Picture> PillowDecode(const std::string& path) {
    struct PipeCloser {
        void operator()(std::FILE* pipe) const { pclose(pipe); }
    };
    std::unique_ptr<std::FILE, PipeCloser> pipe(
        popen((PillowCommand(path) + " 2>/dev/null").c_str(), "r"));
    if (pipe == nullptr) {
        return std::nullopt;
    }
    test::Picture picture;
    picture.components = 3;
    if (std::fscanf(pipe.get(), "P6 %d %d 255", &picture.width, &picture.height) != 2 ||
        std::fgetc(pipe.get()) != '\n' || picture.width < 1 || picture.height < 1) {
        return std::nullopt;
    }
    picture.samples.resize(static_cast<size_t>(picture.width) * picture.height * 3);
    if (std::fread(picture.samples.data(), 1, picture.samples.size(), pipe.get()) !=
        picture.samples.size()) {
        return std::nullopt;
    }
    return picture;
}

// ---- comparing pictures -------------------------------------------------------

double Psnr(const test::Picture& a, const test::Picture& b) {
    if (a.width != b.width || a.height != b.height || a.samples.size() != b.samples.size()) {
        return 0;
    }
    double squares = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        const double difference = a.samples[i] - b.samples[i];
        squares += difference * difference;
    }
    if (squares == 0) {
        return std::numeric_limits<double>::infinity();
    }
    return 10 * std::log10(255.0 * 255.0 * a.samples.size() / squares);
}

// This reader's decode, before any colour transform or JPEG, as red, green,
// blue; and palette entry 0's colour for a palette picture.
struct OurDecode {
    test::Picture picture;
    std::optional<PaletteEntry> firstEntry;
};

std::optional<OurDecode> DecodeWithTheReader(const std::string& path) {
    ImageBuffer image;
    BmpReader reader;
    if (reader.Open(path.c_str(), &image, nullptr) != 1 || reader.Decode() != 1) {
        return std::nullopt;
    }
    ImageBuffer rgb;
    if (!image.ConvertTo(rgb, 24)) {
        return std::nullopt;
    }
    OurDecode decode;
    decode.picture = {
        rgb.Width(), rgb.Height(), 3,
        std::vector<uint8_t>(rgb.Pixels(),
                             rgb.Pixels() + static_cast<size_t>(rgb.Stride()) * rgb.Height())};
    if (image.PaletteSize() > 0) {
        decode.firstEntry = image.PaletteEntries()[0];
    }
    return decode;
}

// Our decode matches Pillow's to within a level here and there: 5- and
// 6-bit channels are scaled with rounding here, truncated there.
constexpr double kDecodePsnr = 48;
// A JPEG is far from any decode of a dithered palette picture, so the
// converted file is held against what the same encoder makes of the
// reference: loosely, for those levels here and there.
constexpr double kJpegPsnr = 40;
constexpr int32_t kJpegQuality = 95;

// The picture through the writer, as a conversion of it would encode it,
// and decoded again.
test::Picture EncodedAndDecoded(const test::Picture& picture, const std::string& path) {
    ImageBuffer image;
    if (!image.Create(picture.width, picture.height, 24, 0)) {
        return {};
    }
    std::copy(picture.samples.begin(), picture.samples.end(), image.Pixels());
    JpegWriter writer;
    if (writer.Save(path.c_str(), image, kJpegQuality, 1, 1, 0, nullptr) != 1) {
        return {};
    }
    return test::ReadJpeg(path);
}

// ---- the pins -----------------------------------------------------------------

// What a converted file's pixels are checked against.
enum class Reference {
    kNone,             // nothing else reads it
    kPillow,           // Pillow's decode of the file
    kPillowOfTwin,     // Pillow's decode of `twin`, the same picture stored otherwise
    kTwinWhereReached  // the same where runs reach; palette entry 0 where they do not
};

struct SuiteFile {
    const char* path;  // under the corpus root
    const char* why;
    // Converted: the image's depth; 0: refused, for `reason`.
    uint32_t bits;
    int32_t reason = kReasonNone;
    int32_t variant = kVariantNone;
    std::vector<int32_t> warnings = {};
    Reference reference = Reference::kPillow;
    const char* twin = "";
    // Its profile changes its colours on the way to the JPEG (which the
    // colour profile tests hold against littleCMS).
    bool transformed = false;
};

constexpr int32_t kCorrupt = kWarningCorruptData;
constexpr int32_t kDamaged = kReasonDamaged;
constexpr int32_t kUnsupported = kReasonUnsupportedVariant;

const std::vector<SuiteFile>& SuiteFiles() {
    static const std::vector<SuiteFile> files = {
        // g/: valid files, each converted and matching Pillow's decode.
        {"bmp/bmpsuite/g/pal1.bmp", "1 bit, black and white", 8},
        {"bmp/bmpsuite/g/pal1bg.bmp", "1 bit, two colours", 8},
        {"bmp/bmpsuite/g/pal1wb.bmp", "1 bit, white first in the palette", 8},
        {"bmp/bmpsuite/g/pal4.bmp", "4 bits, 12 palette entries", 8},
        {"bmp/bmpsuite/g/pal4rle.bmp",
         "RLE4; Pillow 9.4 misreads its odd absolute runs",
         8,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kPillowOfTwin,
         "bmp/bmpsuite/g/pal4.bmp"},
        {"bmp/bmpsuite/g/pal8-0.bmp", "8 bits, a count of 0: 256 entries", 8},
        {"bmp/bmpsuite/g/pal8.bmp", "8 bits, 252 entries", 8},
        {"bmp/bmpsuite/g/pal8nonsquare.bmp", "8 bits, pixels twice as high as wide", 8},
        {"bmp/bmpsuite/g/pal8os2.bmp", "OS/2 core header, 3-byte palette entries", 8},
        {"bmp/bmpsuite/g/pal8rle.bmp", "RLE8", 8},
        {"bmp/bmpsuite/g/pal8topdown.bmp", "8 bits, top row first", 8},
        {"bmp/bmpsuite/g/pal8v4.bmp", "version 4 header", 8},
        {"bmp/bmpsuite/g/pal8v5.bmp", "version 5 header", 8},
        {"bmp/bmpsuite/g/pal8w124.bmp", "rows of 124 bytes, no padding", 8},
        {"bmp/bmpsuite/g/pal8w125.bmp", "rows of 125 bytes, 3 padding", 8},
        {"bmp/bmpsuite/g/pal8w126.bmp", "rows of 126 bytes, 2 padding", 8},
        {"bmp/bmpsuite/g/rgb16-565.bmp", "16 bits, 5-6-5 bit fields", 24},
        {"bmp/bmpsuite/g/rgb16-565pal.bmp", "5-6-5 with an unused palette", 24},
        {"bmp/bmpsuite/g/rgb16.bmp", "16 bits, 5-5-5", 24},
        {"bmp/bmpsuite/g/rgb24.bmp", "24 bits", 24},
        {"bmp/bmpsuite/g/rgb24pal.bmp", "24 bits with an unused palette", 24},
        {"bmp/bmpsuite/g/rgb32.bmp", "32 bits, no masks", 24},
        {"bmp/bmpsuite/g/rgb32bf.bmp",
         "32 bits, masks in an unusual order, which Pillow 9.4 "
         "does not read",
         24,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kPillowOfTwin,
         "bmp/bmpsuite/g/rgb32.bmp"},
        // Other bitmaps of the corpus.
        {"bmp/libjpeg-turbo/shira_bird8.bmp", "24 bits, a photograph", 24},
        {"bmp/libjpeg-turbo/testimg.bmp", "8 bits, a photograph", 8},
        {"bmp/libjpeg-turbo/vgl_6434_0018a.bmp", "24 bits", 24},
        {"bmp/libjpeg-turbo/vgl_6548_0026a.bmp", "24 bits of grey", 24},

        // q/: questionable files.
        {"bmp/bmpsuite/q/pal1p1.bmp", "1 bit with a one-entry palette", 8},
        {"bmp/bmpsuite/q/pal2.bmp",
         "2 bits of grey, as Windows CE writes",
         8,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kNone},
        {"bmp/bmpsuite/q/pal2color.bmp",
         "2 bits of colour",
         8,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kNone},
        {"bmp/bmpsuite/q/pal4rlecut.bmp",
         "RLE4 ending rows and the picture early: the rest "
         "is palette entry 0",
         8,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kTwinWhereReached,
         "bmp/bmpsuite/g/pal4.bmp"},
        {"bmp/bmpsuite/q/pal4rletrns.bmp",
         "RLE4 skipping pixels by deltas: palette entry 0",
         8,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kTwinWhereReached,
         "bmp/bmpsuite/g/pal4.bmp"},
        {"bmp/bmpsuite/q/pal8offs.bmp", "a gap between palette and pixels", 8},
        {"bmp/bmpsuite/q/pal8os2sp.bmp", "OS/2 core header with 252 of the 256 entries", 8},
        {"bmp/bmpsuite/q/pal8os2v2-16.bmp",
         "OS/2 second header cut to 16 bytes, which Pillow "
         "does not read",
         8,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kPillowOfTwin,
         "bmp/bmpsuite/g/pal8.bmp"},
        {"bmp/bmpsuite/q/pal8os2v2.bmp", "OS/2 second header, 64 bytes", 8},
        {"bmp/bmpsuite/q/pal8oversizepal.bmp",
         "300 entries at 8 bits: the first 256 count",
         8,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kPillowOfTwin,
         "bmp/bmpsuite/g/pal8.bmp"},
        {"bmp/bmpsuite/q/pal8rletrns.bmp",
         "RLE8 skipping pixels by deltas: palette entry 0",
         8,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kTwinWhereReached,
         "bmp/bmpsuite/g/pal8.bmp"},
        {"bmp/bmpsuite/q/rgb16-231.bmp",
         "2-3-1 bit fields",
         24,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kNone},
        {"bmp/bmpsuite/q/rgb24jpeg.bmp", "holds a JPEG stream", 0, kUnsupported,
         kVariantBmpEmbeddedJpeg},
        {"bmp/bmpsuite/q/rgb24largepal.bmp", "24 bits with a 300-entry palette, unused", 24},
        {"bmp/bmpsuite/q/rgb24lprof.bmp", "links a profile by name, not followed", 24},
        {"bmp/bmpsuite/q/rgb24png.bmp", "holds a PNG stream", 0, kUnsupported,
         kVariantBmpEmbeddedPng},
        {"bmp/bmpsuite/q/rgb24prof.bmp", "embeds sRGB", 24},
        {"bmp/bmpsuite/q/rgb24prof2.bmp",
         "embeds a profile that swaps primaries",
         24,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kPillow,
         "",
         true},
        {"bmp/bmpsuite/q/rgb24rle24.bmp", "OS/2 24-bit run-length compression", 0, kUnsupported,
         kVariantBmpCompression},
        {"bmp/bmpsuite/q/rgb32-111110.bmp",
         "11-11-10 bit fields, which Pillow does not read",
         24,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kPillowOfTwin,
         "bmp/bmpsuite/g/rgb24.bmp"},
        {"bmp/bmpsuite/q/rgb32fakealpha.bmp", "fourth bytes set but no alpha mask: not alpha", 24},
        {"bmp/bmpsuite/q/rgb32h52.bmp",
         "a 52-byte header holding the masks",
         24,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kPillowOfTwin,
         "bmp/bmpsuite/g/rgb24.bmp"},
        {"bmp/bmpsuite/q/rgba16-4444.bmp",
         "4-4-4-4 with alpha, kept",
         32,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kNone},
        {"bmp/bmpsuite/q/rgba32.bmp",
         "an alpha mask in a version 5 header",
         32,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kNone},
        {"bmp/bmpsuite/q/rgba32abf.bmp",
         "Windows CE's alpha bit fields",
         32,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kNone},
        {"bmp/bmpsuite/q/rgba32h56.bmp",
         "a 56-byte header with the alpha mask",
         32,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kNone},

        // b/: bad files. Those whose damage lies in fields this reader does
        // not use convert, as they do for the other tools.
        {"bmp/bmpsuite/b/badbitcount.bmp", "30000 bits per pixel", 0, kUnsupported,
         kVariantBmpDepth},
        {"bmp/bmpsuite/b/badbitssize.bmp", "a wrong image size field, not used", 8},
        {"bmp/bmpsuite/b/baddens1.bmp", "a wild resolution, not used", 8},
        {"bmp/bmpsuite/b/baddens2.bmp", "a wild resolution, not used", 8},
        {"bmp/bmpsuite/b/badfilesize.bmp", "a wrong file size field, not used", 8},
        {"bmp/bmpsuite/b/badheadersize.bmp",
         "a 66-byte header, read like any info header",
         8,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kPillowOfTwin,
         "bmp/bmpsuite/g/pal1.bmp"},
        {"bmp/bmpsuite/b/badpalettesize.bmp", "a palette of 305 million entries", 0, kDamaged},
        {"bmp/bmpsuite/b/badplanes.bmp", "30000 planes, a field not used", 8},
        {"bmp/bmpsuite/b/badrle.bmp",
         "runs past their rows, a delta past the picture",
         8,
         kReasonNone,
         kVariantNone,
         {kCorrupt},
         Reference::kNone},
        {"bmp/bmpsuite/b/badwidth.bmp", "a negative width", 0, kDamaged},
        {"bmp/bmpsuite/b/pal8badindex.bmp",
         "indices past its 101 entries: black",
         8,
         kReasonNone,
         kVariantNone,
         {kCorrupt},
         Reference::kNone},
        {"bmp/bmpsuite/b/reallybig.bmp", "3000000 x 2000000 over 24 KiB", 0, kDamaged},
        {"bmp/bmpsuite/b/rgb16-880.bmp",
         "an empty blue mask: no blue",
         24,
         kReasonNone,
         kVariantNone,
         {},
         Reference::kNone},
        {"bmp/bmpsuite/b/rletopdown.bmp", "run-length rows stored top-down, read so", 8},
        {"bmp/bmpsuite/b/shortfile.bmp", "ends in its pixels", 0, kDamaged},
    };
    return files;
}

std::vector<int32_t> WarningKinds(const ConvertOutcome& outcome) {
    std::set<int32_t> kinds;
    for (int32_t i = 0; i < std::min<int32_t>(outcome.warningCount, kConvertMaxWarnings); ++i) {
        kinds.insert(outcome.warnings[i].kind);
    }
    return {kinds.begin(), kinds.end()};
}

class BmpSuiteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (test::CorpusRoot().empty()) {
            GTEST_SKIP() << "no corpus beside this checkout";
        }
    }

    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;
};

// Every bitmap of the corpus is in the table.
TEST_F(BmpSuiteTest, EveryCorpusBitmapIsPinned) {
    std::set<std::string> pinned;
    for (const SuiteFile& file : SuiteFiles()) {
        pinned.insert(file.path);
    }
    for (const test::CorpusEntry& entry : test::CorpusManifest("bmp/")) {
        EXPECT_EQ(1u, pinned.count(entry.path)) << entry.path << " is not pinned";
    }
}

// The whole conversion: converted in the image form the table says, with
// its warnings; or refused with its reason, writing nothing.
TEST_F(BmpSuiteTest, EachFileConvertsOrIsRefusedAsPinned) {
    for (const SuiteFile& file : SuiteFiles()) {
        SCOPED_TRACE(std::string(file.path) + ": " + file.why);
        const std::string path = test::CorpusPath(file.path);
        const std::string out = m_dir.File("out.jpg");
        std::remove(out.c_str());
        ConvertOptions options{};
        const int32_t result =
            ConvertImageWith(path.c_str(), out.c_str(), 0, kJpegQuality, 1, 0, &options);
        const ConvertOutcome& outcome = options.outcome;
        EXPECT_EQ(file.bits == 0 ? kConvertNotReadable : kConvertOk, result) << outcome.detail;
        EXPECT_EQ(file.reason, outcome.reason) << outcome.detail;
        EXPECT_EQ(file.variant, outcome.variant);
        EXPECT_EQ(kFormatBmp, outcome.format);
        EXPECT_EQ(file.warnings, WarningKinds(outcome));
        EXPECT_EQ(file.bits != 0, test::PathExists(out));

        ImageBuffer image;
        BmpReader reader;
        if (file.bits != 0 && reader.Open(path.c_str(), &image, nullptr) == 1 &&
            reader.Decode() == 1) {
            EXPECT_EQ(file.bits, image.BitsPerPixel());
        }
    }
    EXPECT_TRUE(m_temp.Leftovers().empty());
}

// The pixels before the JPEG: Pillow's, or those of the same picture
// stored otherwise; and the JPEG, loosely.
TEST_F(BmpSuiteTest, ConvertedFilesMatchPillowsDecode) {
    if (!PillowAvailable()) {
        GTEST_SKIP() << "no Python with Pillow (python3-pil) for the reference decodes";
    }
    int compared = 0;
    for (const SuiteFile& file : SuiteFiles()) {
        if (file.bits == 0 || file.reference == Reference::kNone) {
            continue;
        }
        SCOPED_TRACE(std::string(file.path) + ": " + file.why);
        const std::string path = test::CorpusPath(file.path);
        const bool ownFile = file.reference == Reference::kPillow;
        const std::optional<test::Picture> reference =
            PillowDecode(test::CorpusPath(ownFile ? file.path : file.twin));
        ASSERT_TRUE(reference.has_value()) << "Pillow read no reference";
        const std::optional<OurDecode> ours = DecodeWithTheReader(path);
        ASSERT_TRUE(ours.has_value());

        if (file.reference == Reference::kTwinWhereReached) {
            ASSERT_TRUE(ours->firstEntry.has_value());
            const PaletteEntry first = *ours->firstEntry;
            ASSERT_EQ(ours->picture.samples.size(), reference->samples.size());
            int untouched = 0;
            for (int y = 0; y < reference->height; ++y) {
                for (int x = 0; x < reference->width; ++x) {
                    const uint8_t* got = ours->picture.At(x, y);
                    const uint8_t* want = reference->At(x, y);
                    const bool same = std::equal(got, got + 3, want);
                    const bool entry0 =
                        got[0] == first.red && got[1] == first.green && got[2] == first.blue;
                    ASSERT_TRUE(same || entry0) << "x " << x << " y " << y;
                    untouched += same ? 0 : 1;
                }
            }
            EXPECT_GT(untouched, 0) << "every pixel reached";
        } else {
            EXPECT_GE(Psnr(ours->picture, *reference), kDecodePsnr);
        }

        ++compared;
        if (file.transformed) {
            continue;
        }
        const std::string out = m_dir.File("out.jpg");
        ASSERT_EQ(kConvertOk, ConvertImage(path.c_str(), out.c_str(), 0, kJpegQuality, 1, 0));
        // Where runs do not reach, the expected picture is this reader's
        // decode, which the loop above has held against the twin.
        const test::Picture& expected =
            file.reference == Reference::kTwinWhereReached ? ours->picture : *reference;
        EXPECT_GE(Psnr(test::ReadJpeg(out), EncodedAndDecoded(expected, m_dir.File("ref.jpg"))),
                  kJpegPsnr);
    }
    EXPECT_GT(compared, 0);
}

// The same picture in several layouts, none of which Pillow reads: the
// alpha pictures, whose colours are those of the version 5 file.
TEST_F(BmpSuiteTest, AlphaLayoutsGiveOnePicture) {
    const std::optional<OurDecode> reference =
        DecodeWithTheReader(test::CorpusPath("bmp/bmpsuite/q/rgba32.bmp"));
    ASSERT_TRUE(reference.has_value());
    for (const char* path : {"bmp/bmpsuite/q/rgba32abf.bmp", "bmp/bmpsuite/q/rgba32h56.bmp"}) {
        SCOPED_TRACE(path);
        const std::optional<OurDecode> ours = DecodeWithTheReader(test::CorpusPath(path));
        ASSERT_TRUE(ours.has_value());
        EXPECT_EQ(reference->picture.samples, ours->picture.samples);
    }
}

}  // namespace
}  // namespace tolvane
