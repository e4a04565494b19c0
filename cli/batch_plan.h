#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::cli {

enum class Status { kPending, kConverted, kFailed, kSkipped };

// One warning of a conversion, as the report gives it.
struct Warning {
    std::string code;
    std::string text;
    int32_t count = 1;
};

// One entry of a batch: a file to convert and where its JPEG goes, or a
// folder of the walk that could not be read (no destination, failed).
struct BatchItem {
    std::string source;
    std::string destination;
    // The folder given with -o or the automatic one, made one level only,
    // and the folders below it that the destination needs ("" or "a/b"):
    // all made just before the JPEG is written.
    std::string outputFolder;
    std::string subfolder;

    Status status = Status::kPending;
    // Why failed or skipped: a stable code and the words.
    std::string reasonCode;
    std::string reason;
    // What the reader warned about a file that converted.
    std::vector<Warning> warnings;
    std::optional<uint64_t> bytesBefore;
    std::optional<uint64_t> bytesAfter;
    // The JPEG quality of a file that converted.
    std::optional<int32_t> quality;
};

// Every FILE in order, a folder replaced by the pictures in it (and in its
// subfolders with `recursive`, their paths below it kept under its output
// folder). Links to folders inside a folder are not followed, and no output
// folder of the batch that already exists is entered: the automatic one
// lies inside the tree, and its JPEG files are no new sources. `found` is
// told the number of files so far as the walk goes.
std::vector<BatchItem> PlanBatch(const std::vector<std::string>& files,
                                 const std::optional<std::string>& outputFolder, bool recursive,
                                 const std::function<void(size_t)>& found);

}  // namespace tolvane::cli
