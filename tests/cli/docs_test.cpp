// The manual page and the shell completion against the options --help
// lists, so that neither can fall behind the program.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tool_run.h"
#include "support/test_support.h"

namespace tolvane::test {
namespace {

using ::testing::IsSupersetOf;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

std::string SourceFile(const std::string& relative) {
    return std::string(TOLVANE_SOURCE_DIR) + "/" + relative;
}

// Every short and long option in the help's option lists: the first column
// of each indented line that starts with "-" ("  -q,--quality N=60  ...").
std::set<std::string> HelpOptions() {
    Outcome run = RunTool({"--help"});
    EXPECT_EQ(run.status, 0);
    std::set<std::string> options;
    std::istringstream lines(run.out);
    const std::regex entry(R"(^\s+(-[^\s]+))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, entry)) {
            continue;
        }
        std::istringstream names(match[1].str());
        for (std::string name; std::getline(names, name, ',');) {
            options.insert(name);
        }
    }
    return options;
}

// True when `text` names the option as a word of its own: "-o" is not
// found in "--output" nor "-0".
bool Names(const std::string& text, const std::string& option) {
    const std::regex word("(^|[^A-Za-z0-9-])" + option + "($|[^A-Za-z0-9-])");
    return std::regex_search(text, word);
}

TEST(Docs, HelpListsTheOptionsThatTheChecksBelowLookFor) {
    // A help whose layout the reader above no longer understands would
    // make the checks below pass on nothing.
    EXPECT_THAT(HelpOptions(), IsSupersetOf({"-h", "--help", "--to", "-q", "--quality", "-o", "-0",
                                             "--null", "--skip-larger", "--json"}));
}

TEST(Docs, ManualPageNamesEveryOptionOfTheHelp) {
    // In roff a "-" that is meant as a hyphen-minus is written "\-".
    std::string page = ReadText(SourceFile("cli/tolvane-convert.1.in"));
    ASSERT_FALSE(page.empty());
    page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
    for (const std::string& option : HelpOptions()) {
        EXPECT_TRUE(Names(page, option)) << option << " is missing from the manual page";
    }
}

TEST(Docs, CompletionNamesEveryOptionOfTheHelp) {
    const std::string script = ReadText(SourceFile("cli/tolvane-convert.bash"));
    ASSERT_FALSE(script.empty());
    for (const std::string& option : HelpOptions()) {
        EXPECT_TRUE(Names(script, option)) << option << " is missing from the completion";
    }
}

// ---- the completion as bash runs it --------------------------------------------

struct CompletionCase {
    const char* name;
    const char* line;  // as typed, up to the cursor
    std::vector<std::string> offered;
};
void PrintTo(const CompletionCase& c, std::ostream* out) {
    *out << c.name;
}

void WriteText(const std::string& path, const std::string& text) {
    WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool HaveBashCompletion() {
    struct stat st;
    return stat(kBashCompletion, &st) == 0;
}

// What the completion offers for `line`, typed in `folder`.
std::vector<std::string> Complete(const std::string& folder, const std::string& line) {
    ScopedTempDir scratch;
    const std::string script = scratch.File("complete.sh");
    WriteText(script, "source " + std::string(kBashCompletion) + "\n" + "source " +
                          SourceFile("cli/tolvane-convert.bash") + "\n" +
                          "COMP_LINE=$1; COMP_POINT=${#COMP_LINE}\n"
                          "read -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
                          "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
                          "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
                          "_tolvane_convert\n"
                          "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    const std::string command = "cd '" + folder + "' && bash '" + script + "' '" + line + "' 2>&1";
    std::vector<std::string> offered;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run bash";
        return offered;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string entry = buffer;
        if (!entry.empty() && entry.back() == '\n') {
            entry.pop_back();
        }
        if (!entry.empty()) {
            offered.push_back(entry);
        }
    }
    EXPECT_EQ(pclose(pipe), 0);
    return offered;
}

class Completion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, OffersWhatFitsThePlace) {
    if (!HaveBashCompletion()) {
        GTEST_SKIP() << "bash-completion is not installed";
    }
    ScopedTempDir folder;
    for (const char* name : {"a.png", "b.JPG", "c.tiff", "d.HEIC", "e.webp", "notes.txt"}) {
        WriteText(folder.File(name), "");
    }
    ASSERT_EQ(mkdir(folder.File("sub").c_str(), 0755), 0);

    EXPECT_THAT(Complete(folder.Path(), GetParam().line),
                UnorderedElementsAreArray(GetParam().offered));
}

const CompletionCase kCompletionCases[] = {
    {"long_option", "tolvane-convert --sk", {"--skip-larger"}},
    {"optimize_values", "tolvane-convert --optimize ", {"0", "1"}},
    {"pictures_and_folders",
     "tolvane-convert -r ",
     {"a.png", "b.JPG", "c.tiff", "d.HEIC", "e.webp", "sub"}},
    {"output_folder", "tolvane-convert -o ", {"sub"}},
    {"jpeg_destination", "tolvane-convert --to ", {"-", "b.JPG", "sub"}},
    {"standard_output", "tolvane-convert --to -", {"-"}},
    {"list_file", "tolvane-convert --files-from n", {"notes.txt"}},
    {"numbers_are_typed", "tolvane-convert -q ", {}},
};
INSTANTIATE_TEST_SUITE_P(Bash, Completion, ::testing::ValuesIn(kCompletionCases), test::CaseName());

TEST(Docs, CompletionOffersExactlyTheOptionsOfTheHelp) {
    if (!HaveBashCompletion()) {
        GTEST_SKIP() << "bash-completion is not installed";
    }
    ScopedTempDir folder;
    const std::set<std::string> help = HelpOptions();
    EXPECT_THAT(Complete(folder.Path(), "tolvane-convert -"), UnorderedElementsAreArray(help));
}

}  // namespace
}  // namespace tolvane::test
