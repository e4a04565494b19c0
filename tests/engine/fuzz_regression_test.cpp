/*
 * Replays each saved input in tests/data/fuzz as its own parameterised test. The name of the
 * folder that holds the input picks how it runs: one reader's Open then Decode, a Photo CD pack
 * built from the bytes, or the whole conversion. Each run must end with a result code that run
 * allows, must keep its largest allocation under test::kLargeAllocation when one was measured, and
 * must leave the private temporary folder empty.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/codecs/bmp_reader.h"
#include "engine/codecs/heif_reader.h"
#include "engine/codecs/jpeg_reader.h"
#include "engine/codecs/pcx_reader.h"
#include "engine/codecs/photocd_reader.h"
#include "engine/codecs/png_reader.h"
#include "engine/codecs/tiff_reader.h"
#include "engine/codecs/webp_reader.h"
#include "engine/convert.h"
#include "fuzz/photocd_input.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Inputs the fuzz targets once failed on, one folder per target, each run
// the way that target runs it: the file through one reader's Open and
// Decode, or through the whole conversion.
const fs::path kFolder = fs::path(TOLVANE_SOURCE_DIR) / "tests/data/fuzz";

// Passes any extra arguments between the image and a trailing nullptr. Decode runs only when Open
// returns 1, and Close runs either way, so the result is Open's code or Decode's.
template <typename Reader, typename... Args>
int32_t ReadWith(const std::string& path, Args... args) {
    ImageBuffer image;
    Reader reader;
    int32_t result = reader.Open(path.c_str(), &image, args..., nullptr);
    if (result == 1) {
        result = reader.Decode();
    }
    reader.Close();
    return result;
}

// The Photo CD target makes a pack of its input by its first byte.
int32_t ReadAsPack(const std::string& path, const test::ScopedTempDir& dir) {
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    // An empty input has no first byte to choose the pack, so it counts as result 0 without
    // running the reader.
    if (bytes.empty()) {
        return 0;
    }
    const fuzz::PackInput input = fuzz::MakePackInput(bytes[0]);
    bytes.erase(bytes.begin());
    // Short inputs are padded with zeros up to padTo; longer ones are kept whole.
    if (bytes.size() < input.padTo) {
        bytes.resize(input.padTo, 0);
    }
    const std::string pack = dir.File("pack.pcd");
    test::WriteFileBytes(pack, bytes);
    return ReadWith<PhotoCdReader>(pack, input.resolution);
}

struct FuzzCase {
    std::string name;  // target/file
    fs::path path;
};

std::vector<FuzzCase> Cases() {
    std::vector<FuzzCase> cases;
    std::error_code error;
    // The error_code overloads turn a missing folder into no cases instead of an exception during
    // test registration.
    for (const auto& target : fs::directory_iterator(kFolder, error)) {
        for (const auto& input : fs::directory_iterator(target.path(), error)) {
            cases.push_back(
                {target.path().filename().string() + "/" + input.path().filename().string(),
                 input.path()});
        }
    }
    return cases;
}

// Makes failure messages show "target/file" instead of the raw parameter bytes.
void PrintTo(const FuzzCase& c, std::ostream* out) {
    *out << c.name;
}

class FuzzRegression : public ::testing::TestWithParam<FuzzCase> {};

TEST_P(FuzzRegression, EndsWithAResultCodeAndNoLargeAllocation) {
    test::PrivateTempFolder temp;
    test::ScopedTempDir dir;
    const std::string path = GetParam().path.string();
    const std::string target = GetParam().path.parent_path().filename().string();
    const std::map<std::string, std::function<int32_t()>> runs = {
        {"convert",
         [&] { return ConvertImage(path.c_str(), dir.File("out.jpg").c_str(), 0, 75, 1, 0); }},
        {"jpeg", [&] { return ReadWith<JpegReader>(path); }},
        {"bmp", [&] { return ReadWith<BmpReader>(path); }},
        {"tiff", [&] { return ReadWith<TiffReader>(path); }},
        {"png", [&] { return ReadWith<PngReader>(path); }},
        {"pcx", [&] { return ReadWith<PcxReader>(path); }},
        {"photocd", [&] { return ReadAsPack(path, dir); }},
        {"heif", [&] { return ReadWith<HeifReader>(path); }},
        {"webp", [&] { return ReadWith<WebpReader>(path); }},
    };
    // A folder whose name matches no run fails the test, so stray folders are not skipped
    // silently.
    const auto run = runs.find(target);
    ASSERT_NE(run, runs.end()) << "no fuzz target is called " << target;

    int32_t result = 0;
    const std::optional<size_t> largest =
        test::LargestAllocationDuring([&] { result = run->second(); });
    if (target == "convert") {
        EXPECT_TRUE(result == kConvertOk || result == kConvertNotReadable) << result;
    } else {
        EXPECT_TRUE(result == 0 || result == 1) << result;
    }
    if (largest) {
        EXPECT_LT(*largest, test::kLargeAllocation);
    }
    EXPECT_TRUE(temp.Leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzRegression, ::testing::ValuesIn(Cases()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 // Parameter names may hold only letters, digits and underscores,
                                 // so every other character becomes '_'; "jpeg/a-1" becomes
                                 // "jpeg_a_1".
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace tolvane
