/*
 * Tests ConvertImage and ConvertImageWith by return code and by what they leave on disk. The
 * fixture writes a 40x30 three-component JPEG into a scratch folder before each test. After each
 * test it checks that the private temporary folder is empty and that no name containing ".part"
 * stays in the scratch folder. The tests cover argument checks, unreadable sources and unwritable
 * destinations. They also cover replacing files through modes, links, long names and closed
 * folders, an output size limit, converting a file onto itself, and parallel conversions. Tests
 * that must hit permission checks run the conversion in a child as an unprivileged user.
 */
#include "engine/convert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using test::Picture;

// Every conversion runs against a private temporary folder; none may leave a
// pixel store there, nor a partial file beside its destination.
class ConvertImageTest : public ::testing::Test {
  protected:
    // Holds any pixel store an image creates while converting; TearDown requires it to be empty,
    // so every path, failing ones included, must delete its store.
    test::PrivateTempFolder m_temp;
    // Tests compare this folder's full listing, so at the start it holds only photo.jpg.
    test::ScopedTempDir m_dir;
    std::string m_jpeg;

    void SetUp() override {
        m_jpeg = m_dir.File("photo.jpg");
        // Several tests read back a width of 40 to prove the destination was rewritten from this
        // source, not left as it was.
        test::WriteJpeg(m_jpeg, test::MakePattern(40, 30, 3), 90);
    }
    void TearDown() override {
        EXPECT_TRUE(m_temp.Leftovers().empty());
        for (const std::string& name : test::ListFolder(m_dir.Path())) {
            // Matched as a substring, so any partial name that contains ".part" anywhere fails the
            // test.
            EXPECT_EQ(std::string::npos, name.find(".part")) << name << " was left behind";
        }
    }
    // Grayscale defaults to 0, which gives colour output. The fifth and sixth arguments are fixed
    // at 1 and 0, and the sixth is the smoothing value that ChecksArgumentsBeforeTouchingAnything
    // varies.
    int32_t Convert(const std::string& source, const std::string& destination,
                    int32_t grayscale = 0, int32_t quality = 60) {
        return ConvertImage(source.c_str(), destination.c_str(), grayscale, quality, 1, 0);
    }

    // Root writes anywhere, so the conversion runs as 'nobody' then.
    int32_t ConvertUnprivileged(const std::string& source, const std::string& destination) {
        // Both folders are shared with the child so it can read the source, write the destination
        // and use the temporary folder; the child's result code is returned.
        return test::ConvertInChild(
            {.unprivileged = true, .sharedFolders = {m_dir.Path(), m_temp.Path()}},
            [&] { return Convert(source, destination); });
    }
};

TEST_F(ConvertImageTest, ChecksArgumentsBeforeTouchingAnything) {
    const std::string out = m_dir.File("out.jpg");
    // Quality is accepted from 1 to 100 and smoothing from 0 to 100; 0, 101, -1 and INT32_MIN fall
    // outside. A null path is an argument error, but an empty source string passes that check and
    // is reported as a missing source.
    struct Case {
        const char* source;
        const char* destination;
        int32_t quality, smoothing, expected;
    } cases[] = {
        {m_jpeg.c_str(), out.c_str(), 0, 0, kConvertInvalidArguments},
        {m_jpeg.c_str(), out.c_str(), 101, 0, kConvertInvalidArguments},
        {m_jpeg.c_str(), out.c_str(), 60, -1, kConvertInvalidArguments},
        {m_jpeg.c_str(), out.c_str(), 60, 101, kConvertInvalidArguments},
        {m_jpeg.c_str(), out.c_str(), INT32_MIN, 0, kConvertInvalidArguments},
        {nullptr, out.c_str(), 60, 0, kConvertInvalidArguments},
        {m_jpeg.c_str(), nullptr, 60, 0, kConvertInvalidArguments},
        {"", out.c_str(), 60, 0, kConvertSourceMissing},
        {m_jpeg.c_str(), out.c_str(), 1, 0, kConvertOk},
        {m_jpeg.c_str(), out.c_str(), 100, 100, kConvertOk},
    };
    for (const Case& c : cases) {
        // Clears the previous case's output so the existence check below reflects only this call.
        unlink(out.c_str());
        EXPECT_EQ(c.expected, ConvertImage(c.source, c.destination, 0, c.quality, 1, c.smoothing))
            << c.quality << " / " << c.smoothing;
        // The output exists exactly when the call succeeded, so no rejected call creates the
        // destination.
        EXPECT_EQ(c.expected == kConvertOk, test::PathExists(out));
    }
}

TEST_F(ConvertImageTest, SourcesThatCannotBeRead) {
    ASSERT_EQ(0, mkdir(m_dir.File("folder").c_str(), 0700));
    test::WriteFileBytes(m_dir.File("notes.txt"), {'h', 'e', 'l', 'l', 'o'});
    struct Case {
        std::string source;
        int32_t expected;
        const char* why;
    } cases[] = {
        {m_dir.File("missing.jpg"), kConvertSourceMissing, "nothing there"},
        {m_dir.File("folder"), kConvertNotReadable, "a folder exists but no reader opens it"},
        {m_dir.File("pho*.jpg"), kConvertNotReadable, "a pattern exists but opens as nothing"},
        {m_dir.File("notes.txt"), kConvertNotReadable, "no reader takes text"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Convert(c.source, m_dir.File("out.jpg"))) << c.why;
        EXPECT_FALSE(test::PathExists(m_dir.File("out.jpg"))) << c.why;
    }
}

TEST_F(ConvertImageTest, WritesAJpegOfTheChosenColourWhateverItsName) {
    struct Case {
        int32_t grayscale;
        // Only grayscale 1 gives one component; 0, 2 and -1 all give colour. The ".png" name shows
        // that the destination name does not choose the format.
        int components;
    } cases[] = {{0, 3}, {1, 1}, {2, 3}, {-1, 3}};
    for (const Case& c : cases) {
        const std::string out = m_dir.File("out.png");
        ASSERT_EQ(kConvertOk, Convert(m_jpeg, out, c.grayscale));
        Picture picture = test::ReadJpeg(out);
        EXPECT_EQ(40, picture.width);
        EXPECT_EQ(30, picture.height);
        EXPECT_EQ(c.components, picture.components) << "grayscale " << c.grayscale;
    }
}

TEST_F(ConvertImageTest, DestinationsThatCannotBeWrittenCreateNothing) {
    ASSERT_EQ(0, mkdir(m_dir.File("folder").c_str(), 0700));
    struct Case {
        std::string destination;
        const char* why;
    } cases[] = {
        {"", "empty name"},
        {m_dir.File("no/such/folder/out.jpg"), "missing folder"},
        {m_dir.File("folder"), "a folder in its place"},
        {m_dir.File("folder") + "/", "a name that ends in a separator"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kConvertWriteFailed, Convert(m_jpeg, c.destination)) << c.why;
    }
    EXPECT_EQ((std::vector<std::string>{"folder", "photo.jpg"}), test::ListFolder(m_dir.Path()));
    EXPECT_TRUE(test::ListFolder(m_dir.File("folder")).empty());
}

TEST_F(ConvertImageTest, ReadOnlyDestinationKeepsItsBytes) {
    const std::string out = m_dir.File("locked.jpg");
    test::WriteFileBytes(out, {1, 2, 3});
    ASSERT_EQ(0, chmod(out.c_str(), 0444));
    // The file's mode blocks writing only for an unprivileged user, so the conversion runs in the
    // child.
    EXPECT_EQ(kConvertWriteFailed, ConvertUnprivileged(m_jpeg, out));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), test::ReadFileBytes(out));
    // Listing exactly these two names shows that no replacement or partial file was left beside
    // the locked one.
    EXPECT_EQ((std::vector<std::string>{"locked.jpg", "photo.jpg"}),
              test::ListFolder(m_dir.Path()));
}

TEST_F(ConvertImageTest, ReplacesAnExistingDestinationAndKeepsItsMode) {
    const std::string out = m_dir.File("old.jpg");
    // At 100000 bytes the old file is larger than the new JPEG, so a width of 40 read back shows
    // that the old content did not survive.
    test::WriteFileBytes(out, std::vector<uint8_t>(100000, 0xAB));
    ASSERT_EQ(0, chmod(out.c_str(), 0640));
    ASSERT_EQ(kConvertOk, Convert(m_jpeg, out));
    EXPECT_EQ(40, test::ReadJpeg(out).width);
    struct stat st;
    ASSERT_EQ(0, stat(out.c_str(), &st));
    // Masking with 07777 compares the permission, setuid, setgid and sticky bits; the replacement
    // keeps 0640 rather than taking a default mode.
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(ConvertImageTest, WritesThroughALinkToItsTarget) {
    const std::string target = m_dir.File("target.jpg");
    test::WriteFileBytes(target, {1});
    ASSERT_EQ(0, symlink(target.c_str(), m_dir.File("link.jpg").c_str()));
    ASSERT_EQ(kConvertOk, Convert(m_jpeg, m_dir.File("link.jpg")));
    struct stat st;
    ASSERT_EQ(0, lstat(m_dir.File("link.jpg").c_str(), &st));
    // The link stays a link, and the JPEG lands in the file it points to.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(40, test::ReadJpeg(target).width);
}

TEST_F(ConvertImageTest, ADanglingLinkGetsItsTargetWritten) {
    // The relative target "made.jpg" resolves in the link's own folder, which is where the new
    // file must appear.
    ASSERT_EQ(0, symlink("made.jpg", m_dir.File("link.jpg").c_str()));
    ASSERT_EQ(kConvertOk, Convert(m_jpeg, m_dir.File("link.jpg")));
    struct stat st;
    ASSERT_EQ(0, lstat(m_dir.File("link.jpg").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(40, test::ReadJpeg(m_dir.File("made.jpg")).width);
}

// Names near the file system's 255-byte limit leave no room for a longer
// partial name beside them; they must still convert, new or replaced.
TEST_F(ConvertImageTest, LongestNamesStillConvert) {
    // 251 characters plus ".jpg" make a 255-byte name.
    const std::string out = m_dir.File(std::string(251, 'n') + ".jpg");
    ASSERT_EQ(kConvertOk, Convert(m_jpeg, out));
    // Converting again in grayscale replaces the existing file; one component read back proves the
    // replacement happened.
    ASSERT_EQ(kConvertOk, Convert(m_jpeg, out, 1));
    EXPECT_EQ(1, test::ReadJpeg(out).components);
}

// A writable file in a folder that takes no new entries: writing into the
// old file would lose it if the write failed, so the conversion fails.
TEST_F(ConvertImageTest, NoNewFileBesideItMeansTheOldOneIsLeftAlone) {
    ASSERT_EQ(0, mkdir(m_dir.File("shut").c_str(), 0700));
    const std::string out = m_dir.File("shut/old.jpg");
    test::WriteFileBytes(out, {1, 2, 3});
    ASSERT_EQ(0, chmod(out.c_str(), 0666));
    // Write permission is removed from the folder only after the file is written; the file itself
    // stays writable.
    ASSERT_EQ(0, chmod(m_dir.File("shut").c_str(), 0555));
    EXPECT_EQ(kConvertWriteFailed, ConvertUnprivileged(m_jpeg, out));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), test::ReadFileBytes(out));
    EXPECT_EQ((std::vector<std::string>{"old.jpg"}), test::ListFolder(m_dir.File("shut")));
}

// Over a limit on its size, the JPEG is dropped and the destination stays as
// it was; within it, it is written as always. Either way the caller learns
// how large it came out.
TEST_F(ConvertImageTest, ALimitOnTheJpegsSizeKeepsTheDestinationAsItWas) {
    const std::string out = m_dir.File("out.jpg");
    // Zeroed options set no size limit, so this run only measures the JPEG's size and bytes for
    // the cases below.
    ConvertOptions measured{};
    ASSERT_EQ(kConvertOk, ConvertImageWith(m_jpeg.c_str(), out.c_str(), 0, 60, 1, 0, &measured));
    const std::vector<uint8_t> jpeg = test::ReadFileBytes(out);
    ASSERT_EQ(jpeg.size(), measured.outputBytes);
    const std::vector<uint8_t> old(100, 0x5A);
    struct Case {
        const char* name;
        bool existing;
        uint64_t limit;
        int32_t expected;
    } cases[] = {
        {"one byte over, new file", false, jpeg.size() - 1, kConvertLargerThanAllowed},
        {"one byte over, existing file", true, jpeg.size() - 1, kConvertLargerThanAllowed},
        {"exactly the limit", true, jpeg.size(), kConvertOk},
        {"no limit", true, 0, kConvertOk},
    };
    for (int32_t oneThread : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (oneThread ? ", one thread" : ", two threads"));
            unlink(out.c_str());
            if (c.existing) {
                test::WriteFileBytes(out, old);
            }
            ConvertOptions options{};
            options.oneThread = oneThread;
            options.largestOutput = c.limit;
            EXPECT_EQ(c.expected,
                      ConvertImageWith(m_jpeg.c_str(), out.c_str(), 0, 60, 1, 0, &options));
            // outputBytes reports the size even when the JPEG is refused for being too large.
            EXPECT_EQ(jpeg.size(), options.outputBytes);
            if (c.expected == kConvertOk) {
                // Both threading modes must produce byte-identical output.
                EXPECT_EQ(jpeg, test::ReadFileBytes(out));
            } else if (c.existing) {
                EXPECT_EQ(old, test::ReadFileBytes(out));
            } else {
                EXPECT_FALSE(test::PathExists(out));
            }
        }
    }
    ConvertOptions failed{};
    // The preset value proves that a failure before encoding resets the field to 0 rather than
    // leaving it untouched.
    failed.outputBytes = 12345;
    EXPECT_EQ(kConvertSourceMissing, ConvertImageWith(m_dir.File("missing.jpg").c_str(),
                                                      out.c_str(), 0, 60, 1, 0, &failed));
    EXPECT_EQ(0u, failed.outputBytes) << "no JPEG was made";
}

TEST_F(ConvertImageTest, ConvertingAFileOntoItselfLeavesItsJpeg) {
    // Source and destination are the same path; the one-component result shows the file was
    // replaced by its own grayscale conversion.
    ASSERT_EQ(kConvertOk, Convert(m_jpeg, m_jpeg, 1));
    EXPECT_EQ(1, test::ReadJpeg(m_jpeg).components);
}

TEST_F(ConvertImageTest, ConversionsOnManyThreadsShareNothing) {
    constexpr int kThreads = 6;
    std::vector<int32_t> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own destination, five times over, with odd threads in
        // grayscale.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                const int32_t r =
                    Convert(m_jpeg, m_dir.File("out" + std::to_string(t) + ".jpg"), t % 2);
                // A slot stays 0 unless some round fails, in which case it keeps the latest
                // failing code.
                if (r != kConvertOk) results[t] = r;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, results[t]);
        // Checks that odd threads ended in one component and even threads in three, so no thread's
        // settings leaked into another's output.
        EXPECT_EQ(t % 2 ? 1 : 3,
                  test::ReadJpeg(m_dir.File("out" + std::to_string(t) + ".jpg")).components);
    }
}

}  // namespace
}  // namespace tolvane
