/*
 * Checks the outcome record that ConvertImageWith fills in: each kind of bad or unusual source is
 * built on disk, converted on one thread and on two, and its code, reason, format, variant, detail
 * words and warning kinds are compared with a table of cases. Other tests check that a setting out
 * of range is named, and run writing failures in a child process with limits or failing calls, so
 * the reason comes from the system. Another runs two conversions at once to show their warnings
 * stay apart. WarningKinds reduces an outcome's warnings to a sorted set so that the cases can be
 * compared with it.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/convert.h"
#include "support/faulty_files.h"
#include "support/fixtures.h"
#include "support/source_kinds.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

// A 16 by 8 picture with three samples per pixel from MakePattern: a readable source, or one to
// cut short.
void WritePlainPng(const std::string& path) {
    test::PngFixture fixture;
    fixture.width = 16;
    fixture.height = 8;
    fixture.samples = test::MakePattern(16, 8, 3).samples;
    test::WritePng(path, fixture);
}

// One source and what converting it must give; make builds the source at path, and the "missing"
// case builds nothing. Format and variant left at none mean the outcome must name none.
struct OutcomeCase {
    const char* name;
    std::function<void(const test::ScopedTempDir&, const std::string& path)> make;
    int32_t code;
    int32_t reason;
    int32_t format = kFormatNone;
    int32_t variant = kVariantNone;
    // Words the detail must hold; empty: no check.
    const char* detail = "";
    // The expected warning kinds, sorted and without duplicates, as WarningKinds returns them;
    // empty means no warning at all.
    std::vector<int32_t> warnings = {};
};

// Lets gtest show a failing case by its name instead of dumping its fields.
void PrintTo(const OutcomeCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<OutcomeCase> OutcomeCases() {
    using Dir = test::ScopedTempDir;
    return {
        {"missing", [](const Dir&, const std::string&) {}, kConvertSourceMissing,
         kReasonSourceMissing},
        {"text-named-png",
         [](const Dir&, const std::string& path) {
             // Plain text under a .png name: no reader knows it, so the outcome names no format.
             test::WriteFileBytes(path, {'h', 'e', 'l', 'l', 'o', '\n'});
         },
         kConvertNotReadable, kReasonUnknownFormat},
        {"png-bad-crc", [](const Dir&, const std::string& path) { test::WritePngWithBadCrc(path); },
         kConvertNotReadable, kReasonDamaged, kFormatPng, kVariantNone, "CRC"},
        {"png-cut-in-image-data",
         [](const Dir&, const std::string& path) {
             // The file is cut 30 bytes short of its end, so the data stops before the reader has
             // every row.
             WritePlainPng(path);
             std::vector<uint8_t> bytes = test::ReadFileBytes(path);
             bytes.resize(bytes.size() - 30);
             test::WriteFileBytes(path, bytes);
         },
         kConvertNotReadable, kReasonDamaged, kFormatPng},
        {"cmyk-jpeg",
         [](const Dir&, const std::string& path) { test::WriteFourComponentJpeg(path, JCS_CMYK); },
         kConvertNotReadable, kReasonUnsupportedVariant, kFormatJpeg, kVariantJpegCmyk},
        {"ycck-jpeg",
         [](const Dir&, const std::string& path) { test::WriteFourComponentJpeg(path, JCS_YCCK); },
         kConvertNotReadable, kReasonUnsupportedVariant, kFormatJpeg, kVariantJpegYcck},
        {"twelve-bit-jpeg",
         [](const Dir&, const std::string& path) { test::WriteTwelveBitJpeg(path); },
         kConvertNotReadable, kReasonUnsupportedVariant, kFormatJpeg, kVariantJpegPrecision, "12"},
        {"jpeg-cut-short",
         [](const Dir&, const std::string& path) { test::WriteCutJpeg(path); },
         kConvertOk,
         kReasonNone,
         kFormatJpeg,
         kVariantNone,
         "",
         {kWarningDataEndedEarly}},
        {"pcx-unknown-version",
         [](const Dir&, const std::string& path) { test::WritePcxOfUnknownVersion(path); },
         kConvertNotReadable, kReasonUnsupportedVariant, kFormatPcx, kVariantPcxVersion,
         "version 9"},
        {"bmp-embedded-jpeg",
         [](const Dir&, const std::string& path) {
             // Compression 4 is the BMP value for an embedded JPEG, which the reader knows but
             // does not decode.
             test::BmpFixture fixture;
             fixture.compression = 4;
             test::WriteFileBytes(path, test::MakeBmp(fixture));
         },
         kConvertNotReadable, kReasonUnsupportedVariant, kFormatBmp, kVariantBmpEmbeddedJpeg},
        {"bmp-cut-short",
         [](const Dir&, const std::string& path) {
             // A 40 by 30 BMP with its last 100 bytes gone: unlike the cut JPEG, which still
             // converts with a warning, this must fail as damaged.
             test::BmpFixture fixture;
             fixture.width = 40;
             fixture.height = 30;
             std::vector<uint8_t> bytes = test::MakeBmp(fixture);
             bytes.resize(bytes.size() - 100);
             test::WriteFileBytes(path, bytes);
         },
         kConvertNotReadable, kReasonDamaged, kFormatBmp},
        {"tiff-unknown-compression",
         [](const Dir&, const std::string& path) {
             // An uncompressed 8 by 8 strip TIFF, whose compression entry is then changed by hand.
             test::TiffCase tiff{
                 "plain", "", test::Colour::kRgb, COMPRESSION_NONE, test::Layout::kStrips, 8, 8};
             test::WriteTiff(path, tiff);
             // Compression is tag 259, a short in the directory: find and
             // change its value in place.
             std::vector<uint8_t> bytes = test::ReadFileBytes(path);
             // The scan starts past the 8-byte header and steps by 2 to find a directory entry
             // with tag 259 and type 3, both little-endian. An entry is 12 bytes and its value
             // sits at offset 8, so the loop only looks where a whole entry fits.
             for (size_t i = 8; i + 12 <= bytes.size(); i += 2) {
                 if (bytes[i] == 0x03 && bytes[i + 1] == 0x01 && bytes[i + 2] == 3 &&
                     bytes[i + 3] == 0) {
                     bytes[i + 8] = 0x39;  // 12345
                     bytes[i + 9] = 0x30;
                     break;
                 }
             }
             // Written back even when no entry matched; the file then stays uncompressed, and the
             // case fails on its reason.
             test::WriteFileBytes(path, bytes);
         },
         kConvertNotReadable, kReasonUnsupportedVariant, kFormatTiff, kVariantTiffCompression,
         "12345"},
        {"tiff-damaged-strip",
         [](const Dir&, const std::string& path) { test::WriteTiffWithDamagedStrip(path); },
         kConvertOk,
         kReasonNone,
         kFormatTiff,
         kVariantNone,
         "",
         {kWarningCorruptData}},
        {"folder",
         [](const Dir&, const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); },
         kConvertNotReadable, kReasonSourceUnreadable, kFormatNone, kVariantNone, "directory"},
    };
}

// m_temp is declared before m_dir, so it is built first and torn down last.
class ConvertOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {
  protected:
    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;
};

// Reads at most kConvertMaxWarnings entries even if warningCount is larger. Sorting and dropping
// repeats makes three corrupt-data warnings compare equal to {kWarningCorruptData}.
std::vector<int32_t> WarningKinds(const ConvertOutcome& outcome) {
    std::vector<int32_t> kinds;
    for (int32_t i = 0; i < std::min<int32_t>(outcome.warningCount, kConvertMaxWarnings); ++i) {
        kinds.push_back(outcome.warnings[i].kind);
    }
    std::sort(kinds.begin(), kinds.end());
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    return kinds;
}

// Each source, on one thread and on two, gives its own reason, the format
// of the reader that knew it, and its warnings; a failure writes nothing.
TEST_P(ConvertOutcomeTest, EverySourceSaysWhy) {
    const OutcomeCase& c = GetParam();
    // Every source gets a .png name whatever its bytes, so a format in the outcome has to come
    // from the data itself; for example, the cut JPEG must still report kFormatJpeg.
    const std::string source = m_dir.File(std::string(c.name) + ".png");
    c.make(m_dir, source);
    for (const int32_t oneThread : {0, 1}) {
        SCOPED_TRACE(oneThread ? "one thread" : "two threads");
        const std::string out = m_dir.File("out.jpg");
        // Removes the previous pass's output so that the existence check below sees only this
        // pass; when there is no file the error is ignored.
        unlink(out.c_str());
        ConvertOptions options{};
        options.oneThread = oneThread;
        // Quality 60 and smoothing 0, both in range, so only the source decides the outcome.
        EXPECT_EQ(c.code, ConvertImageWith(source.c_str(), out.c_str(), 0, 60, 1, 0, &options));
        const ConvertOutcome& outcome = options.outcome;
        EXPECT_EQ(c.reason, outcome.reason) << outcome.detail;
        EXPECT_EQ(c.format, outcome.format);
        EXPECT_EQ(c.variant, outcome.variant);
        // strstr always finds an empty string, so a case with no detail words passes this check.
        EXPECT_NE(nullptr, std::strstr(outcome.detail, c.detail)) << outcome.detail;
        EXPECT_EQ(c.warnings, WarningKinds(outcome));
        // Output exists exactly when the conversion succeeded; a failure leaves no file, not even
        // a partial one.
        EXPECT_EQ(c.code == kConvertOk, test::PathExists(out));
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, ConvertOutcomeTest, ::testing::ValuesIn(OutcomeCases()),
                         test::CaseName());

// Settings out of range name the one at fault.
TEST(ConvertOutcomeSettingsTest, InvalidSettingsNameTheSetting) {
    struct Case {
        const char* source;
        const char* destination;
        int32_t quality, smoothing, setting;
    } cases[] = {
        {nullptr, "out.jpg", 60, 0, kSettingSource},
        {"in.png", nullptr, 60, 0, kSettingDestination},
        {"in.png", "out.jpg", 0, 0, kSettingQuality},
        {"in.png", "out.jpg", 101, 0, kSettingQuality},
        {"in.png", "out.jpg", 60, -1, kSettingSmoothing},
    };
    // Each case has exactly one bad setting, so the setting the outcome names can only be that
    // one. Quality 0 and 101 are both out of range.
    for (const Case& c : cases) {
        ConvertOptions options{};
        EXPECT_EQ(kConvertInvalidArguments, ConvertImageWith(c.source, c.destination, 0, c.quality,
                                                             1, c.smoothing, &options));
        EXPECT_EQ(kReasonInvalidSettings, options.outcome.reason);
        EXPECT_EQ(c.setting, options.outcome.setting);
    }
}

// What stops the writing is said in the system's terms: a missing folder, a
// folder that may not be written, a full disk (a file size limit fails the
// write as a full disk does).
TEST(ConvertOutcomeWritingTest, WritingFailuresSayWhy) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    const std::string source = dir.File("in.png");
    // Small enough for its pixel store to fit under the size limit, while
    // its JPEG, headers and tables included, does not.
    test::PngFixture fixture;
    fixture.width = 8;
    fixture.height = 8;
    fixture.samples = test::MakePattern(8, 8, 3).samples;
    test::WritePng(source, fixture);
    const std::string shut = dir.File("shut");
    // Read and execute only: nothing can be created inside it without privileges, hence the
    // unprivileged child for this case.
    ASSERT_EQ(0, mkdir(shut.c_str(), 0555));
    struct Case {
        const char* name;
        std::string destination;
        test::ChildSetup setup;
        int32_t reason;
    } cases[] = {
        {"folder missing", dir.File("missing/out.jpg"), {}, kReasonDestinationFolderMissing},
        {"folder shut",
         shut + "/out.jpg",
         {.unprivileged = true, .sharedFolders = {dir.Path(), temp.Path()}},
         kReasonPermissionDenied},
        {"disk full", dir.File("full.jpg"), {.fileSizeLimit = 400}, kReasonDiskFull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int32_t oneThread : {0, 1}) {
            // The conversion runs in a child so that its limits and privileges do not reach the
            // test process. Any code other than kConvertWriteFailed comes back as -100 and fails
            // the comparison below, so the reason is only checked for writing failures.
            const int32_t reason = test::ConvertInChild(c.setup, [&] {
                ConvertOptions options{};
                options.oneThread = oneThread;
                // Quality 100: the JPEG comes out well past the size limit.
                const int32_t code =
                    ConvertImageWith(source.c_str(), c.destination.c_str(), 0, 100, 1, 0, &options);
                return code == kConvertWriteFailed ? -options.outcome.reason : -100;
            });
            EXPECT_EQ(-c.reason, reason);
        }
        // Checked once, after both passes: neither pass may leave a file at the destination.
        EXPECT_FALSE(test::PathExists(c.destination));
    }
}

// A temporary folder with no room left: the picture was fine.
TEST(ConvertOutcomeWritingTest, AFullTemporaryFolderIsNotADamagedPicture) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    const std::string source = dir.File("in.png");
    WritePlainPng(source);
    const std::string out = dir.File("out.jpg");
    // In the child, fallocate fails with ENOSPC, so the conversion runs out of temporary space
    // while the source itself is whole.
    const test::ChildSetup setup = {
        .faults = {.failingCall = __NR_fallocate, .failingErrno = ENOSPC}};
    const int32_t reason = test::ConvertInChild(setup, [&] {
        ConvertOptions options{};
        const int32_t code = ConvertImageWith(source.c_str(), out.c_str(), 0, 60, 1, 0, &options);
        // Here the failure is expected as kConvertNotReadable; the test then requires that its
        // reason is the full temporary folder, not damage.
        return code == kConvertNotReadable ? -options.outcome.reason : -100;
    });
    EXPECT_EQ(-kReasonTempSpaceFull, reason);
    EXPECT_FALSE(test::PathExists(out));
}

// Two conversions on two threads at once, with different warnings, each
// get their own and nothing of the other's.
TEST(ConvertOutcomeThreadsTest, WarningsStayWithTheirConversion) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    const std::string cut = dir.File("cut.jpg");
    test::WriteCutJpeg(cut);
    const std::string strip = dir.File("strip.tif");
    test::WriteTiffWithDamagedStrip(strip);
    // Twenty rounds, so that the two threads overlap at different points; each round starts from
    // fresh options.
    for (int round = 0; round < 20; ++round) {
        ConvertOptions first{};
        ConvertOptions second{};
        // Each thread fills only its own options, and both threads are joined before either
        // outcome is read.
        std::thread a(
            [&] { ConvertImageWith(cut.c_str(), dir.File("a.jpg").c_str(), 0, 60, 1, 0, &first); });
        std::thread b([&] {
            ConvertImageWith(strip.c_str(), dir.File("b.jpg").c_str(), 0, 60, 1, 0, &second);
        });
        a.join();
        b.join();
        EXPECT_EQ(std::vector<int32_t>{kWarningDataEndedEarly}, WarningKinds(first.outcome));
        EXPECT_EQ(std::vector<int32_t>{kWarningCorruptData}, WarningKinds(second.outcome));
    }
}

}  // namespace
}  // namespace tolvane
