/*
 * Drives the tolvane-convert program as a child process through the RunTool, RunShell and
 * StartTool/FinishTool helpers, in its two modes: one conversion with --to DEST SOURCE, and a
 * batch of FILE... arguments. Parameterized suites pair option sets or failure setups with the
 * exit status and stderr text they must produce. Plain tests cover batch output folders, name
 * clashes, overlapping runs, stream destinations, readers that leave early, and user files with
 * partial-file names. Each test works inside the fixture's m_dir folder. The ConvertTool fixture's
 * TearDown then checks m_temp for leftovers.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/tool_run.h"
#include "support/fixtures.h"
#include "support/test_support.h"

namespace tolvane::test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ---- one file: --to DEST SOURCE -------------------------------------------

struct SettingsCase {
    // Printed by PrintTo in failure messages, and handed to test::CaseName as the instance name.
    const char* name;
    // Placed before the --to DEST SOURCE triple, so the triple always ends the command line.
    std::vector<std::string> options;
    // Channels expected in the written JPEG: 1 for the gray case, 3 for the others in the table.
    int components;
};
void PrintTo(const SettingsCase& c, std::ostream* out) {
    *out << c.name;
}

class ConvertToolSettings : public ConvertTool,
                            public ::testing::WithParamInterface<SettingsCase> {};

// The 40x30 source must come out at exactly 40x30, so no option in the table may rescale it.
TEST_P(ConvertToolSettings, WritesAJpegOfTheSourcesSize) {
    const std::string source = m_dir.File("source.png");
    const std::string destination = m_dir.File("out.jpg");
    WriteSamplePng(source, 40, 30);

    // A copy, because GetParam() is const and the triple is appended to it.
    std::vector<std::string> args = GetParam().options;
    args.insert(args.end(), {"--to", destination, source});
    Outcome run = RunTool(args);

    // Streaming stderr into the failure message shows why the program refused.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, IsEmpty());
    Picture written = ReadJpeg(destination);
    EXPECT_EQ(written.width, 40);
    EXPECT_EQ(written.height, 30);
    EXPECT_EQ(written.components, GetParam().components);
}

// range_ends sets quality and smoothing to 100. lowest_quality_no_smoothing sets quality to 1 and
// smoothing to 0. They sit just inside quality_zero, quality_above_100 and negative_smoothing in
// kFailureCases.
const SettingsCase kSettingsCases[] = {
    {"defaults", {}, 3},
    {"gray", {"--gray"}, 1},
    {"range_ends", {"-q", "100", "--optimize", "0", "--smoothing", "100"}, 3},
    {"lowest_quality_no_smoothing", {"--quality", "1", "--smoothing", "0"}, 3},
};
INSTANTIATE_TEST_SUITE_P(Accepted, ConvertToolSettings, ::testing::ValuesIn(kSettingsCases),
                         test::CaseName());

struct FailureCase {
    const char* name;
    // Missing writes nothing, so the source path does not exist when the program runs.
    enum class Source { Missing, NotAPicture, Png } source;
    const char* destination;  // relative to the test folder
    std::vector<std::string> options;
    // Exact exit status expected from the program.
    int status;
    // Text the single stderr line must contain.
    const char* reason;
};
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class ConvertToolFailure : public ConvertTool, public ::testing::WithParamInterface<FailureCase> {};

// Each case fails at a different stage: finding the source, decoding it, reaching the destination
// folder, or checking settings.
TEST_P(ConvertToolFailure, ExitsWithTheResultsMagnitudeAndSaysWhy) {
    const FailureCase& c = GetParam();
    const std::string source = m_dir.File("source.png");
    if (c.source == FailureCase::Source::NotAPicture) {
        // Ten ASCII bytes with no picture header, which must give status 3 rather than 1.
        WriteFileBytes(source, {'n', 'o', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'});
    } else if (c.source == FailureCase::Source::Png) {
        WriteSamplePng(source, 8, 8);
    }
    // Only destination_folder_missing points inside a folder that was never made.
    const std::string destination = m_dir.File(c.destination);

    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--to", destination, source});
    Outcome run = RunTool(args);

    EXPECT_EQ(run.status, c.status);
    // LineCount counts newlines, so the whole message must be one terminated line.
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    // The source path is quoted in single quotes in every failure message.
    EXPECT_THAT(run.err, AllOf(HasSubstr("'" + source + "'"), HasSubstr(c.reason)));
    // Only the case with status 4 involves the destination, so only then must its quoted path
    // appear.
    if (c.status == 4) {
        EXPECT_THAT(run.err, HasSubstr("'" + destination + "'"));
    }
    // Nothing may be left at the destination, not even a partly written file.
    EXPECT_FALSE(PathExists(destination));
}

// Settings errors exit with 7 in --to mode, whereas in a batch the same -q 0 fails each file and
// exits with 1.
const FailureCase kFailureCases[] = {
    {"source_missing", FailureCase::Source::Missing, "out.jpg", {}, 1, "source file not found"},
    {"not_a_picture", FailureCase::Source::NotAPicture, "out.jpg", {}, 3,
     "not a picture of a format read here"},
    {"destination_folder_missing",
     FailureCase::Source::Png,
     "no-such-folder/out.jpg",
     {},
     4,
     "does not exist"},
    {"quality_zero", FailureCase::Source::Png, "out.jpg", {"-q", "0"}, 7, "invalid settings"},
    {"quality_above_100",
     FailureCase::Source::Png,
     "out.jpg",
     {"-q", "101"},
     7,
     "invalid settings"},
    {"negative_smoothing",
     FailureCase::Source::Png,
     "out.jpg",
     {"--smoothing", "-1"},
     7,
     "invalid settings"},
};
INSTANTIATE_TEST_SUITE_P(Codes, ConvertToolFailure, ::testing::ValuesIn(kFailureCases),
                         test::CaseName());

// ---- the command line itself ------------------------------------------------

struct UsageCase {
    // Printed by PrintTo and used for the instance name.
    const char* name;
    std::vector<std::string> args;
};
void PrintTo(const UsageCase& c, std::ostream* out) {
    *out << c.name;
}

class ConvertToolUsage : public ConvertTool, public ::testing::WithParamInterface<UsageCase> {};

// The run happens inside m_dir, so any relative name it created would appear in the listing
// checked below.
TEST_P(ConvertToolUsage, IsRefusedWithStatus2AndWritesNothing) {
    Outcome run = RunTool(GetParam().args, m_dir.Path());

    EXPECT_EQ(run.status, 2);
    // The message names the program and points to --help.
    EXPECT_THAT(run.err, AllOf(HasSubstr("tolvane-convert: "), HasSubstr("--help")));
    EXPECT_THAT(run.out, IsEmpty());
    // a.png never exists, so nothing may be created even after parsing succeeds.
    EXPECT_THAT(ListFolder(m_dir.Path()), IsEmpty());
}

// The last group of cases covers combinations: --to refuses every batch option (-o, -r,
// --files-from, -j, --json), and -0 is refused without --files-from.
const UsageCase kUsageCases[] = {
    {"nothing_to_do", {}},
    {"options_but_no_file", {"--gray", "-q", "80"}},
    {"unknown_option", {"--bogus", "a.png"}},
    {"quality_not_a_number", {"-q", "abc", "a.png"}},
    {"quality_not_whole", {"-q", "60.5", "a.png"}},
    {"quality_without_value", {"a.png", "-q"}},
    {"optimize_not_0_or_1", {"--optimize", "2", "a.png"}},
    {"smoothing_not_a_number", {"--smoothing", "x", "a.png"}},
    {"no_jobs", {"-j", "0", "a.png"}},
    {"to_without_source", {"--to", "out.jpg"}},
    {"to_with_two_sources", {"--to", "out.jpg", "a.png", "b.png"}},
    {"to_with_output_folder", {"--to", "out.jpg", "-o", "out", "a.png"}},
    {"to_with_recursive", {"--to", "out.jpg", "-r", "a.png"}},
    {"to_with_a_list", {"--to", "out.jpg", "--files-from", "list.txt", "a.png"}},
    {"to_with_jobs", {"--to", "out.jpg", "-j", "2", "a.png"}},
    {"to_with_json", {"--to", "out.jpg", "--json", "a.png"}},
    {"null_without_a_list", {"-0", "a.png"}},
    {"list_without_its_name", {"a.png", "--files-from"}},
};
INSTANTIATE_TEST_SUITE_P(Errors, ConvertToolUsage, ::testing::ValuesIn(kUsageCases),
                         test::CaseName());

// The version goes to stdout as exactly this line.
TEST_F(ConvertTool, VersionIsPrinted) {
    Outcome run = RunTool({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "1.0.0.0\n");
}

// Help must describe both the --to mode and the FILE... mode.
TEST_F(ConvertTool, HelpShowsBothModes) {
    Outcome run = RunTool({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, AllOf(HasSubstr("--to DEST SOURCE"), HasSubstr("FILE..."),
                               HasSubstr("--quality"), HasSubstr("--jobs")));
}

// ---- batches ----------------------------------------------------------------

TEST_F(ConvertTool, BatchGoesIntoTheFirstFilesFolderUnderTheSameNames) {
    // Without -o, the batch writes into a folder named 缩小后图 beside the first file, keeping each
    // source's name.
    const std::string pics = m_dir.File("pics");
    ASSERT_EQ(mkdir(pics.c_str(), 0700), 0);
    WriteSamplePng(pics + "/a.png", 20, 10);
    WriteSampleJpeg(pics + "/b.jpg", 16, 12);

    Outcome run = RunTool({pics + "/a.png", pics + "/b.jpg"});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, IsEmpty());  // no progress bar when stderr is no terminal
    const std::string out = pics + "/缩小后图/";
    ASSERT_EQ(ListFolder(out), (std::vector<std::string>{"a.png", "b.jpg"}));
    // a.png keeps its .png name but now holds JPEG bytes.
    EXPECT_TRUE(IsJpegData(out + "a.png"));
    Picture a = ReadJpeg(out + "a.png");
    Picture b = ReadJpeg(out + "b.jpg");
    EXPECT_EQ(std::pair(a.width, a.height), std::pair(20, 10));
    EXPECT_EQ(std::pair(b.width, b.height), std::pair(16, 12));
    // The summary line is compared whole: bytes before are the sources' sizes, and bytes after are
    // the outputs' sizes.
    EXPECT_EQ(run.out, Summary(2, 0, 0, SizeOf(pics + "/a.png") + SizeOf(pics + "/b.jpg"),
                               SizeOf(out + "a.png") + SizeOf(out + "b.jpg")));
}

// A bare relative name has no folder part, so the output folder is made under the working
// directory.
TEST_F(ConvertTool, BatchOfBareNamesGoesUnderTheCurrentFolder) {
    WriteSamplePng(m_dir.File("a.png"), 8, 8);

    Outcome run = RunTool({"a.png"}, m_dir.Path());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(IsJpegData(m_dir.File("缩小后图/a.png")));
}

// Six files, p0.png to p5.png, 10 to 15 pixels wide, converted on two jobs.
TEST_F(ConvertTool, BatchIntoAGivenFolderOnTwoJobs) {
    std::vector<std::string> args = {"-o", m_dir.File("out"), "-j", "2", "-q", "80"};
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
        names.push_back("p" + std::to_string(i) + ".png");
        WriteSamplePng(m_dir.File(names.back()), 10 + i, 7);
        args.push_back(m_dir.File(names.back()));
    }

    Outcome run = RunTool(args);

    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(ListFolder(m_dir.File("out")), names);
    for (int i = 0; i < 6; ++i) {
        // Each output's width must match its own source, so jobs cannot swap results; p3.png must
        // be 13 wide.
        EXPECT_EQ(ReadJpeg(m_dir.File("out/" + names[i])).width, 10 + i);
    }
    // Byte totals vary, so only the counts part of the summary is checked.
    EXPECT_THAT(run.out, HasSubstr("files converted: 6, failed: 0, skipped: 0;"));
}

// A junk file and a missing file sit between two good files.
TEST_F(ConvertTool, BatchWithBadFilesConvertsTheRestAndExits1) {
    WriteSamplePng(m_dir.File("good.png"), 12, 9);
    WriteFileBytes(m_dir.File("junk.png"), {'j', 'u', 'n', 'k'});
    WriteSampleJpeg(m_dir.File("fine.jpg"), 9, 12);
    const std::string out = m_dir.File("out");

    Outcome run = RunTool({"-o", out, "-j", "2", m_dir.File("good.png"), m_dir.File("junk.png"),
                           m_dir.File("missing.png"), m_dir.File("fine.jpg")});

    EXPECT_EQ(run.status, 1);
    // Both messages appear in argument order even on two jobs, one line each.
    EXPECT_EQ(run.err, "tolvane-convert: '" + m_dir.File("junk.png") +
                           "': not a picture of a format read here\n"
                           "tolvane-convert: '" +
                           m_dir.File("missing.png") + "': source file not found\n");
    EXPECT_EQ(ListFolder(out), (std::vector<std::string>{"fine.jpg", "good.png"}));
    // 2 converted and 2 failed, with byte totals counted over the good files only.
    EXPECT_EQ(run.out,
              Summary(2, 2, 0, SizeOf(m_dir.File("good.png")) + SizeOf(m_dir.File("fine.jpg")),
                      SizeOf(out + "/good.png") + SizeOf(out + "/fine.jpg")));
}

TEST_F(ConvertTool, BatchAtQualityZeroFailsEveryFile) {
    WriteSamplePng(m_dir.File("a.png"), 8, 8);

    // Quality 0 is not a usage error in a batch; each file fails instead.
    Outcome run = RunTool({"-q", "0", "-o", m_dir.File("out"), m_dir.File("a.png")});

    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("invalid settings"));
    EXPECT_THAT(ListFolder(m_dir.File("out")), IsEmpty());
}

// The parent folder "missing" does not exist, and -o makes only the last level.
TEST_F(ConvertTool, OutputFolderIsMadeOneLevelOnly) {
    WriteSamplePng(m_dir.File("a.png"), 8, 8);
    const std::string out = m_dir.File("missing/out");

    Outcome run = RunTool({"-o", out, m_dir.File("a.png")});

    EXPECT_EQ(run.status, 1);
    // The message carries the system's error text after the folder name.
    EXPECT_THAT(run.err, AllOf(HasSubstr("cannot create output folder '" + out + "'"),
                               HasSubstr("No such file or directory")));
    EXPECT_FALSE(PathExists(m_dir.File("missing")));
}

// Two sources share the base name a.png and map to the same output name.
TEST_F(ConvertTool, SameFileNameTwiceKeepsTheLaterFile) {
    ASSERT_EQ(mkdir(m_dir.File("x").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(m_dir.File("y").c_str(), 0700), 0);
    WriteSamplePng(m_dir.File("x/a.png"), 20, 10);
    WriteSamplePng(m_dir.File("y/a.png"), 30, 15);
    const std::string out = m_dir.File("out");

    Outcome run = RunTool({"-o", out, m_dir.File("x/a.png"), m_dir.File("y/a.png")});

    // A skip is not a failure, so the status stays 0.
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.err, AllOf(HasSubstr("'" + m_dir.File("x/a.png") + "' skipped"),
                               HasSubstr("'" + m_dir.File("y/a.png") + "'")));
    // Width 30 comes from y/a.png, the later argument.
    EXPECT_EQ(ReadJpeg(out + "/a.png").width, 30);
    EXPECT_THAT(run.out, HasSubstr("files converted: 1, failed: 0, skipped: 1;"));
}

// Several batches at once over the same files, their pixel stores all in
// one temporary folder: each must claim its own names there, or two
// conversions would share a store and spoil each other's pixels. Every run
// converts every file into what a lone run writes, and no store stays.
TEST_F(ConvertTool, BatchesRunningTogetherShareTheTemporaryFolder) {
    constexpr int kFiles = 50;
    constexpr int kRuns = 4;
    std::vector<std::string> names;
    std::vector<std::pair<int, int>> sizes;
    std::vector<std::string> sources;
    for (int i = 0; i < kFiles; ++i) {
        // Zero-padding makes names sort in index order, e.g. i=5 gives "p05".
        const std::string stem = "p" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        // Sizes differ per file, e.g. i=0 gives 16x12 and i=49 gives 457x25, because (49*37)%200
        // is 13. Sizes alternate between PNG and JPEG sources by parity.
        const std::pair<int, int> size = {16 + 9 * i, 12 + (i * 37) % 200};
        names.push_back(stem + (i % 2 ? ".jpg" : ".png"));
        sizes.push_back(size);
        sources.push_back(m_dir.File(names.back()));
        if (i % 2) {
            WriteSampleJpeg(sources.back(), size.first, size.second);
        } else {
            WriteSamplePng(sources.back(), size.first, size.second);
        }
    }
    // Builds a batch into `out` on the given job count, with all sources in one order.
    auto batch = [&](const std::string& out, const char* jobs) {
        std::vector<std::string> args = {"-o", out, "-j", jobs};
        args.insert(args.end(), sources.begin(), sources.end());
        return args;
    };
    // A single-job run gives the reference bytes the concurrent runs are compared with.
    const std::string lone = m_dir.File("lone");
    ASSERT_EQ(RunTool(batch(lone, "1")).status, 0);
    ASSERT_EQ(ListFolder(lone), names);
    for (int i = 0; i < kFiles; ++i) {
        const JpegInfo info = ReadJpegInfo(lone + "/" + names[i]);
        ASSERT_EQ(std::pair(info.width, info.height), sizes[i]) << names[i];
    }

    // All four runs start before any is finished, so their work overlaps.
    std::vector<Started> runs;
    for (int r = 0; r < kRuns; ++r) {
        runs.push_back(StartTool(batch(m_dir.File("out" + std::to_string(r)), "4")));
    }
    for (int r = 0; r < kRuns; ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        Outcome run = FinishTool(runs[r]);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.err, IsEmpty());
        EXPECT_THAT(run.out, HasSubstr("files converted: 50, failed: 0, skipped: 0;"));
        const std::string out = m_dir.File("out" + std::to_string(r));
        ASSERT_EQ(ListFolder(out), names);
        for (const std::string& name : names) {
            // Byte-for-byte equality also rules out one run's pixels leaking into another's
            // output.
            EXPECT_TRUE(ReadFileBytes(out + "/" + name) == ReadFileBytes(lone + "/" + name))
                << name << " differs from what a lone run wrote";
        }
    }
    // No pixel store may remain in the shared temporary folder once every run has ended.
    EXPECT_THAT(ListFolder(m_temp.Path()), IsEmpty());
}

// ---- destinations that are not a file in a folder ------------------------------

// Standard output and a shell's descriptors get exactly the JPEG that
// --to writes into a file, at the place the shell's redirection points:
// what the shell writes afterwards follows it, and a file whose name is
// gone gets the bytes instead of a new file named after its link.
struct StreamCase {
    // Printed by PrintTo and used for the instance name.
    const char* name;
    const char* script;  // writes the result into "out"
    const char* before;  // what precedes the JPEG in "out"
    const char* after;   // what follows it
};
void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << c.name;
}

class ConvertToolStreams : public ConvertTool, public ::testing::WithParamInterface<StreamCase> {};

// The reference bytes come from a plain --to run into file.jpg.
TEST_P(ConvertToolStreams, GetTheBytesAFileGets) {
    const StreamCase& c = GetParam();
    const std::string source = m_dir.File("source.png");
    WriteSamplePng(source, 40, 30);
    ASSERT_EQ(RunTool({"--to", m_dir.File("file.jpg"), source}).status, 0);
    const std::vector<uint8_t> jpeg = ReadFileBytes(m_dir.File("file.jpg"));

    // In each script $0 is the program and $1 is the source.
    Outcome run = RunShell(c.script, {source}, m_dir.Path());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, IsEmpty());
    std::vector<uint8_t> expected(c.before, c.before + std::strlen(c.before));
    expected.insert(expected.end(), jpeg.begin(), jpeg.end());
    expected.insert(expected.end(), c.after, c.after + std::strlen(c.after));
    EXPECT_TRUE(ReadFileBytes(m_dir.File("out")) == expected);
    // No other name may appear, such as a file made from /dev/stdout, a dash, or the deleted
    // v.jpg.
    EXPECT_EQ(ListFolder(m_dir.Path()),
              (std::vector<std::string>{"file.jpg", "out", "source.png"}));
}

// In the last case, fd 3 writes to v.jpg and fd 4 reads it; after rm, output through /dev/fd/3
// must reach the unlinked file, and cat reads it back through fd 4.
const StreamCase kStreamCases[] = {
    {"dev_stdout_into_a_pipe", R"("$0" --to /dev/stdout "$1" | cat > out)", "", ""},
    {"dash_into_a_pipe", R"("$0" --to - "$1" | cat > out)", "", ""},
    {"dash_into_a_file", R"("$0" --to - "$1" > out)", "", ""},
    {"shell_output_follows", R"({ "$0" --to /dev/stdout "$1"; echo TRAILER; } > out)", "",
     "TRAILER\n"},
    {"appended_between_lines", R"(echo HEAD > out; { "$0" --to - "$1"; echo TRAILER; } >> out)",
     "HEAD\n", "TRAILER\n"},
    {"descriptor_of_a_deleted_file",
     R"(exec 3>v.jpg 4<v.jpg; rm v.jpg; "$0" --to /dev/fd/3 "$1" && cat <&4 > out)", "", ""},
};
INSTANTIATE_TEST_SUITE_P(Destinations, ConvertToolStreams, ::testing::ValuesIn(kStreamCases),
                         test::CaseName());

// A reader that leaves after 100 bytes fails the write: the program ends
// with status 4 rather than being killed by SIGPIPE, and a batch goes on
// with its other files. (timeout only keeps a hang from hanging the suite.)
TEST_F(ConvertTool, AReaderThatGoesAwayFailsTheWriteAndTheBatchGoesOn) {
    // Noise at -q 100 keeps the JPEG large, so writing continues after head has read its 100 bytes
    // and gone.
    WriteNoisePng(m_dir.File("big.png"), 512, 512);
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        WriteSamplePng(m_dir.File(name), 20, 10);
    }
    // Opening a FIFO for writing waits for a reader; head is started in the background to be that
    // reader.
    ASSERT_EQ(mkfifo(m_dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(m_dir.File("out").c_str(), 0700), 0);
    // A FIFO stands where the batch writes big.png's output, so only that file meets the departing
    // reader.
    ASSERT_EQ(mkfifo(m_dir.File("out/big.png").c_str(), 0600), 0);

    Outcome single = RunShell(
        R"(head -c 100 fifo > /dev/null & timeout -s KILL 300 "$0" -q 100 --to fifo big.png)", {},
        m_dir.Path());
    // Status 4 marks the failed write rather than 141, which StatusOf would give for death by
    // SIGPIPE.
    EXPECT_EQ(single.status, 4) << single.err;
    EXPECT_THAT(single.err, HasSubstr("'fifo'"));

    Outcome batch = RunShell(R"(head -c 100 out/big.png > /dev/null &
        timeout -s KILL 300 "$0" -j 1 -q 100 -o out big.png a.png b.png c.png)",
                             {}, m_dir.Path());
    // One failed file makes the batch exit with 1, after the other three were converted.
    EXPECT_EQ(batch.status, 1) << batch.err;
    EXPECT_THAT(batch.err, HasSubstr("'big.png'"));
    EXPECT_THAT(batch.out, HasSubstr("files converted: 3, failed: 1, skipped: 0;"));
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        EXPECT_TRUE(IsJpegData(m_dir.File("out/") + name)) << name;
    }
}

// The user's own files whose names look like a partial file's survive
// conversions into their folder, one file and a batch alike.
TEST_F(ConvertTool, UsersFilesNamedLikePartialFilesSurvive) {
    const std::string pics = m_dir.File("pics");
    ASSERT_EQ(mkdir(pics.c_str(), 0700), 0);
    // Names shaped like the tool's partial files: a dot-prefixed name ending in .part, some with a
    // number before .part.
    const std::vector<std::string> own = {".anything.part", ".x.1.part", ".out.jpg.7.part"};
    for (const std::string& name : own) {
        WriteFileBytes(pics + "/" + name, {'m', 'i', 'n', 'e'});
    }
    WriteSamplePng(m_dir.File("a.png"), 20, 10);
    // An existing out.jpg, to be replaced by the second run.
    WriteFileBytes(pics + "/out.jpg", {'o', 'l', 'd'});

    // Covers a new destination, an existing one, and a batch into the same folder.
    EXPECT_EQ(RunTool({"--to", pics + "/new.jpg", m_dir.File("a.png")}).status, 0);
    EXPECT_EQ(RunTool({"--to", pics + "/out.jpg", m_dir.File("a.png")}).status, 0);
    EXPECT_EQ(RunTool({"-o", pics, m_dir.File("a.png")}).status, 0);

    // Each of these files must keep its four original bytes.
    for (const std::string& name : own) {
        EXPECT_EQ(ReadFileBytes(pics + "/" + name), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}))
            << name;
    }
    EXPECT_TRUE(IsJpegData(pics + "/out.jpg"));
}

}  // namespace
}  // namespace tolvane::test
