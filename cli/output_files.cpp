#include "cli/output_files.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "engine/convert.h"

namespace tolvane::cli {

namespace {

std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows a chain of links to the file a write through `path` reaches, even
// when that file does not exist yet, as the engine does: the JPEG replaces
// the file a link leads to, and the link stays a link.
bool ResolveLinks(std::string& path) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit on a chain
    for (int depth = 0; depth < kMaxLinks; ++depth) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return true;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
            return false;
        }
        target.resize(static_cast<size_t>(length));
        path = target.front() == '/' ? target : FolderOf(path) + "/" + target;
    }
    return false;
}

// Claims a new hidden name beside `target` for the JPEG to be written
// into: ".NAME.PID-N.tmp". The ".tmp" ending keeps it out of any folder
// walk, should a killed run leave it behind. A file that is to replace
// another is made private (0600) and gets the old file's mode only when it
// takes its place; a new one has the mode a plain create gives it.
bool ClaimTemporary(const std::string& target, bool replaces, std::string& path) {
    static std::atomic<unsigned> counter{0};
    constexpr size_t kMaxNameBytes = 150;  // the engine adds its own suffix to this name
    const size_t slash = target.rfind('/');
    const std::string name =
        (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, kMaxNameBytes);
    const std::string stem = FolderOf(target) + "/." + name + "." + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = stem + std::to_string(counter++) + ".tmp";
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            replaces ? 0600 : 0666);
        if (fd >= 0) {
            close(fd);
            path = std::move(candidate);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// The written bytes reach the disk before a rename makes the old ones
// unreachable, or a power cut could leave an empty file behind.
bool SyncFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = fdatasync(fd) == 0;
    close(fd);
    return synced;
}

}  // namespace

int32_t Convert(const std::string& source, const std::string& destination,
                const Settings& settings) {
    return ConvertImage(source.c_str(), destination.c_str(), settings.grayscale, settings.quality,
                        settings.optimize, settings.smoothing);
}

std::vector<std::string> OutputFolders::Chain(const std::string& outputFolder,
                                              const std::string& subfolder) {
    std::vector<std::string> chain;
    if (!outputFolder.empty()) {
        chain.push_back(outputFolder);
    }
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
            const int error = mkdir(chain[i].c_str(), 0777) == 0 ? 0 : errno;
            struct stat st;
            if (error == 0) {
                folder.made = true;
            } else if (stat(chain[i].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                failure = "cannot create output folder '" + chain[i] + "': " +
                          (error == EEXIST ? "exists and is not a folder" : ErrorText(error));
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
                folder.filled = true;
            }
        }
    }
}

std::optional<FolderStamp> StampOf(const std::string& folder) {
    struct statx st;
    if (statx(AT_FDCWD, folder.empty() ? "." : folder.c_str(), 0,
              STATX_INO | STATX_BTIME | STATX_CTIME, &st) != 0) {
        return std::nullopt;
    }
    const statx_timestamp made = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime;
    return FolderStamp{(uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor, st.stx_ino,
                       made.tv_sec, made.tv_nsec};
}

SourceFacts ReadSourceFacts(const std::string& path) {
    SourceFacts facts;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        facts.known = true;
        facts.size = static_cast<uint64_t>(st.st_size);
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
    if (utimensat(AT_FDCWD, path.c_str(), facts.times, 0) != 0) {
        reason = ErrorText(errno);
        return false;
    }
    return true;
}

GuardedResult ConvertUnlessLarger(const std::string& source, const std::string& destination,
                                  const Settings& settings, const SourceFacts& facts,
                                  bool keepDates) {
    GuardedResult result;
    std::string target = destination;
    struct stat existing;
    const bool resolved = ResolveLinks(target);
    const bool exists = resolved && stat(target.c_str(), &existing) == 0;
    // A source that cannot be looked at, a chain of links that leads
    // nowhere, a folder in the destination's place: the engine refuses
    // these as it always does, before it writes anything.
    if (!facts.known || !resolved || (exists && S_ISDIR(existing.st_mode))) {
        result.code = Convert(source, destination, settings);
        return result;
    }
    const bool replaces = exists && S_ISREG(existing.st_mode);
    std::string temporary;
    if (!ClaimTemporary(target, replaces, temporary)) {
        result.code = kConvertWriteFailed;
        return result;
    }
    result.code = Convert(source, temporary, settings);
    struct stat written;
    if (result.code == kConvertOk && stat(temporary.c_str(), &written) != 0) {
        result.code = kConvertWriteFailed;
    }
    if (result.code != kConvertOk) {
        unlink(temporary.c_str());
        return result;
    }
    result.jpegBytes = static_cast<uint64_t>(written.st_size);
    if (result.jpegBytes > facts.size) {
        result.larger = true;
        unlink(temporary.c_str());
        return result;
    }
    if (exists && !replaces) {
        // A device or a pipe holds no bytes to lose and cannot be replaced
        // by a rename: the engine writes into it as it always does.
        unlink(temporary.c_str());
        result.code = Convert(source, destination, settings);
        return result;
    }
    if (keepDates && !KeepDates(temporary, facts, result.datesFailure)) {
        unlink(temporary.c_str());
        return result;
    }
    bool placed = true;
    if (replaces) {
        // As the engine does: a destination we could not have written to
        // stays as it is, and the new file has the old one's mode.
        const int probe = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        placed = probe >= 0;
        if (probe >= 0) {
            close(probe);
        }
        placed = placed && SyncFile(temporary);
        placed = placed && chmod(temporary.c_str(), existing.st_mode & 07777) == 0;
    }
    placed = placed && std::rename(temporary.c_str(), target.c_str()) == 0;
    if (!placed) {
        unlink(temporary.c_str());
        result.code = kConvertWriteFailed;
    }
    return result;
}

}  // namespace tolvane::cli
