/*
 * Connects the command line to the conversion engine and to the file system around it. Convert
 * copies Settings into a zeroed ConvertOptions, calls ConvertImageWith, and reads the size,
 * quality and outcome back from that struct. OutputFolders keeps a use count and made/filled flags
 * for each folder path under one mutex. Each Enter must be paired with a Leave given the same two
 * names, since both rebuild the same chain. ReadSourceFacts records a source's size and times
 * before conversion, so that KeepDates can put them back on the written file.
 */
#include "cli/output_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/convert.h"

namespace tolvane::cli {

namespace {

// Turns an errno value into the system's wording, taken from the generic category.
std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

}  // namespace

Conversion Convert(const std::string& source, const std::string& destination,
                   const Settings& settings, bool oneThread, uint64_t largestOutput) {
    // Value-initialised, so every field not set below is zero.
    ConvertOptions options{};
    options.oneThread = oneThread ? 1 : 0;
    options.largestOutput = largestOutput;
    options.longEdge = settings.longEdge;
    options.keepMetadata = settings.keepMetadata ? 1 : 0;
    options.keepLocation = settings.keepLocation ? 1 : 0;
    options.maxBytes = settings.maxBytes;
    // outputBytes, qualityUsed and outcome are read back from `options` after this call, so the
    // engine's answer comes back through the same struct.
    const int32_t code =
        ConvertImageWith(source.c_str(), destination.c_str(), settings.grayscale, settings.quality,
                         settings.optimize, settings.smoothing, &options);
    return {code, options.outputBytes, options.qualityUsed, options.outcome};
}

std::vector<std::string> OutputFolders::Chain(const std::string& outputFolder,
                                              const std::string& subfolder) {
    std::vector<std::string> chain;
    if (!outputFolder.empty()) {
        chain.push_back(outputFolder);
    }
    // Yields each prefix of `subfolder` up to a slash, ending with the whole of it. For "a/b"
    // under "out" the chain is "out", then DestinationIn for "a", then for "a/b". Searching from
    // end + 1 moves past the slash just found; an empty subfolder adds nothing.
    for (size_t end = 0; end != std::string::npos && !subfolder.empty();) {
        end = subfolder.find('/', end + 1);
        chain.push_back(DestinationIn(outputFolder, subfolder.substr(0, end)));
    }
    return chain;
}

bool OutputFolders::Enter(const std::string& outputFolder, const std::string& subfolder,
                          std::string& failure) {
    const std::vector<std::string> chain = Chain(outputFolder, subfolder);
    std::lock_guard lock(m_mutex);
    for (size_t i = 0; i < chain.size(); ++i) {
        Folder& folder = m_folders[chain[i]];
        // Made again each time until it holds a file: another run may have
        // taken away an empty folder it made.
        if (!folder.filled) {
            // A failed mkdir is still accepted when the path turns out to be a folder already;
            // made is not set in that case, so this call gives Leave no reason to remove it.
            const int error = mkdir(chain[i].c_str(), 0777) == 0 ? 0 : errno;
            struct stat st;
            if (error == 0) {
                folder.made = true;
            } else if (stat(chain[i].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                failure = "cannot create output folder '" + chain[i] + "': " +
                          (error == EEXIST ? "exists and is not a folder" : ErrorText(error));
                // Releases only folders 0 to i - 1, whose users were counted. The failing one was
                // not counted, though the map now holds an entry for it.
                LeaveChain(chain, i, false);
                return false;
            }
        }
        ++folder.users;
    }
    return true;
}

void OutputFolders::Leave(const std::string& outputFolder, const std::string& subfolder,
                          bool wrote) {
    const std::vector<std::string> chain = Chain(outputFolder, subfolder);
    std::lock_guard lock(m_mutex);
    LeaveChain(chain, chain.size(), wrote);
}

// The first `count` folders of the chain, deepest first; the lock is held.
void OutputFolders::LeaveChain(const std::vector<std::string>& chain, size_t count, bool wrote) {
    // Deepest first, so a parent is tried for removal only after its child may have gone. `wrote`
    // marks every level as filled, since each level holds the one below it.
    for (size_t i = count; i-- > 0;) {
        Folder& folder = m_folders[chain[i]];
        --folder.users;
        folder.filled = folder.filled || wrote;
        if (folder.users == 0 && folder.made && !folder.filled) {
            // Fails on a folder that something else has put a file into
            // meanwhile: then it stays.
            if (rmdir(chain[i].c_str()) == 0) {
                folder.made = false;
            } else {
                // Marked filled so that no later Leave tries to remove it again.
                folder.filled = true;
            }
        }
    }
}

std::optional<FolderStamp> StampOf(const std::string& folder) {
    struct statx st;
    // An empty name stands for the current directory.
    if (statx(AT_FDCWD, folder.empty() ? "." : folder.c_str(), 0,
              STATX_INO | STATX_BTIME | STATX_CTIME, &st) != 0) {
        return std::nullopt;
    }
    const statx_timestamp made = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime;
    // Major and minor device numbers are packed into one value, with the major number in the upper
    // 32 bits.
    return FolderStamp{(uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor, st.stx_ino,
                       made.tv_sec, made.tv_nsec};
}

SourceFacts ReadSourceFacts(const std::string& path) {
    SourceFacts facts;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        facts.known = true;
        facts.size = static_cast<uint64_t>(st.st_size);
        // Stored in the access-then-modification order that utimensat takes.
        facts.times[0] = st.st_atim;
        facts.times[1] = st.st_mtim;
    }
    return facts;
}

bool KeepDates(const std::string& path, const SourceFacts& facts, std::string& reason) {
    if (!facts.known) {
        reason = "the source's dates are not known";
        return false;
    }
    // A device or a pipe took the bytes as they came: its times are its own.
    struct stat st;
    // A failed stat falls through to utimensat, which then decides the result.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return true;
    }
    if (utimensat(AT_FDCWD, path.c_str(), facts.times, 0) != 0) {
        reason = ErrorText(errno);
        return false;
    }
    return true;
}

}  // namespace tolvane::cli
