#include "engine/platform/file_replacement.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/path_parts.h"
#include "engine/platform/file_locks.h"
#include "engine/platform/file_system.h"

namespace tolvane::platform {
namespace {

std::atomic<bool> g_forceNamedPartialFiles{false};

// Partial files are named ".tolvane-" + 16 hexadecimal digits + ".part": a
// name of this program's own, with a random part no user would type, so the
// clean-up can never take a user's file for one.
constexpr std::string_view kPartialPrefix = ".tolvane-";
constexpr std::string_view kPartialSuffix = ".part";
constexpr size_t kPartialRandomDigits = 16;
// Random names collide only by a fault of the generator; a few tries are
// plenty.
constexpr unsigned kPartialNameAttempts = 100;
// Chunk of the in-place copy.
constexpr size_t kCopyChunk = 64 * 1024;

// The folder to open or list: "." for a bare name, "/" for the root, else
// without its trailing "/".
std::string FolderOf(const std::string& path) {
    const std::string_view folder = SplitPath(path).folder;
    if (folder.empty()) {
        return ".";
    }
    return std::string(folder.size() == 1 ? folder : folder.substr(0, folder.size() - 1));
}

std::string NameOf(const std::string& path) {
    return std::string(SplitPath(path).name);
}

bool AllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A link in /proc: a descriptor's link there (/proc/self/fd/N, where
// /dev/stdout and /dev/fd/N lead) reads as "pipe:[N]" for a pipe and as
// "NAME (deleted)" for a deleted file; only opening it reaches the file.
bool IsProcLink(const std::string& path) {
    struct statfs fs;
    return statfs(FolderOf(path).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Follows a chain of links to the file an ordinary write would reach, even
// when that file does not exist yet, so that the link itself stays a link.
// Stops at a link in /proc, which is left for the kernel to follow.
bool ResolveLinks(std::string& path, bool& throughProc) {
    throughProc = false;
    constexpr int kMaxLinks = 40;  // the kernel's own limit on a chain
    for (int depth = 0; depth < kMaxLinks; ++depth) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return true;
        }
        if (IsProcLink(path)) {
            throughProc = true;
            return true;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            return false;
        }
        if (length == 0 || static_cast<size_t>(length) >= target.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        target.resize(static_cast<size_t>(length));
        path = target.front() == '/' ? target : FolderOf(path) + "/" + target;
    }
    errno = ELOOP;
    return false;
}

// The number of this process's descriptor that a link in /proc stands for:
// /proc/self/fd/N, /proc/thread-self/fd/N, or the same under this process's
// id (every thread shares the descriptors). -1 for any other link, such as
// another process's descriptor.
int OwnDescriptorOf(const std::string& procLink) {
    const std::string name = NameOf(procLink);
    int descriptor = -1;
    if (!AllDigits(name) ||
        std::from_chars(name.data(), name.data() + name.size(), descriptor).ec != std::errc()) {
        return -1;
    }
    char resolved[PATH_MAX];
    if (realpath(FolderOf(procLink).c_str(), resolved) == nullptr) {
        return -1;
    }
    const std::string process = "/proc/" + std::to_string(getpid());
    std::string_view folder = resolved;
    if (!folder.starts_with(process + "/")) {
        return -1;
    }
    folder.remove_prefix(process.size());
    if (folder == "/fd") {
        return descriptor;
    }
    constexpr std::string_view kTask = "/task/";
    constexpr std::string_view kFd = "/fd";
    if (folder.size() > kTask.size() + kFd.size() && folder.starts_with(kTask) &&
        folder.ends_with(kFd) &&
        AllDigits(folder.substr(kTask.size(), folder.size() - kTask.size() - kFd.size()))) {
        return descriptor;
    }
    return -1;
}

uint64_t RandomNumber() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) {
        return value;
    }
    // Early in boot the kernel's generator may not be ready: the time, the
    // process and a count still differ between writers, and exclusive
    // creation settles any collision.
    static std::atomic<uint64_t> count{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000007u ^ static_cast<uint64_t>(now.tv_nsec) ^
           static_cast<uint64_t>(getpid()) << 40 ^ count.fetch_add(1) * 0x9E3779B97F4A7C15u;
}

std::string PartialName(const std::string& folder) {
    char digits[kPartialRandomDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx",
                  static_cast<unsigned long long>(RandomNumber()));
    return folder + "/" + std::string(kPartialPrefix) + digits + std::string(kPartialSuffix);
}

bool IsPartialName(std::string_view name) {
    if (!name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix)) {
        return false;
    }
    name.remove_prefix(kPartialPrefix.size());
    name.remove_suffix(kPartialSuffix.size());
    return name.size() == kPartialRandomDigits && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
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

// A named partial file in `folder`, claimed by exclusive creation and
// locked; another name is tried when another writer got there first. -1
// with errno set on failure.
int OpenNamedPartial(const std::string& folder, int mode, std::string& partialPath) {
    for (unsigned attempt = 0; attempt < kPartialNameAttempts; ++attempt) {
        std::string candidate = PartialName(folder);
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
    errno = EEXIST;
    return -1;
}

// Writes every byte, at `offset` when one is given, else at the file's
// position. 0, or the errno of the failure.
int WriteAll(int fd, const char* bytes, size_t size, std::optional<uint64_t> offset = {}) {
    while (size > 0) {
        const ssize_t written =
            offset ? pwrite(fd, bytes, size, static_cast<off_t>(*offset)) : write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return errno;
        }
        if (written == 0) {
            return EIO;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
        if (offset) {
            *offset += static_cast<uint64_t>(written);
        }
    }
    return 0;
}

// A write into a pipe or socket whose reader has gone raises SIGPIPE on the
// writing thread, and its default action ends the whole process. A library
// may not change the process's signal dispositions, so the signal is
// blocked on this thread around the write and, when the write raised it,
// taken back before the thread's mask is restored; the write then simply
// fails with EPIPE. A SIGPIPE that was pending already is left alone.
int WriteToReader(int fd, const char* bytes, size_t size) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t saved;
    if (pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved) != 0) {
        return EINVAL;
    }
    sigset_t pending;
    const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    const int error = WriteAll(fd, bytes, size);
    if (error == EPIPE && !pendingBefore) {
        const timespec noWait{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return error;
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

// libattr reads its list of attributes that are not to be copied
// (/etc/xattr.conf: ACLs, which go through libacl, and those the kernel
// keeps itself) at its first use, without a lock. It is read once, before
// any thread copies.
extern "C" int CopyableAttribute(const char* name, struct error_context* context) {
    static std::once_flag listRead;
    std::call_once(listRead, [] { attr_copy_check_permissions("user.", nullptr); });
    return attr_copy_check_permissions(name, context);
}

// Every extended attribute the caller can see on `from`, onto `to`. False
// when one cannot be read or set: security.* needs privileges an ordinary
// user may lack. A file system without attributes has none to carry.
bool CarryAttributes(int from, int to) {
    return attr_copy_fd(nullptr, from, nullptr, to, CopyableAttribute, nullptr) == 0;
}

// The access ACL of `from` onto `to`, replacing whatever `to` inherited
// from its folder's default ACL, so the new file grants exactly what the
// old one granted. On a file system without ACLs the mode says it all.
bool CarryAcl(int from, int to) {
    const acl_t acl = acl_get_fd(from);
    if (acl == nullptr) {
        return errno == ENOTSUP || errno == ENOSYS;
    }
    const bool carried = acl_set_fd(to, acl) == 0 || ((errno == ENOTSUP || errno == ENOSYS) &&
                                                      acl_equiv_mode(acl, nullptr) == 0);
    acl_free(acl);
    return carried;
}

}  // namespace

void ForceNamedPartialFiles(bool force) {
    g_forceNamedPartialFiles.store(force, std::memory_order_relaxed);
}

ReplacementFile::~ReplacementFile() {
    Discard();
}

bool ReplacementFile::Fail(int error) {
    if (m_error == 0) {
        m_error = error != 0 ? error : EIO;
    }
    return false;
}

bool ReplacementFile::Open(const std::string& destination) {
    Discard();
    m_error = 0;
    bool opened = false;
    try {
        opened = OpenFile(destination);
    } catch (...) {
        // Only path strings allocate; out of memory is a refused Open.
        Fail(ENOMEM);
    }
    if (!opened) {
        Discard();
    }
    return opened;
}

bool ReplacementFile::OpenFile(const std::string& destination) {
    if (destination.empty()) {
        return Fail(ENOENT);
    }
    if (destination.back() == '/') {
        return Fail(EISDIR);
    }
    m_target = destination;
    bool throughProc = false;
    if (!ResolveLinks(m_target, throughProc)) {
        return Fail(errno);
    }
    m_folder = FolderOf(m_target);
    struct stat st;
    if (stat(m_target.c_str(), &st) != 0) {
        // Nothing there yet: the new file gets the mode a plain create gives.
        m_placement = Placement::kNewName;
        return OpenNewFile(0666);
    }
    if (S_ISDIR(st.st_mode)) {
        return Fail(EISDIR);
    }
    if (throughProc) {
        const int own = OwnDescriptorOf(m_target);
        struct stat ownSt;
        const int flags = own >= 0 ? fcntl(own, F_GETFL) : -1;
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(own, &ownSt) == 0 &&
            SameFile(ownSt, st)) {
            return OpenThroughOwnDescriptor(own, st);
        }
    }
    // The destination is opened once, and what it turns out to be decides.
    // A named pipe waits for its reader, as any writer's open does; through
    // /proc it may be a pipe whose reader is gone for good, which nobody can
    // open again, so there it must have a reader now.
    const bool waitForReader = S_ISFIFO(st.st_mode) && !throughProc;
    const int fd =
        open(m_target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (waitForReader ? 0 : O_NONBLOCK));
    if (fd < 0) {
        return Fail(errno);
    }
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        return Fail(error);
    }
    if (!S_ISREG(st.st_mode)) {
        // A device or a pipe holds no bytes to lose and cannot be renamed
        // over: it is written as it is, with writes that wait for a slow
        // reader.
        m_fd = fd;
        m_placement = Placement::kDirect;
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return Fail(errno);
        }
        return true;
    }
    // The old file must be one the caller could write (the open above): a
    // read-only destination stays read-only and untouched.
    m_destinationFd = fd;
    if (throughProc) {
        // Behind another process's descriptor: the file may have no name
        // and no folder to make the new file in. Its bytes are replaced in
        // place from a new file among the temporary ones.
        m_folder = TempFolder();
        m_placement = Placement::kCopyInPlace;
        return OpenNewFile(0600);
    }
    return PrepareReplacement(st);
}

// The bytes go through a duplicate of the descriptor, which shares its
// position: they land where the descriptor's owner (a shell's "> f" or
// ">> f") would have put them, and its later output follows them. A
// regular file is locked through a description of its own for as long as
// it is written.
bool ReplacementFile::OpenThroughOwnDescriptor(int descriptor, const struct stat& st) {
    m_placement = Placement::kDirect;
    m_fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (m_fd < 0) {
        return Fail(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return true;
    }
    constexpr int kFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    m_lockFd = open(m_target.c_str(), O_RDONLY | kFlags);
    if (m_lockFd < 0) {
        m_lockFd = open(m_target.c_str(), O_WRONLY | kFlags);
    }
    // A file the caller can no longer open (its mode changed since the
    // descriptor was opened) is written without the lock.
    if (m_lockFd >= 0 && !LockExclusive(m_lockFd)) {
        return Fail(errno);
    }
    return true;
}

// A replacement starts private to its writer (0600) and takes the old
// file's identity before any byte is written.
bool ReplacementFile::PrepareReplacement(const struct stat& old) {
    if (!OpenNewFile(0600)) {
        return false;
    }
    // A rename would leave the other hard links with the old bytes, and a
    // file whose identity cannot be carried over keeps it by being written
    // in place.
    if (old.st_nlink > 1 || !CarryIdentity(old)) {
        m_placement = Placement::kCopyInPlace;
        return true;
    }
    CloseFile(m_destinationFd);
    m_destinationFd = -1;
    m_placement = Placement::kRename;
    return true;
}

// Owner and group first (changing them clears the set-id bits), then the
// extended attributes and the ACL, and the mode last, so the new file is
// never more open than the old one. A file of another owner or group that
// the caller may only write (a group-writable file, or a file on a system
// without owners) cannot be given its owner; an attribute may be one the
// caller may not set.
bool ReplacementFile::CarryIdentity(const struct stat& old) {
    struct stat mine;
    if (fstat(m_fd, &mine) != 0) {
        return false;
    }
    if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        fchown(m_fd, old.st_uid, old.st_gid) != 0) {
        return false;
    }
    return CarryAttributes(m_destinationFd, m_fd) && CarryAcl(m_destinationFd, m_fd) &&
           fchmod(m_fd, old.st_mode & 07777) == 0;
}

// The new file is anonymous where the file system allows; else it is a
// named partial file, and having made one the writer removes those that
// killed writers left in the folder.
bool ReplacementFile::OpenNewFile(int mode) {
    m_fd = OpenAnonymous(m_folder, mode);
    if (m_fd >= 0) {
        return true;
    }
    m_fd = OpenNamedPartial(m_folder, mode, m_partialPath);
    if (m_fd < 0) {
        return Fail(errno);
    }
    RemoveUnlockedFiles(m_folder, IsPartialName);
    return true;
}

bool ReplacementFile::Write(const void* bytes, std::size_t size) {
    if (m_fd < 0 || m_failed) {
        return Fail(EBADF);
    }
    const auto* data = static_cast<const char*>(bytes);
    const int error = m_placement == Placement::kDirect ? WriteToReader(m_fd, data, size)
                                                        : WriteAll(m_fd, data, size);
    if (error != 0) {
        m_failed = true;
        return Fail(error);
    }
    m_size += size;
    return true;
}

bool ReplacementFile::Commit() {
    bool placed = false;
    if (m_fd < 0 || m_failed) {
        Fail(EBADF);
    } else {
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
                    placed = close(std::exchange(m_fd, -1)) == 0 || Fail(errno);
                    break;
                case Placement::kNone:
                    Fail(EBADF);
                    break;
            }
        } catch (...) {
            // Partial names are built before anything is renamed; out of
            // memory there leaves the destination as it was.
            placed = Fail(ENOMEM);
        }
    }
    Discard();
    return placed;
}

// A file that replaces nothing needs no sync: a power cut can cost only the
// new file, never old bytes.
bool ReplacementFile::CommitNewName() {
    if (!m_partialPath.empty()) {
        if (rename(m_partialPath.c_str(), m_target.c_str()) != 0) {
            return Fail(errno);
        }
        m_partialPath.clear();
        return true;
    }
    if (linkat(AT_FDCWD, ProcPath(m_fd).text, AT_FDCWD, m_target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    // Another writer made the destination since Open: the new file replaces
    // it, as a rename over it would have.
    return errno == EEXIST ? CommitRename() : Fail(errno);
}

bool ReplacementFile::CommitRename() {
    // The rename makes the old bytes unreachable; the new ones must be on
    // the disk by then, or a power cut could leave an empty file behind.
    if (fdatasync(m_fd) != 0) {
        return Fail(errno);
    }
    // No call puts an anonymous file over an existing name: it is linked
    // under a partial name first (locked, so no cleaner takes it), then
    // renamed.
    if (m_partialPath.empty() && !LinkUnderPartialName()) {
        return false;
    }
    if (rename(m_partialPath.c_str(), m_target.c_str()) != 0) {
        return Fail(errno);
    }
    m_partialPath.clear();
    SyncFolder(m_folder.c_str());
    return true;
}

bool ReplacementFile::LinkUnderPartialName() {
    const ProcPath source(m_fd);
    for (unsigned attempt = 0; attempt < kPartialNameAttempts; ++attempt) {
        std::string candidate = PartialName(m_folder);
        if (linkat(AT_FDCWD, source.text, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            m_partialPath = std::move(candidate);
            return true;
        }
        if (errno != EEXIST) {
            return Fail(errno);
        }
    }
    return Fail(EEXIST);
}

// The destination keeps its inode, and with it every hard link, its owner,
// group, mode, ACL and extended attributes; only its bytes change. The new
// JPEG is complete in the new file before this starts, so an encoding
// failure never reaches the old file, and the destination is locked
// (flock) for the copy, so two writers never mix their bytes in it.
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
    if (!LockExclusive(m_destinationFd)) {
        return Fail(errno);
    }
    if (m_size > 0) {
        int reserved;
        do {
            reserved =
                fallocate(m_destinationFd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(m_size));
        } while (reserved != 0 && errno == EINTR);
        if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
            return Fail(errno);
        }
    }
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyChunk]);
    if (buffer == nullptr) {
        return Fail(ENOMEM);
    }
    for (uint64_t offset = 0; offset < m_size;) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, m_size - offset));
        const ssize_t got = pread(m_fd, buffer.get(), wanted, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return Fail(got < 0 ? errno : EIO);
        }
        const int error = WriteAll(m_destinationFd, buffer.get(), static_cast<size_t>(got), offset);
        if (error != 0) {
            return Fail(error);
        }
        offset += static_cast<uint64_t>(got);
    }
    if (ftruncate(m_destinationFd, static_cast<off_t>(m_size)) != 0 ||
        fdatasync(m_destinationFd) != 0) {
        return Fail(errno);
    }
    return true;
}

void ReplacementFile::Discard() {
    // A named partial file is unlinked while still locked, so no cleaner
    // can mistake a later file of the same name for it.
    if (!m_partialPath.empty()) {
        unlink(m_partialPath.c_str());
        m_partialPath.clear();
    }
    // Closing the descriptions this object opened releases their locks.
    CloseFile(m_fd);
    CloseFile(m_destinationFd);
    CloseFile(m_lockFd);
    m_fd = -1;
    m_destinationFd = -1;
    m_lockFd = -1;
    m_placement = Placement::kNone;
    m_size = 0;
    m_failed = false;
    m_target.clear();
    m_folder.clear();
}

}  // namespace tolvane::platform
