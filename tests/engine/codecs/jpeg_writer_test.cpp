/*
 * Exercises JpegWriter::Save by writing files into a private temporary folder and reading them
 * back with libjpeg helpers or JpegReader. The tests cover the progress calls, how quality and
 * table optimisation show in the file, and conversion from each buffer depth and from a palette.
 * They also check how a replacement behaves when fdatasync fails, the permissions of the file
 * being written, and argument checks. Every test runs in the JpegWriterTest fixture, whose
 * TearDown requires the private temporary folder to be empty afterwards.
 */
#include "engine/codecs/jpeg_writer.h"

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

// m_temp and TearDown make every test of this fixture also check that nothing stays behind in the
// private temporary folder.
class JpegWriterTest : public ::testing::Test {
  protected:
    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;

    void TearDown() override { EXPECT_TRUE(m_temp.Leftovers().empty()); }

    // Returns -1 when Open refuses the file, so callers can tell a refused file from a failed
    // Decode, which returns its own result.
    int32_t Decode(const std::string& path, ImageBuffer& image) {
        JpegReader reader;
        if (reader.Open(path.c_str(), &image, nullptr) != 1) return -1;
        return reader.Decode();
    }
};

// A 3 x 2 buffer has two rows, so the expected calls are row 0 at 50, row 1 at 100, and a final
// call that repeats the 100 for the last row.
TEST_F(JpegWriterTest, ReportsEachRowAndTheEnd) {
    ImageBuffer two;
    ASSERT_TRUE(two.Create(3, 2, 24, 0));
    test::g_progress.clear();
    JpegWriter writer;
    ASSERT_EQ(1,
              writer.Save(m_dir.File("two.jpg").c_str(), two, 60, 1, 1, 0, &test::RecordProgress));
    using Calls = std::vector<test::ProgressEvent>;
    EXPECT_EQ((Calls{{0, 50, 0, 0}, {0, 100, 1, 0}, {0, 100, 1, 0}}), test::g_progress);
}

// The writer's settings show in the file's tables.
TEST_F(JpegWriterTest, SaveScalesTheStandardTablesByQuality) {
    ImageBuffer image;
    ASSERT_TRUE(image.Create(16, 16, 24, 0));
    // Each call overwrites the same q.jpg and parses the result straight away, so the quality
    // being tested is the only one on disk when it is read.
    auto luminance = [&](int quality) {
        JpegWriter writer;
        EXPECT_EQ(1, writer.Save(m_dir.File("q.jpg").c_str(), image, quality, 1, 1, 0, nullptr));
        return test::ReadJpegInfo(m_dir.File("q.jpg"));
    };
    test::JpegInfo q100 = luminance(100);
    // At quality 100 every entry of the luminance table is 1.
    EXPECT_TRUE(std::all_of(std::begin(q100.luminanceQuant), std::end(q100.luminanceQuant),
                            [](uint16_t v) { return v == 1; }));
    EXPECT_EQ(16, luminance(50).luminanceQuant[0]) << "quality 50 keeps the standard table";
    EXPECT_GT(luminance(10).luminanceQuant[0], 16);
    // Quality 60 with the defaults used here gives a baseline file with no Exif block and three
    // components.
    test::JpegInfo info = luminance(60);
    EXPECT_FALSE(info.progressive);
    EXPECT_FALSE(info.hasExif);
    EXPECT_EQ(3, info.components);
}

TEST_F(JpegWriterTest, OptimizedTablesChangeNoPixel) {
    Picture picture = test::MakePattern(48, 40, 3);
    test::WriteJpeg(m_dir.File("src.jpg"), picture, 95);
    ImageBuffer image;
    ASSERT_EQ(1, Decode(m_dir.File("src.jpg"), image));
    for (int optimize : {0, 1}) {
        JpegWriter writer;
        ASSERT_EQ(1, writer.Save(m_dir.File(optimize ? "o1.jpg" : "o0.jpg").c_str(), image, 75, 1,
                                 optimize, 0, nullptr));
    }
    // Optimised Huffman tables only change how the coefficients are coded, so the decoded samples
    // must match while the file bytes differ.
    EXPECT_EQ(test::ReadJpeg(m_dir.File("o0.jpg")).samples,
              test::ReadJpeg(m_dir.File("o1.jpg")).samples);
    EXPECT_NE(test::ReadFileBytes(m_dir.File("o0.jpg")), test::ReadFileBytes(m_dir.File("o1.jpg")));
}

// Colour and gray output from every depth the buffer holds.
TEST_F(JpegWriterTest, SaveConvertsOtherDepths) {
    struct Case {
        uint32_t bits;
        int32_t colour;
        std::vector<uint8_t> pixel;
        int components;
        std::vector<uint8_t> expected;
    } cases[] = {
        {8, 1, {200}, 3, {200, 200, 200}},       {8, 0, {200}, 1, {200}},
        {24, 0, {255, 0, 0}, 1, {76}},           {24, 1, {255, 0, 0}, 3, {254, 0, 0}},
        {32, 1, {0, 0, 0, 255}, 3, {0, 0, 255}}, {32, 2, {255, 0, 255, 0}, 1, {149}},
    };
    for (const Case& c : cases) {
        ImageBuffer image;
        ASSERT_TRUE(image.Create(8, 8, c.bits, 0));
        // Writes the same pixel bytes into all 64 pixels of the 8 x 8 buffer, advancing by the
        // pixel's byte count.
        for (int i = 0; i < 64; ++i)
            std::copy(c.pixel.begin(), c.pixel.end(), image.Pixels() + i * c.pixel.size());
        JpegWriter writer;
        ASSERT_EQ(1, writer.Save(m_dir.File("c.jpg").c_str(), image, 100, c.colour, 1, 0, nullptr));
        Picture out = test::ReadJpeg(m_dir.File("c.jpg"));
        ASSERT_EQ(c.components, out.components) << c.bits;
        for (int k = 0; k < c.components; ++k) {
            // The tolerance of 2 allows for JPEG rounding even at quality 100. The pixel at (4,4)
            // is inside the uniform block.
            EXPECT_NEAR(c.expected[k], out.At(4, 4)[k], 2)
                << c.bits << " bits, colour " << c.colour;
        }
    }
    // A paletted image writes its palette's colours, or their gray levels.
    ImageBuffer indexed;
    // Every pixel is set to index 1, the pure blue entry.
    ASSERT_TRUE(indexed.Create(8, 8, 8, 2));
    indexed.PaletteEntries()[0] = {0, 0, 0};
    indexed.PaletteEntries()[1] = {0, 0, 255};
    std::fill(indexed.Pixels(), indexed.Pixels() + 64, 1);
    for (int32_t colour : {1, 0}) {
        JpegWriter writer;
        ASSERT_EQ(1, writer.Save(m_dir.File("p.jpg").c_str(), indexed, 100, colour, 1, 0, nullptr));
        Picture out = test::ReadJpeg(m_dir.File("p.jpg"));
        if (colour == 1) {
            EXPECT_NEAR(255, out.At(3, 3)[2], 2);
            EXPECT_NEAR(0, out.At(3, 3)[0], 2);
        } else {
            // Pure blue in gray is 0.114 x 255 = 29.
            EXPECT_NEAR(29, out.At(3, 3)[0], 2);
        }
    }
}

// In a child whose fdatasync always fails: replacing a file must fail and
// keep the old bytes, since the new ones could not be made durable before
// the rename; a file that replaces nothing needs no sync.
TEST_F(JpegWriterTest, ReplacementWaitsForItsBytesToReachTheDisk) {
    const std::string old = m_dir.File("old.jpg");
    const std::string fresh = m_dir.File("new.jpg");
    test::WriteFileBytes(old, {1, 2, 3});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A seccomp filter: it loads the syscall number, makes fdatasync fail with EIO, and allows
        // every other call.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may install a seccomp
        // filter.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            // Exit status 10 marks a failed setup, which the parent sees as a nonzero status,
            // separate from a wrong Save result.
            _exit(10);
        }
        int32_t replaced = -1;
        int32_t created = -1;
        {
            ImageBuffer image;
            if (image.Create(8, 4, 24, 0)) {
                JpegWriter replacing;
                JpegWriter creating;
                replaced = replacing.Save(old.c_str(), image, 75, 1, 0, 0, nullptr);
                created = creating.Save(fresh.c_str(), image, 75, 1, 0, 0, nullptr);
            }
        }
        _exit(replaced == 0 && created == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The failed replacement leaves old.jpg as it was, the created file is a valid three-component
    // JPEG, and no partial file is left in the folder.
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), test::ReadFileBytes(old));
    EXPECT_EQ(3, test::ReadJpeg(fresh).components);
    EXPECT_EQ((std::vector<std::string>{"new.jpg", "old.jpg"}), test::ListFolder(m_dir.Path()));
}

// While the new file is written beside a private destination, nobody else
// may read it either, whether it is anonymous or a named partial file. The
// watch looks at every file of the folder this process holds open.
struct PartialFileWatch {
    static inline std::string folder;
    static inline std::string destination;
    static inline std::vector<unsigned> modes;
    // Matches the progress callback's signature, so it runs while rows are written, and records
    // the permission bits of every open file in the folder other than the destination.
    static void Look(int32_t, int32_t, int32_t, int32_t) {
        for (const std::string& fd : test::ListFolder("/proc/self/fd")) {
            const std::string link = "/proc/self/fd/" + fd;
            char target[4096];
            // readlink does not add a terminating NUL, so the target is built from the returned
            // length and one byte is kept spare.
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            struct stat st;
            // rfind with position 0 is a starts-with test on the folder path followed by a slash.
            if (length > 0 &&
                std::string(target, static_cast<size_t>(length)).rfind(folder + "/", 0) == 0 &&
                std::string(target, static_cast<size_t>(length)) != destination &&
                stat(link.c_str(), &st) == 0) {
                modes.push_back(st.st_mode & 07777);
            }
        }
    }
};

TEST_F(JpegWriterTest, ReplacementIsNeverMoreOpenThanTheFileItReplaces) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named partial file" : "anonymous file");
        // Runs once with anonymous and once with named partial files. The override is cleared
        // before the ASSERTs, so an early return cannot leave it forced for later tests.
        platform::ForceNamedPartialFiles(named);
        const std::string out = m_dir.File("private.jpg");
        test::WriteFileBytes(out, {1});
        ASSERT_EQ(0, chmod(out.c_str(), 0600));
        ImageBuffer image;
        ASSERT_TRUE(image.Create(8, 4, 24, 0));
        PartialFileWatch::folder = m_dir.Path();
        PartialFileWatch::destination = out;
        PartialFileWatch::modes.clear();
        JpegWriter writer;
        const int32_t saved = writer.Save(out.c_str(), image, 60, 1, 1, 0, &PartialFileWatch::Look);
        platform::ForceNamedPartialFiles(false);
        ASSERT_EQ(1, saved);
        // An empty list would mean the watch never saw the file being written, which would let the
        // mode checks pass vacuously.
        ASSERT_FALSE(PartialFileWatch::modes.empty()) << "rows are written into a file beside it";
        for (unsigned mode : PartialFileWatch::modes) EXPECT_EQ(0600u, mode);
        struct stat st;
        ASSERT_EQ(0, stat(out.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        // After the save, only the destination remains, so the partial file was renamed or
        // removed.
        EXPECT_EQ(std::vector<std::string>{"private.jpg"}, test::ListFolder(m_dir.Path()));
    }
}

TEST_F(JpegWriterTest, SaveRefusesBadArgumentsBeforeTouchingTheDestination) {
    ImageBuffer image;
    ASSERT_TRUE(image.Create(2, 2, 24, 0));
    ImageBuffer empty;
    struct Case {
        ImageBuffer* image;
        int32_t quality, smoothing;
    } cases[] = {
        {&image, 0, 0}, {&image, 101, 0}, {&image, 60, -1}, {&image, 60, 101}, {&empty, 60, 0}};
    for (const Case& c : cases) {
        JpegWriter writer;
        EXPECT_EQ(0, writer.Save(m_dir.File("x.jpg").c_str(), *c.image, c.quality, 1, 1,
                                 c.smoothing, nullptr));
    }
    // No refused call may create the destination or any other file in the folder.
    EXPECT_TRUE(test::ListFolder(m_dir.Path()).empty());
}

}  // namespace
}  // namespace tolvane
