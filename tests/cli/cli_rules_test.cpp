/*
 * Checks the pure command-line rules of the convert tool, one table of cases per rule: the
 * automatic and per-folder output folders, the destination of each file inside a folder, which
 * names count as pictures, how a file list is cut into entries, and how a byte size is parsed.
 * Each test loops over its table and streams the case's input into the failure message, so a
 * failing row names itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/convert_tool.h"

namespace tolvane::cli {
namespace {

// A batch's first file and the output folder expected for it. The "pics//a.png" row shows the
// folder is cut after the last "/" and kept as written, so the doubled slash survives.
struct FolderCase {
    const char* firstFile;
    const char* folder;
};

// The folder of the first file keeps its trailing "/"; no "/" means the
// current folder.
const FolderCase kFolderCases[] = {
    {"/pics/a.jpg", "/pics/缩小后图/"},
    {"rel/sub/a.png", "rel/sub/缩小后图/"},
    {"a.png", "缩小后图/"},
    {"/a.png", "/缩小后图/"},
    {"pics//a.png", "pics//缩小后图/"},
    {"照片/图.png", "照片/缩小后图/"},
};

// For "a.png", with no "/", nothing comes before the folder name and the result is just that name
// plus "/".
TEST(CliRules, AutomaticOutputFolderIsTheFirstFilesFolderPlusTheFolderName) {
    for (const FolderCase& c : kFolderCases) {
        EXPECT_EQ(AutomaticOutputFolder(c.firstFile), c.folder) << c.firstFile;
    }
}

struct DestinationCase {
    const char* folder;
    const char* source;
    const char* destination;
};

// A hand-given folder may lack its "/"; an empty one means the current folder.
const DestinationCase kDestinationCases[] = {
    {"out", "/pics/a.png", "out/a.png"},
    {"out/", "/pics/a.png", "out/a.png"},
    {"", "/pics/a.png", "a.png"},
    {"/x/缩小后图/", "b.jpg", "/x/缩小后图/b.jpg"},
    {"out", "pics/", "out/"},
};

// FileName keeps what follows the last "/", and DestinationIn adds a "/" only when the folder
// lacks one. So "out" and "out/" both give "out/a.png", and "" gives the bare "a.png". A source
// ending in "/" has an empty name, so it yields "out/".
TEST(CliRules, EachFileKeepsItsNameInTheOutputFolder) {
    for (const DestinationCase& c : kDestinationCases) {
        EXPECT_EQ(DestinationIn(c.folder, FileName(c.source)), c.destination)
            << c.folder << " + " << c.source;
    }
}

// A folder given as FILE gets its own output folder inside it.
TEST(CliRules, FolderOutputFolderIsInsideTheFolder) {
    // A "/" is added only when missing, so "pics" and "pics/" give the same folder, and "/" gives
    // a single leading slash rather than two.
    const std::pair<const char*, const char*> cases[] = {
        {"pics", "pics/缩小后图/"},
        {"pics/", "pics/缩小后图/"},
        {".", "./缩小后图/"},
        {"/", "/缩小后图/"},
    };
    for (const auto& [folder, output] : cases) {
        EXPECT_EQ(FolderOutputFolder(folder), output) << folder;
    }
}

struct PictureNameCase {
    const char* name;
    bool picture;
};

// Only the last extension counts, compared without regard to case. "a.jpg.txt" and
// ".a.png.1-0.tmp" are refused, and "jpg" with no dot is refused. "a.heics" and "a.webm" show that
// the whole extension must match, not a prefix. A leading dot, as in ".hidden.png", does not stop
// a name from counting.
const PictureNameCase kPictureNameCases[] = {
    {"a.jpg", true},        {"a.JPEG", true},   {"a.Jpe", true},         {"a.png", true},
    {"a.BMP", true},        {"a.tif", true},    {"a.TIFF", true},        {"a.pcx", true},
    {"IMG_0001.PCD", true}, {"照片.jpg", true}, {".hidden.png", true},   {"two.dots.png", true},
    {"a.txt", false},       {"jpg", false},     {"a.jpg.txt", false},    {"a.jpgx", false},
    {"a_jpg", false},       {"a.jp", false},    {"a.jpg.part", false},   {".a.png.1-0.tmp", false},
    {"a.gif", false},       {"", false},        {"IMG_0002.HEIC", true}, {"a.heif", true},
    {"a.Avif", true},       {"a.webp", true},   {"a.heics", false},      {"a.webm", false},
};

TEST(CliRules, PictureNamesEndInAReadFormatsExtensionInAnyCase) {
    for (const PictureNameCase& c : kPictureNameCases) {
        EXPECT_EQ(IsPictureName(c.name), c.picture) << c.name;
    }
}

struct ListCase {
    const char* name;
    std::string text;
    char separator;
    std::vector<std::string> entries;
};

// With '\n', empty entries are dropped, an unended last line still counts and spaces are kept.
// With '\0', a newline is an ordinary character. The explicit lengths (14 and 3) are needed
// because a plain literal would stop at its first NUL.
const ListCase kListCases[] = {
    {"lines", "a.png\nb c.jpg\n", '\n', {"a.png", "b c.jpg"}},
    {"last_line_unended", "a.png\nb.jpg", '\n', {"a.png", "b.jpg"}},
    {"blank_lines_left_out", "\n\na.png\n\n", '\n', {"a.png"}},
    {"spaces_kept", " a.png \n", '\n', {" a.png "}},
    {"nul_keeps_newlines", std::string("x\ny.png\0z.jpg\0", 14), '\0', {"x\ny.png", "z.jpg"}},
    {"nul_unended", std::string("a\0b", 3), '\0', {"a", "b"}},
    {"empty", "", '\n', {}},
};

TEST(CliRules, FileListsAreCutAtTheSeparator) {
    for (const ListCase& c : kListCases) {
        EXPECT_EQ(SplitFileList(c.text, c.separator), c.entries) << c.name;
    }
}

struct SizeCase {
    const char* text;
    // std::nullopt stands for a refused text, so one table holds both accepted and refused inputs.
    std::optional<int64_t> bytes;  // nothing: refused
};

// K or k multiplies by 1024 and M or m by 1048576. Zero, signs, fractions, other suffixes and
// spaces are refused. At the edges, 9223372036854775808 is one past the int64 maximum,
// 8796093022207M is 2^63 − 2^20 and fits, and 8796093022208M is exactly 2^63 and is refused.
const SizeCase kSizeCases[] = {
    {"1000", 1000},
    {"500K", 500 * 1024},
    {"500k", 500 * 1024},
    {"2M", 2 * 1024 * 1024},
    {"2m", 2 * 1024 * 1024},
    {"1", 1},
    {"007", 7},
    {"8796093022207M", INT64_C(8796093022207) << 20},
    {"0", std::nullopt},
    {"0K", std::nullopt},
    {"-1", std::nullopt},
    {"+5", std::nullopt},
    {"1.5M", std::nullopt},
    {"K", std::nullopt},
    {"", std::nullopt},
    {"10G", std::nullopt},
    {"10KB", std::nullopt},
    {"10 K", std::nullopt},
    {"abc", std::nullopt},
    {"9223372036854775808", std::nullopt},
    {"8796093022208M", std::nullopt},
};

TEST(CliRules, ByteSizesAreBytesOrKibibytesOrMebibytes) {
    for (const SizeCase& c : kSizeCases) {
        // The quotes make empty or space-holding texts visible in a failure message.
        EXPECT_EQ(ParseByteSize(c.text), c.bytes) << "'" << c.text << "'";
    }
}

}  // namespace
}  // namespace tolvane::cli
