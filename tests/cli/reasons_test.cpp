#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "support/faulty_files.h"
#include "support/test_support.h"
#include "tool_run.h"

namespace tolvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct ReasonCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    // With --to: the exit status and the words on stderr after the file.
    int status;
    const char* words;
    // In --json: the reason's code (null: converted) and the warnings'.
    const char* code;
    std::vector<std::string> warnings = {};
};

void PrintTo(const ReasonCase& c, std::ostream* out) {
    *out << c.name;
}

const ReasonCase kReasonCases[] = {
    {"missing", [](const std::string&) {}, 1, "source file not found", "source-missing"},
    {"text_named_png",
     [](const std::string& path) {
         WriteFileBytes(path, {'h', 'i', '\n'});
     },
     3, "not a picture of a format read here", "unknown-format"},
    {"png_bad_crc", [](const std::string& path) { WritePngWithBadCrc(path); }, 3,
     "damaged PNG file: IHDR: CRC error", "damaged"},
    {"cmyk_jpeg", [](const std::string& path) { WriteFourComponentJpeg(path, JCS_CMYK); }, 3,
     "a CMYK JPEG, which is not read", "unsupported-variant"},
    {"pcx_unknown_version", [](const std::string& path) { WritePcxOfUnknownVersion(path); }, 3,
     "a PCX of an unknown version, which is not read (version 9", "unsupported-variant"},
    {"jpeg_cut_short",
     [](const std::string& path) { WriteCutJpeg(path); },
     0,
     "converted, but the file ends early; the missing part is grey",
     nullptr,
     {"data-ended-early"}},
};

class ConvertToolReasons : public ConvertTool, public ::testing::WithParamInterface<ReasonCase> {};

// Each file's reason, or its warning, on stderr after the program's name and
// the file, for one file and in a batch; in --json as a code and the same
// words. No library's own line reaches stderr.
TEST_P(ConvertToolReasons, EveryOutcomeIsNamed) {
    const ReasonCase& c = GetParam();
    const std::string source = m_dir.File("in.png");
    c.make(source);
    const std::string prefix = "tolvane-convert: '" + source + "': ";

    const Outcome single = RunTool({"--to", m_dir.File("out.jpg"), source});
    EXPECT_EQ(c.status, single.status) << single.err;
    EXPECT_THAT(single.err, StartsWith(prefix + c.words));
    // Every line is ours.
    for (size_t at = 0; at < single.err.size(); at = single.err.find('\n', at) + 1) {
        EXPECT_EQ(0u, single.err.compare(at, 17, "tolvane-convert: ")) << single.err;
    }

    const Outcome batch = RunTool({"--json", "-o", m_dir.File("out"), source});
    EXPECT_EQ(c.code == nullptr ? 0 : 1, batch.status);
    EXPECT_THAT(batch.err, HasSubstr(prefix + c.words));
    const nlohmann::json report = nlohmann::json::parse(batch.out);
    const nlohmann::json& file = report["files"][0];
    if (c.code == nullptr) {
        EXPECT_TRUE(file["reason"].is_null());
        EXPECT_EQ(1, report["summary"]["with_warnings"]);
    } else {
        EXPECT_EQ(c.code, file["reason"]["code"]);
        EXPECT_THAT(file["reason"]["text"].get<std::string>(), HasSubstr(c.words));
    }
    std::vector<std::string> warnings;
    for (const nlohmann::json& warning : file["warnings"]) {
        warnings.push_back(warning["code"]);
        EXPECT_THAT(c.words, HasSubstr(warning["text"].get<std::string>()));
    }
    EXPECT_EQ(c.warnings, warnings);
}

INSTANTIATE_TEST_SUITE_P(Sources, ConvertToolReasons, ::testing::ValuesIn(kReasonCases),
                         CaseName());

// A temporary folder that cannot hold the pixels is no fault of the picture.
TEST_F(ConvertTool, AnUnusableTemporaryFolderIsNamedAsSuch) {
    WriteSamplePng(m_dir.File("a.png"), 16, 16);
    WriteFileBytes(m_dir.File("not-a-folder"), {1});
    const char* saved = getenv("TMPDIR");
    const std::string kept = saved != nullptr ? saved : "";
    setenv("TMPDIR", m_dir.File("not-a-folder").c_str(), 1);
    const Outcome run = RunTool({"--to", m_dir.File("out.jpg"), m_dir.File("a.png")});
    setenv("TMPDIR", kept.c_str(), 1);
    EXPECT_EQ(3, run.status);
    EXPECT_THAT(run.err, HasSubstr("the temporary folder cannot hold the picture"));
    EXPECT_THAT(run.err, Not(HasSubstr("damaged")));
}

// The summary line counts the files that converted with warnings.
TEST_F(ConvertTool, TheSummaryCountsFilesConvertedWithWarnings) {
    WriteCutJpeg(m_dir.File("cut.jpg"));
    WriteSamplePng(m_dir.File("fine.png"), 16, 16);
    const Outcome run =
        RunTool({"-o", m_dir.File("out"), m_dir.File("cut.jpg"), m_dir.File("fine.png")});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_THAT(run.out, HasSubstr("files converted: 2 (1 with warnings), failed: 0"));
}

}  // namespace
}  // namespace tolvane::test
