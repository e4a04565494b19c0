// Batches of folders and file lists, as scripts hand them to tolvane-convert:
// walking trees, lists on standard input, keeping larger JPEG files and
// dates away, and the JSON report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/tool_run.h"
#include "support/fixtures.h"
#include "support/heif_fixtures.h"
#include "support/test_support.h"
#include "support/webp_fixtures.h"

namespace tolvane::test {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

void MakeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot make " + path);
    }
}

void MakeLink(const std::string& target, const std::string& path) {
    if (symlink(target.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot link " + path);
    }
}

void WriteText(const std::string& path, const std::string& text) {
    WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// One flat colour: a few dozen bytes as PNG, several hundred as JPEG.
void WriteFlatPng(const std::string& path, int width, int height) {
    PngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.colorType = 2;
    fixture.samples.assign(static_cast<size_t>(width) * height * 3, 0x80);
    WritePng(path, fixture);
}

// The test pattern with grain, as a photograph has it: PNG keeps the grain
// losslessly and so is several times larger than its JPEG.
void WriteGrainyPng(const std::string& path, int width, int height) {
    PngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.colorType = 2;
    fixture.samples = MakePattern(width, height, 3).samples;
    uint32_t state = 12345;
    for (uint8_t& sample : fixture.samples) {
        state = state * 1103515245u + 12345u;
        sample =
            static_cast<uint8_t>(std::clamp(sample + static_cast<int>(state >> 27) - 16, 0, 255));
    }
    WritePng(path, fixture);
}

std::vector<std::string> Sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

struct stat StatOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// ---- folders ----------------------------------------------------------------

// A tree of pictures under names of every kind the walk meets, with files
// that are no pictures, a pipe and a folder under picture names, and links
// to a file and to a folder. Each picture has its own width, so a JPEG
// shows which source it came from.
class ConvertFolders : public ConvertTool {
  protected:
    void SetUp() override {
        const std::string pics = m_dir.File("pics");
        MakeFolder(pics);
        MakeFolder(pics + "/sub");
        MakeFolder(pics + "/sub/deeper");
        MakeFolder(pics + "/folder.jpg");
        WriteSamplePng(pics + "/a.png", 20, 9);
        WriteSampleJpeg(pics + "/B.JPG", 21, 9);
        WriteSamplePng(pics + "/c.Tiff", 22, 9);  // the engine goes by the content
        WriteSamplePng(pics + "/sub/d.png", 23, 9);
        WriteSampleJpeg(pics + "/sub/deeper/e.jpeg", 24, 9);
        WriteSamplePng(pics + "/folder.jpg/f.png", 25, 9);
        WriteHeif(pics + "/IMG_0001.HEIC", {.width = 26, .height = 9});
        WriteWebp(pics + "/sub/g.webp", {.width = 27, .height = 9});
        WriteText(pics + "/notes.txt", "not a picture");
        WriteText(pics + "/sub/readme.md", "not a picture either");
        // Opening a pipe would wait for a writer for ever.
        ASSERT_EQ(mkfifo((pics + "/pipe.jpg").c_str(), 0600), 0);
        MakeLink("a.png", pics + "/alias.png");
        MakeLink("sub", pics + "/linked");
        m_originals = ListTree(pics);
    }

    static const std::map<std::string, int>& Widths() {
        static const std::map<std::string, int> widths = {
            {"a.png", 20},
            {"alias.png", 20},
            {"B.JPG", 21},
            {"c.Tiff", 22},
            {"sub/d.png", 23},
            {"sub/deeper/e.jpeg", 24},
            {"folder.jpg/f.png", 25},
            {"IMG_0001.HEIC", 26},
            {"sub/g.webp", 27},
        };
        return widths;
    }

    std::vector<std::string> m_originals;
};

struct TreeCase {
    const char* name;
    std::vector<std::string> options;
    const char* output;  // relative to the test folder
    std::vector<std::string> written;
};
void PrintTo(const TreeCase& c, std::ostream* out) {
    *out << c.name;
}

class ConvertFolderTree : public ConvertFolders, public ::testing::WithParamInterface<TreeCase> {};

// Run twice, as a person does after adding pictures: the second run must
// not take the first run's JPEG files for new sources.
TEST_P(ConvertFolderTree, ConvertsThePicturesAndNeverItsOwnOutput) {
    const TreeCase& c = GetParam();
    std::vector<std::string> args = c.options;
    args.push_back("pics");
    const std::string output = m_dir.File(c.output);
    const std::string inTree = std::string(c.output).starts_with("pics/")
                                   ? std::string(c.output).substr(5) + "/"
                                   : std::string();

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Outcome outcome = RunTool(args, m_dir.Path());

        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_THAT(outcome.err, IsEmpty());
        EXPECT_THAT(outcome.out, HasSubstr("files converted: " + std::to_string(c.written.size()) +
                                           ", failed: 0, skipped: 0;"));
        ASSERT_EQ(ListTree(output), Sorted(c.written));
        for (const std::string& path : c.written) {
            EXPECT_EQ(ReadJpeg(output + "/" + path).width, Widths().at(path)) << path;
        }
        std::vector<std::string> expected = m_originals;
        if (!inTree.empty()) {
            for (const std::string& path : c.written) {
                expected.push_back(inTree + path);
            }
        }
        EXPECT_EQ(ListTree(m_dir.File("pics")), Sorted(expected));
    }
}

const std::vector<std::string> kTopPictures = {"B.JPG", "IMG_0001.HEIC", "a.png", "alias.png",
                                               "c.Tiff"};
const std::vector<std::string> kAllPictures = {"B.JPG",
                                               "IMG_0001.HEIC",
                                               "a.png",
                                               "alias.png",
                                               "c.Tiff",
                                               "sub/d.png",
                                               "sub/deeper/e.jpeg",
                                               "folder.jpg/f.png",
                                               "sub/g.webp"};

const TreeCase kTreeCases[] = {
    {"top_level_only", {}, "pics/缩小后图", kTopPictures},
    {"recursive", {"-r"}, "pics/缩小后图", kAllPictures},
    {"recursive_into_a_given_folder_in_the_tree",
     {"--recursive", "-o", "pics/./small/"},
     "pics/small",
     kAllPictures},
    {"recursive_into_a_folder_elsewhere", {"-r", "-o", "out"}, "out", kAllPictures},
};
INSTANTIATE_TEST_SUITE_P(Walks, ConvertFolderTree, ::testing::ValuesIn(kTreeCases),
                         test::CaseName());

TEST_F(ConvertFolders, LooseFilesAndFoldersEachGoToTheirOwnOutputFolder) {
    WriteSamplePng(m_dir.File("loose.png"), 30, 9);

    Outcome run = RunTool({"loose.png", "pics/sub"}, m_dir.Path());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ListTree(m_dir.File("缩小后图")), std::vector<std::string>{"loose.png"});
    EXPECT_EQ(ListTree(m_dir.File("pics/sub/缩小后图")),
              (std::vector<std::string>{"d.png", "g.webp"}));
}

TEST_F(ConvertFolders, ProgressIsShownOnATerminalWhileTheTreeIsSearched) {
    Outcome run = RunToolOnTerminal({"-r", m_dir.File("pics"), "-o", m_dir.File("out")});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err,
                AllOf(HasSubstr("searching folders: "), HasSubstr("] 9/9"), EndsWith("\r\x1b[K")));
    EXPECT_THAT(run.out, HasSubstr("files converted: 9,"));
}

// Runs into one new output folder: the first makes it and fails its only
// file late, once the picture is half read; the others find the folder
// there meanwhile. The first takes its empty folder away again, and the
// others, still reading their pictures, must make it anew rather than fail.
TEST_F(ConvertTool, BatchesSharingANewOutputFolderEachConvertEveryGoodFile) {
    constexpr int kOthers = 4;
    const std::string out = m_dir.File("out");
    WriteGrainyPng(m_dir.File("cut.png"), 900, 900);
    std::vector<uint8_t> cut = ReadFileBytes(m_dir.File("cut.png"));
    cut.resize(cut.size() * 9 / 10);
    WriteFileBytes(m_dir.File("cut.png"), cut);
    std::vector<std::string> expected;
    for (int r = 0; r < kOthers; ++r) {
        expected.push_back("good" + std::to_string(r) + ".png");
        WriteGrainyPng(m_dir.File(expected.back()), 900 + 16 * r, 900);
    }

    Started first = StartTool({"-o", out, m_dir.File("cut.png")});
    // The race is only there while the first run reads; past it the others
    // run as usual.
    while (!PathExists(out) && StillRunning(first)) {
        usleep(1000);
    }
    std::vector<Started> others;
    for (const std::string& name : expected) {
        others.push_back(StartTool({"-o", out, m_dir.File(name)}));
    }
    Outcome failed = FinishTool(first);
    EXPECT_EQ(failed.status, 1);
    for (Started& other : others) {
        Outcome run = FinishTool(other);
        EXPECT_EQ(run.status, 0) << run.err;
    }
    EXPECT_EQ(ListTree(out), expected);
}

// ---- batches in which nothing converts ---------------------------------------

struct NothingCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
};
void PrintTo(const NothingCase& c, std::ostream* out) {
    *out << c.name;
}

class ConvertNothing : public ConvertTool, public ::testing::WithParamInterface<NothingCase> {};

// No output folder is made for a batch that writes no JPEG, whichever
// folder it would have been.
TEST_P(ConvertNothing, LeavesNoOutputFolderBehind) {
    const NothingCase& c = GetParam();
    WriteText(m_dir.File("junk.png"), "junk");
    WriteFlatPng(m_dir.File("flat.png"), 32, 32);
    MakeFolder(m_dir.File("bad"));
    MakeFolder(m_dir.File("bad/deeper"));
    WriteText(m_dir.File("bad/x.jpg"), "junk");
    WriteText(m_dir.File("bad/deeper/y.png"), "junk");
    MakeFolder(m_dir.File("nopics"));
    WriteText(m_dir.File("nopics/notes.txt"), "no picture");
    const std::vector<std::string> before = ListTree(m_dir.Path());

    Outcome run = RunTool(c.args, m_dir.Path(), c.input);

    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.out, HasSubstr("files converted: 0,"));
    EXPECT_EQ(ListTree(m_dir.Path()), before);
}

const NothingCase kNothingCases[] = {
    {"missing_and_unreadable_files", {"missing.jpg", "junk.png"}, std::nullopt, 1},
    {"tree_of_unreadable_pictures", {"-r", "bad"}, std::nullopt, 1},
    {"given_output_folder", {"-j", "3", "-o", "out", "junk.png", "-r", "bad"}, std::nullopt, 1},
    {"every_jpeg_larger", {"--skip-larger", "-o", "out", "flat.png"}, std::nullopt, 0},
    {"folder_without_pictures", {"-r", "nopics"}, std::nullopt, 0},
    {"empty_list", {"--files-from", "-"}, "", 0},
};
INSTANTIATE_TEST_SUITE_P(Batches, ConvertNothing, ::testing::ValuesIn(kNothingCases),
                         test::CaseName());

// ---- file lists -------------------------------------------------------------

struct ListCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;  // standard input
    std::string listFile;              // written to list.txt
    std::vector<std::string> written;  // in out/
};
void PrintTo(const ListCase& c, std::ostream* out) {
    *out << c.name;
}

class ConvertFileList : public ConvertTool, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ConvertFileList, ConvertsEveryListedFileAndFolder) {
    const ListCase& c = GetParam();
    WriteSamplePng(m_dir.File("a.png"), 10, 9);
    WriteSamplePng(m_dir.File("b c.png"), 11, 9);
    WriteSamplePng(m_dir.File("new\nline.png"), 12, 9);
    MakeFolder(m_dir.File("sub"));
    WriteSampleJpeg(m_dir.File("sub/d.jpg"), 13, 9);
    WriteText(m_dir.File("list.txt"), c.listFile);

    Outcome run = RunTool(c.args, m_dir.Path(), c.input);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, IsEmpty());
    EXPECT_EQ(ListTree(m_dir.File("out")), Sorted(c.written));
    for (const std::string& name : c.written) {
        EXPECT_TRUE(IsJpegData(m_dir.File("out/" + name))) << name;
    }
}

const ListCase kListCases[] = {
    {"nul_separated_on_stdin_with_a_newline_in_a_name",
     {"--files-from", "-", "-0", "-o", "out"},
     std::string("new\nline.png\0b c.png\0", 22),
     "",
     {"b c.png", "new\nline.png"}},
    {"lines_from_a_file_with_a_folder",
     {"--files-from", "list.txt", "-o", "out"},
     std::nullopt,
     "a.png\n\nb c.png\nsub\n",
     {"a.png", "b c.png", "d.jpg"}},
    {"after_the_arguments",
     {"a.png", "-o", "out", "--files-from=-"},
     "b c.png\n",
     "",
     {"a.png", "b c.png"}},
};
INSTANTIATE_TEST_SUITE_P(Lists, ConvertFileList, ::testing::ValuesIn(kListCases), test::CaseName());

TEST_F(ConvertTool, AListThatCannotBeReadIsAFailureWithNothingDone) {
    Outcome run = RunTool({"--files-from", "nolist.txt"}, m_dir.Path());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(
        run.err,
        "tolvane-convert: cannot read the file list 'nolist.txt': No such file or directory\n");
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_THAT(ListTree(m_dir.Path()), IsEmpty());
}

// ---- --skip-larger ----------------------------------------------------------

struct SkipCase {
    const char* name;
    bool larger;  // the source is a flat PNG, whose JPEG is larger
    enum class Existing { kNone, kFile, kLink } existing;
};
void PrintTo(const SkipCase& c, std::ostream* out) {
    *out << c.name;
}

class ConvertSkipLarger : public ConvertTool, public ::testing::WithParamInterface<SkipCase> {};

// A JPEG larger than its source is never written, and an existing
// destination, or the file its link leads to, stays as it was; a smaller
// one replaces it as a plain run does, byte for byte, with the old mode.
TEST_P(ConvertSkipLarger, WritesOnlyJpegFilesNoLargerThanTheirSource) {
    const SkipCase& c = GetParam();
    const std::string source = m_dir.File("a.png");
    if (c.larger) {
        WriteFlatPng(source, 32, 32);
    } else {
        WriteGrainyPng(source, 64, 48);
    }
    const std::string out = m_dir.File("out");
    const std::string destination = out + "/a.png";
    const std::string kept = m_dir.File("kept.jpg");  // where the link leads
    const std::vector<uint8_t> oldBytes = {'o', 'l', 'd'};
    if (c.existing != SkipCase::Existing::kNone) {
        MakeFolder(out);
        const std::string file = c.existing == SkipCase::Existing::kLink ? kept : destination;
        WriteFileBytes(file, oldBytes);
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        if (c.existing == SkipCase::Existing::kLink) {
            MakeLink("../kept.jpg", destination);
        }
    }
    const std::string written =
        c.existing == SkipCase::Existing::kLink ? kept : destination;  // the file replaced

    Outcome run = RunTool({"--skip-larger", "-o", out, source});

    EXPECT_EQ(run.status, 0) << run.err;
    if (c.larger) {
        EXPECT_THAT(run.err, AllOf(HasSubstr("'" + source + "' skipped: "),
                                   HasSubstr("would be larger than the source")));
        EXPECT_THAT(run.out, HasSubstr("files converted: 0, failed: 0, skipped: 1;"));
    } else {
        EXPECT_THAT(run.err, IsEmpty());
        EXPECT_THAT(run.out, HasSubstr("files converted: 1, failed: 0, skipped: 0;"));
    }

    switch (c.existing) {
        case SkipCase::Existing::kNone:
            EXPECT_EQ(ListTree(out),
                      c.larger ? std::vector<std::string>{} : std::vector<std::string>{"a.png"});
            EXPECT_EQ(PathExists(out), !c.larger);
            break;
        case SkipCase::Existing::kLink: {
            char target[64] = {};
            ASSERT_GT(readlink(destination.c_str(), target, sizeof target - 1), 0);
            EXPECT_STREQ(target, "../kept.jpg");
            [[fallthrough]];
        }
        case SkipCase::Existing::kFile:
            EXPECT_EQ(ListTree(out), std::vector<std::string>{"a.png"});
            EXPECT_EQ(StatOf(written).st_mode & 07777, 0640u);
            break;
    }
    if (c.larger) {
        if (c.existing != SkipCase::Existing::kNone) {
            EXPECT_EQ(ReadFileBytes(written), oldBytes);
        }
        return;
    }
    const std::string plain = m_dir.File("plain");
    ASSERT_EQ(RunTool({"-o", plain, source}).status, 0);
    EXPECT_TRUE(ReadFileBytes(written) == ReadFileBytes(plain + "/a.png"));
}

const SkipCase kSkipCases[] = {
    {"larger_new", true, SkipCase::Existing::kNone},
    {"larger_over_a_file", true, SkipCase::Existing::kFile},
    {"larger_through_a_link", true, SkipCase::Existing::kLink},
    {"smaller_new", false, SkipCase::Existing::kNone},
    {"smaller_over_a_file", false, SkipCase::Existing::kFile},
    {"smaller_through_a_link", false, SkipCase::Existing::kLink},
};
INSTANTIATE_TEST_SUITE_P(Sizes, ConvertSkipLarger, ::testing::ValuesIn(kSkipCases),
                         test::CaseName());

// ---- --keep-dates -------------------------------------------------------------

struct DatesCase {
    const char* name;
    std::vector<std::string> options;
    bool kept;
};
void PrintTo(const DatesCase& c, std::ostream* out) {
    *out << c.name;
}

class ConvertKeepDates : public ConvertTool, public ::testing::WithParamInterface<DatesCase> {};

TEST_P(ConvertKeepDates, GivesTheJpegItsSourcesTimesToTheNanosecond) {
    const DatesCase& c = GetParam();
    const std::string source = m_dir.File("a.png");
    WriteGrainyPng(source, 64, 48);
    const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-o", m_dir.File("out"), source});
    Outcome run = RunTool(args);

    EXPECT_EQ(run.status, 0) << run.err;
    const struct stat st = StatOf(m_dir.File("out/a.png"));
    const bool sameAccess =
        st.st_atim.tv_sec == times[0].tv_sec && st.st_atim.tv_nsec == times[0].tv_nsec;
    const bool sameModification =
        st.st_mtim.tv_sec == times[1].tv_sec && st.st_mtim.tv_nsec == times[1].tv_nsec;
    EXPECT_EQ(sameAccess, c.kept);
    EXPECT_EQ(sameModification, c.kept);
}

const DatesCase kDatesCases[] = {
    {"kept", {"--keep-dates"}, true},
    {"kept_with_skip_larger", {"--keep-dates", "--skip-larger"}, true},
    {"not_asked_for", {}, false},
};
INSTANTIATE_TEST_SUITE_P(Times, ConvertKeepDates, ::testing::ValuesIn(kDatesCases),
                         test::CaseName());

// ---- --skip-larger and --keep-dates with --to -----------------------------------

struct OneFileCase {
    const char* name;
    std::vector<std::string> options;
    bool larger;     // the source is a flat PNG, whose JPEG is larger
    bool existing;   // DEST holds a file before the run
    bool written;    // the JPEG takes DEST's place
    bool timesKept;  // DEST ends with the source's times
};
void PrintTo(const OneFileCase& c, std::ostream* out) {
    *out << c.name;
}

class ConvertOneFileOptions : public ConvertTool,
                              public ::testing::WithParamInterface<OneFileCase> {};

// The one file of --to is kept from a larger JPEG and given its source's
// dates as each file of a batch is. A skipped file is no failure: status 0,
// one line on stderr, and DEST as it was.
TEST_P(ConvertOneFileOptions, WritesOrSkipsTheJpegAndKeepsItsSourcesTimes) {
    const OneFileCase& c = GetParam();
    const std::string source = m_dir.File("a.png");
    if (c.larger) {
        WriteFlatPng(source, 32, 32);
    } else {
        WriteGrainyPng(source, 64, 48);
    }
    const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    const std::string destination = m_dir.File("out.jpg");
    const std::vector<uint8_t> oldBytes = {'o', 'l', 'd'};
    if (c.existing) {
        WriteFileBytes(destination, oldBytes);
    }

    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--to", destination, source});
    Outcome run = RunTool(args);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, IsEmpty());
    const bool destinationThere = c.written || c.existing;
    const std::vector<std::string> left = destinationThere
                                              ? std::vector<std::string>{"a.png", "out.jpg"}
                                              : std::vector<std::string>{"a.png"};
    EXPECT_EQ(ListTree(m_dir.Path()), left);
    if (destinationThere) {
        const struct stat st = StatOf(destination);
        const bool sameAccess =
            st.st_atim.tv_sec == times[0].tv_sec && st.st_atim.tv_nsec == times[0].tv_nsec;
        const bool sameModification =
            st.st_mtim.tv_sec == times[1].tv_sec && st.st_mtim.tv_nsec == times[1].tv_nsec;
        EXPECT_EQ(sameAccess, c.timesKept);
        EXPECT_EQ(sameModification, c.timesKept);
    }
    if (!c.written) {
        EXPECT_EQ(LineCount(run.err), 1u) << run.err;
        EXPECT_THAT(run.err, AllOf(HasSubstr("tolvane-convert: '" + source + "' skipped: "),
                                   HasSubstr("would be larger than the source")));
        if (c.existing) {
            EXPECT_EQ(ReadFileBytes(destination), oldBytes);
        }
        return;
    }
    EXPECT_THAT(run.err, IsEmpty());
    const std::string plain = m_dir.File("plain.jpg");
    ASSERT_EQ(RunTool({"--to", plain, source}).status, 0);
    EXPECT_TRUE(ReadFileBytes(destination) == ReadFileBytes(plain));
}

const OneFileCase kOneFileCases[] = {
    {"plain_larger", {}, true, false, true, false},
    {"keep_dates", {"--keep-dates"}, false, false, true, true},
    {"keep_dates_over_a_file", {"--keep-dates"}, false, true, true, true},
    {"skip_larger_smaller", {"--skip-larger"}, false, false, true, false},
    {"skip_larger_larger", {"--skip-larger"}, true, false, false, false},
    {"skip_larger_larger_over_a_file", {"--skip-larger"}, true, true, false, false},
    {"both_smaller_over_a_file", {"--skip-larger", "--keep-dates"}, false, true, true, true},
    {"both_larger_over_a_file", {"--keep-dates", "--skip-larger"}, true, true, false, false},
};
INSTANTIATE_TEST_SUITE_P(WithTo, ConvertOneFileOptions, ::testing::ValuesIn(kOneFileCases),
                         test::CaseName());

// A device takes the bytes as they come; its own times are not the
// picture's to change.
TEST_F(ConvertTool, KeepDatesLeavesADeviceDestinationsTimesAlone) {
    const std::string source = m_dir.File("a.png");
    WriteGrainyPng(source, 64, 48);
    const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

    Outcome run = RunTool({"--keep-dates", "--to", "/dev/null", source});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, IsEmpty());
    const struct stat st = StatOf("/dev/null");
    EXPECT_NE(st.st_mtim.tv_sec, times[1].tv_sec);
}

// ---- --json -------------------------------------------------------------------

TEST_F(ConvertTool, JsonReportHoldsEveryFileAndTheSummary) {
    WriteGrainyPng(m_dir.File("good.png"), 64, 48);
    WriteText(m_dir.File("junk.png"), "junk");
    WriteFlatPng(m_dir.File("flat.png"), 32, 32);
    MakeFolder(m_dir.File("x"));
    MakeFolder(m_dir.File("y"));
    WriteGrainyPng(m_dir.File("x/dup.png"), 64, 40);
    WriteGrainyPng(m_dir.File("y/dup.png"), 80, 40);
    // Not UTF-8: JSON text cannot hold the byte, so it shows as U+FFFD.
    WriteGrainyPng(m_dir.File("\xff.png"), 64, 64);

    Outcome run = RunTool({"--json", "--skip-larger", "-o", "out", "good.png", "junk.png",
                           "flat.png", "x/dup.png", "y/dup.png", "\xff.png"},
                          m_dir.Path());

    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("'junk.png': not a picture of a format read here"));
    nlohmann::json report;
    ASSERT_NO_THROW(report = nlohmann::json::parse(run.out)) << run.out;
    ASSERT_EQ(report["files"].size(), 6u) << run.out;

    struct Expected {
        const char* source;  // as given
        const char* shown;   // as the report holds it
        const char* destination;
        const char* shownDestination;
        const char* status;
        const char* reasonCode;  // null for none
        const char* reason;      // a part of it
    };
    const Expected expected[] = {
        {"good.png", "good.png", "out/good.png", "out/good.png", "converted", nullptr, ""},
        {"junk.png", "junk.png", "out/junk.png", "out/junk.png", "failed", "unknown-format",
         "not a picture of a format read here"},
        {"flat.png", "flat.png", "out/flat.png", "out/flat.png", "skipped", "larger-than-allowed",
         "would be larger than the source"},
        {"x/dup.png", "x/dup.png", "out/dup.png", "out/dup.png", "skipped", "same-destination",
         "'y/dup.png' is written to the same 'out/dup.png'"},
        {"y/dup.png", "y/dup.png", "out/dup.png", "out/dup.png", "converted", nullptr, ""},
        {"\xff.png", "\xef\xbf\xbd.png", "out/\xff.png", "out/\xef\xbf\xbd.png", "converted",
         nullptr, ""},
    };
    uint64_t before = 0;
    uint64_t after = 0;
    for (size_t i = 0; i < std::size(expected); ++i) {
        const nlohmann::json& file = report["files"][i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.shown);
        EXPECT_EQ(file["source"], e.shown);
        EXPECT_EQ(file["status"], e.status);
        EXPECT_EQ(file["destination"], e.shownDestination);
        if (e.reasonCode == nullptr) {
            EXPECT_TRUE(file["reason"].is_null());
        } else {
            EXPECT_EQ(file["reason"]["code"], e.reasonCode);
            EXPECT_THAT(file["reason"]["text"].get<std::string>(), HasSubstr(e.reason));
        }
        EXPECT_EQ(file["warnings"], nlohmann::json::array());
        if (file["status"] == "converted") {
            EXPECT_EQ(file["quality"], 60);
            EXPECT_EQ(file["bytes_before"], SizeOf(m_dir.File(e.source)));
            EXPECT_EQ(file["bytes_after"], SizeOf(m_dir.File(e.destination)));
            before += SizeOf(m_dir.File(e.source));
            after += SizeOf(m_dir.File(e.destination));
        } else {
            EXPECT_TRUE(file["bytes_after"].is_null());
            EXPECT_TRUE(file["quality"].is_null());
        }
    }
    EXPECT_EQ(report["files"][1]["bytes_before"], 4);
    const nlohmann::json summary = {{"converted", 3},
                                    {"with_warnings", 0},
                                    {"failed", 1},
                                    {"skipped", 2},
                                    {"bytes_before", before},
                                    {"bytes_after", after},
                                    {"lowest_quality", 60},
                                    {"highest_quality", 60}};
    EXPECT_EQ(report["summary"], summary);
}

}  // namespace
}  // namespace tolvane::test
