#include "engine/platform/file_replacement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/platform/file_locks.h"
#include "engine/platform/file_system.h"

namespace tolvane::platform {
namespace {

std::atomic<bool> g_forceNamedPartialFiles{false};

// The visible part of a partial file's name is cut so that the whole,
// ".NAME.N.part", stays within the file system's 255 bytes.
constexpr size_t kMaxNameBytes = 200;
constexpr std::string_view kPartialSuffix = ".part";
constexpr unsigned kPartialNameAttempts = 1000;
// Chunk of the in-place copy.
constexpr size_t kCopyChunk = 64 * 1024;

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows a chain of links to the file an ordinary write would reach, even
// when that file does not exist yet, so that the link itself stays a link.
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

// ".NAME.N.part": a dot, at least one byte of name, a dot, decimal digits.
bool IsPartialName(std::string_view name) {
    if (name.size() <= kPartialSuffix.size() || name.front() != '.' ||
        !name.ends_with(kPartialSuffix)) {
        return false;
    }
    name.remove_suffix(kPartialSuffix.size());
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == name.size()) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Where the first partial name of this process starts counting, so that
// writers in different processes seldom try the same names.
unsigned FirstPartialNumber() {
    return static_cast<unsigned>(getpid()) * 7919u;
}

std::string PartialName(const std::string& target, unsigned attempt) {
    return FolderOf(target) + "/." + NameOf(target).substr(0, kMaxNameBytes) + "." +
           std::to_string(FirstPartialNumber() + attempt) + std::string(kPartialSuffix);
}

// The name under which linkat reaches an anonymous file. Formatted into the
// caller's buffer, so committing allocates nothing.
struct ProcPath {
    explicit ProcPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
    char text[32];
};

// An anonymous file in `folder`, locked before it ever has a name; -1 where
// the file system has none, or where /proc (through which it gets its name)
// does not lead to it.
int OpenAnonymous(const std::string& folder, int mode) {
    if (g_forceNamedPartialFiles.load(std::memory_order_relaxed)) {
        return -1;
    }
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        return -1;
    }
    struct stat opened;
    struct stat viaProc;
    if (fstat(fd, &opened) != 0 || stat(ProcPath(fd).text, &viaProc) != 0 ||
        !SameFile(opened, viaProc) || flock(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A named partial file beside `target`, claimed by exclusive creation and
// locked; another number is tried when another writer got there first.
int OpenNamedPartial(const std::string& target, int mode, std::string& partialPath) {
    for (unsigned attempt = 0; attempt < kPartialNameAttempts; ++attempt) {
        std::string candidate = PartialName(target, attempt);
        const int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                            static_cast<mode_t>(mode));
        if (fd >= 0) {
            if (LockWhileNamed(fd, candidate)) {
                partialPath = std::move(candidate);
                return fd;
            }
            close(fd);
        } else if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

// Writes every byte, at `offset` when one is given, else at the file's
// position; false on any failure.
bool WriteAll(int fd, const char* bytes, size_t size, std::optional<uint64_t> offset = {}) {
    while (size > 0) {
        const ssize_t written =
            offset ? pwrite(fd, bytes, size, static_cast<off_t>(*offset)) : write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
        if (offset) {
            *offset += static_cast<uint64_t>(written);
        }
    }
    return true;
}

// Makes a rename in the folder survive a power cut. A folder that cannot be
// synced changes nothing for the caller: the rename has happened and the
// destination already holds the new bytes, as durable as the file system
// makes renames by itself.
void SyncFolder(const char* folder) {
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

void ForceNamedPartialFiles(bool force) {
    g_forceNamedPartialFiles.store(force, std::memory_order_relaxed);
}

ReplacementFile::~ReplacementFile() {
    Discard();
}

bool ReplacementFile::Open(const std::string& destination) {
    Discard();
    m_error = 0;
    bool opened = false;
    errno = 0;
    try {
        opened = OpenFile(destination);
    } catch (...) {
        // Only path strings allocate; out of memory is a refused Open.
        errno = ENOMEM;
    }
    if (!opened) {
        const int error = errno != 0 ? errno : EIO;
        Discard();
        m_error = error;
    }
    return opened;
}

bool ReplacementFile::OpenFile(const std::string& destination) {
    if (destination.empty()) {
        errno = ENOENT;
        return false;
    }
    if (destination.back() == '/') {
        errno = EISDIR;
        return false;
    }
    m_target = destination;
    if (!ResolveLinks(m_target)) {
        return false;
    }
    m_folder = FolderOf(m_target);
    struct stat st;
    if (stat(m_target.c_str(), &st) != 0) {
        // Nothing there yet: the new file gets the mode a plain create gives.
        m_placement = Placement::kNewName;
        return OpenNewFile(0666);
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // The old file must be one the caller could have written: a read-only
    // destination stays read-only and untouched.
    const int destinationFd = open(m_target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (destinationFd < 0) {
        return false;
    }
    m_destinationFd = destinationFd;
    if (fstat(destinationFd, &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        // A device or a pipe holds no bytes to lose and cannot be renamed
        // over: it is written as it is.
        CloseFile(m_destinationFd);
        m_destinationFd = -1;
        m_placement = Placement::kDirect;
        m_fd = open(m_target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        return m_fd >= 0;
    }
    return PrepareReplacement(st);
}

// A replacement starts private to its writer: it is never more open than
// the file it replaces, whose owner, group and mode it takes before any
// byte is written.
bool ReplacementFile::PrepareReplacement(const struct stat& old) {
    if (!OpenNewFile(0600)) {
        return false;
    }
    // A rename would leave the other hard links with the old bytes.
    if (old.st_nlink > 1) {
        m_placement = Placement::kCopyInPlace;
        return true;
    }
    struct stat mine;
    if (fstat(m_fd, &mine) != 0) {
        return false;
    }
    // A file of another owner or group that the caller may only write (a
    // group-writable file, or a file on a system without owners) keeps its
    // identity by being written in place.
    if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        fchown(m_fd, old.st_uid, old.st_gid) != 0) {
        m_placement = Placement::kCopyInPlace;
        return true;
    }
    // After fchown, which clears the set-id bits.
    if (fchmod(m_fd, old.st_mode & 07777) != 0) {
        return false;
    }
    CloseFile(m_destinationFd);
    m_destinationFd = -1;
    m_placement = Placement::kRename;
    return true;
}

// What killed writers left in the folder goes first; then the new file is
// made anonymous where the file system can, named and locked where not.
bool ReplacementFile::OpenNewFile(int mode) {
    RemoveUnlockedFiles(m_folder, IsPartialName);
    m_fd = OpenAnonymous(m_folder, mode);
    if (m_fd < 0) {
        m_fd = OpenNamedPartial(m_target, mode, m_partialPath);
    }
    return m_fd >= 0;
}

bool ReplacementFile::Write(const void* bytes, std::size_t size) {
    if (m_fd < 0 || m_failed) {
        return false;
    }
    if (!WriteAll(m_fd, static_cast<const char*>(bytes), size)) {
        m_error = errno != 0 ? errno : EIO;
        m_failed = true;
        return false;
    }
    m_size += size;
    return true;
}

bool ReplacementFile::Commit() {
    bool placed = false;
    errno = 0;
    if (m_fd >= 0 && !m_failed) {
        try {
            switch (m_placement) {
                case Placement::kNewName:
                    placed = CommitNewName();
                    break;
                case Placement::kRename:
                    placed = CommitRename();
                    break;
                case Placement::kCopyInPlace:
                    placed = CopyInPlace();
                    break;
                case Placement::kDirect:
                    placed = close(std::exchange(m_fd, -1)) == 0;
                    break;
                case Placement::kNone:
                    break;
            }
        } catch (...) {
            // Partial names are built before anything is renamed; out of
            // memory there leaves the destination as it was.
            placed = false;
        }
    }
    if (!placed && m_error == 0) {
        m_error = errno != 0 ? errno : EIO;
    }
    Discard();
    return placed;
}

// A file that replaces nothing needs no sync: a power cut can cost only the
// new file, never old bytes.
bool ReplacementFile::CommitNewName() {
    if (!m_partialPath.empty()) {
        if (rename(m_partialPath.c_str(), m_target.c_str()) != 0) {
            return false;
        }
        m_partialPath.clear();
        return true;
    }
    if (linkat(AT_FDCWD, ProcPath(m_fd).text, AT_FDCWD, m_target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    // Another writer made the destination since Open: the new file replaces
    // it, as a rename over it would have.
    return errno == EEXIST && CommitRename();
}

bool ReplacementFile::CommitRename() {
    // The rename makes the old bytes unreachable; the new ones must be on
    // the disk by then, or a power cut could leave an empty file behind.
    if (fdatasync(m_fd) != 0) {
        return false;
    }
    // No call puts an anonymous file over an existing name: it is linked
    // under a partial name first (locked, so no cleaner takes it), then
    // renamed.
    if (m_partialPath.empty() && !LinkUnderPartialName()) {
        return false;
    }
    if (rename(m_partialPath.c_str(), m_target.c_str()) != 0) {
        return false;
    }
    m_partialPath.clear();
    SyncFolder(m_folder.c_str());
    return true;
}

bool ReplacementFile::LinkUnderPartialName() {
    const ProcPath source(m_fd);
    for (unsigned attempt = 0; attempt < kPartialNameAttempts; ++attempt) {
        std::string candidate = PartialName(m_target, attempt);
        if (linkat(AT_FDCWD, source.text, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            m_partialPath = std::move(candidate);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// The destination keeps its inode, and with it every hard link, its owner,
// group, mode and extended attributes; only its bytes change. The new JPEG
// is complete in the new file before this starts, so an encoding failure
// never reaches the old file.
//
// Unlike a rename this cannot be all or nothing. Room for the new bytes is
// reserved first, keeping the file's size, so a full disk or an exhausted
// quota fails before any old byte is touched (where the file system cannot
// reserve, the copy goes ahead). From the first write on, the old bytes are
// gone for good: a failure after it (an I/O error, or a full disk where
// nothing could be reserved) or a kill leaves the destination holding the
// start of the new JPEG over the rest of the old bytes, and the commit is
// reported as failed. The whole JPEG is written before the file is cut to
// its length, so when only the cut or the sync fails, the file already holds
// the complete JPEG, followed at most by old bytes that decoders ignore
// after its end marker.
bool ReplacementFile::CopyInPlace() {
    if (m_size > 0) {
        int reserved;
        do {
            reserved =
                fallocate(m_destinationFd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(m_size));
        } while (reserved != 0 && errno == EINTR);
        if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
            return false;
        }
    }
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyChunk]);
    if (buffer == nullptr) {
        return false;
    }
    for (uint64_t offset = 0; offset < m_size;) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, m_size - offset));
        const ssize_t got = pread(m_fd, buffer.get(), wanted, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 ||
            !WriteAll(m_destinationFd, buffer.get(), static_cast<size_t>(got), offset)) {
            return false;
        }
        offset += static_cast<uint64_t>(got);
    }
    return ftruncate(m_destinationFd, static_cast<off_t>(m_size)) == 0 &&
           fdatasync(m_destinationFd) == 0;
}

void ReplacementFile::Discard() {
    // A named partial file is unlinked while still locked, so no cleaner
    // can mistake a later file of the same name for it.
    if (!m_partialPath.empty()) {
        unlink(m_partialPath.c_str());
        m_partialPath.clear();
    }
    CloseFile(m_fd);
    CloseFile(m_destinationFd);
    m_fd = -1;
    m_destinationFd = -1;
    m_placement = Placement::kNone;
    m_size = 0;
    m_failed = false;
    m_target.clear();
    m_folder.clear();
}

}  // namespace tolvane::platform
