#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/convert_tool.h"
#include "engine/convert.h"

namespace tolvane::cli {

// Makes output folders just before a JPEG is written into them, and takes
// away again those it made that are still empty when no conversion needs
// them any more, so a batch in which nothing converts leaves no folder
// behind. Shared by the worker threads.
class OutputFolders {
  public:
    // Makes `outputFolder` (one level: its parent must exist) and each
    // folder of `subfolder` ("" or "a/b") below it. On failure nothing is
    // held and `failure` says which folder and why.
    bool Enter(const std::string& outputFolder, const std::string& subfolder, std::string& failure);
    // Gives them up again; `wrote` when a file went into the deepest one.
    void Leave(const std::string& outputFolder, const std::string& subfolder, bool wrote);

  private:
    struct Folder {
        unsigned users = 0;
        bool made = false;    // by this run, and not taken away since
        bool filled = false;  // holds a file: never taken away
    };

    static std::vector<std::string> Chain(const std::string& outputFolder,
                                          const std::string& subfolder);
    void LeaveChain(const std::vector<std::string>& chain, size_t count, bool wrote);

    std::mutex m_mutex;
    std::unordered_map<std::string, Folder> m_folders;
};

// Which folder a path names: it tells a folder that was taken away and made
// again apart from the one that was there before, under the same name.
struct FolderStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t madeSeconds = 0;  // birth time, or the change time where there is none
    uint32_t madeNanoseconds = 0;
    bool operator==(const FolderStamp&) const = default;
};
std::optional<FolderStamp> StampOf(const std::string& folder);

// What is known of a source before it is read: its size, and its times for
// --keep-dates (reading it may change the access time).
struct SourceFacts {
    bool known = false;
    uint64_t size = 0;
    struct timespec times[2] = {};  // access, modification
};
SourceFacts ReadSourceFacts(const std::string& path);

// Gives the file (a link's target) the source's access and modification
// times; false with the reason when it cannot. A device or a pipe is left
// as it is.
bool KeepDates(const std::string& path, const SourceFacts& facts, std::string& reason);

// How a conversion went: ConvertImage's code (or the engine's
// kConvertLargerThanAllowed), the bytes of the JPEG it made, and why.
struct Conversion {
    int32_t code = 0;
    uint64_t jpegBytes = 0;
    int32_t quality = 0;  // of the JPEG made; 0 when none was
    ConvertOutcome outcome{};
};

// ConvertImage with the settings. `oneThread` when the batch already keeps
// every core busy with conversions of its own; a `largestOutput` above 0
// keeps a larger JPEG from the destination, which then stays as it was.
Conversion Convert(const std::string& source, const std::string& destination,
                   const Settings& settings, bool oneThread = false, uint64_t largestOutput = 0);

}  // namespace tolvane::cli
