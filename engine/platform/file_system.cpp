#include "engine/platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/platform/file_locks.h"

namespace tolvane::platform {

namespace {

#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif

}  // namespace

bool EntryExists(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        return true;
    }
    if (path.find_first_of("*?[") == std::string::npos) {
        return false;
    }
    // A pattern exists when it matches any entry, as the directory search of
    // the original platform answered it.
    glob_t matches{};
    const int result = glob(path.c_str(), GLOB_NOSORT, nullptr, &matches);
    const bool found = result == 0 && matches.gl_pathc > 0;
    globfree(&matches);
    return found;
}

bool FolderExists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveFile(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

std::string TempFolder() {
    const char* folder = std::getenv("TMPDIR");
    if (folder != nullptr && *folder != '\0') {
        return folder;
    }
    return "/tmp";
}

std::FILE* OpenForReading(const char* path) {
    // "e": O_CLOEXEC, set atomically by the open itself.
    return std::fopen(path, "rbe");
}

int OpenDescriptorForReading(const char* path) {
    return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

int ReadingError(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    struct stat st;
    const int error = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    close(fd);
    return error;
}

bool StreamFileSize(std::FILE* stream, uint64_t& size) {
    struct stat st;
    if (stream == nullptr || fstat(fileno(stream), &st) != 0 || st.st_size < 0) {
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

std::size_t ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t size) {
    if (stream == nullptr) {
        return 0;
    }
    ssize_t got;
    do {
        got = pread(fileno(stream), buffer, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool LockExclusive(int fd) {
    int locked;
    do {
        locked = flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    return locked == 0;
}

bool LockWhileNamed(int fd, const std::string& path) {
    struct stat opened;
    struct stat named;
    return LockExclusive(fd) && fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
           SameFile(opened, named);
}

int CreateExclusive(const std::string& path, bool& taken) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    taken = fd < 0 && errno == EEXIST;
    if (fd >= 0 && !LockWhileNamed(fd, path)) {
        close(fd);
        taken = true;
        return -1;
    }
    return fd;
}

void RemoveUnlockedFiles(const std::string& folder,
                         const std::function<bool(std::string_view name)>& isCandidate) {
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        return;
    }
    DIR* listing = fdopendir(folderFd);
    if (listing == nullptr) {
        close(folderFd);
        return;
    }
    const uid_t user = geteuid();
    // Names are looked at first, so a crowded folder costs one pass over its
    // entries and a system call only for the few that match.
    while (const dirent* entry = readdir(listing)) {
        if ((entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) ||
            !isCandidate(entry->d_name)) {
            continue;
        }
        struct stat named;
        if (fstatat(folderFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(named.st_mode) || named.st_uid != user) {
            continue;
        }
        // A file left write-only by its mode is still the user's to lock.
        constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = openat(folderFd, entry->d_name, O_RDONLY | kFlags);
        if (fd < 0) {
            fd = openat(folderFd, entry->d_name, O_WRONLY | kFlags);
        }
        if (fd < 0) {
            continue;
        }
        // Under the lock the entry is checked once more: it must still be the
        // file that was opened. Every owner holds its lock until it has
        // unlinked or renamed its file, so the name cannot change hands
        // between this check and the unlink.
        struct stat opened;
        struct stat again;
        if (fstat(fd, &opened) == 0 && SameFile(opened, named) &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(folderFd, entry->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(again, opened)) {
            unlinkat(folderFd, entry->d_name, 0);
        }
        close(fd);
    }
    closedir(listing);
}

namespace {

// Writes zeros over [0, size), which makes the file system allocate every
// block, as posix_fallocate would have.
bool WriteZeros(int fd, uint64_t size) {
    static const char kZeros[64 * 1024] = {};
    uint64_t offset = 0;
    while (offset < size) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, size - offset));
        const ssize_t written = pwrite(fd, kZeros, chunk, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        offset += static_cast<uint64_t>(written);
    }
    return true;
}

}  // namespace

bool ResizeFile(int fd, uint64_t size) {
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return false;
    }
    // Claim the blocks now: a sparse file would fail with SIGBUS at the first
    // write into a page the full disk cannot back, instead of failing here.
    const int result = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (result == 0) {
        return true;
    }
    // File systems without fallocate of their own (where the C library's
    // emulation does not step in either) get the blocks by writing them.
    if (result == EOPNOTSUPP || result == EINVAL) {
        return WriteZeros(fd, size);
    }
    errno = result;
    return false;
}

const uint8_t* MapForReading(const char* path, std::size_t& size, int& error) {
    size = 0;
    error = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else if (st.st_size <= 0) {
        error = ENODATA;
    } else if (static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
        error = EFBIG;
    }
    void* view = MAP_FAILED;
    if (error == 0) {
        view = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        error = view == MAP_FAILED ? errno : 0;
    }
    close(fd);
    if (view == MAP_FAILED) {
        return nullptr;
    }
    size = static_cast<std::size_t>(st.st_size);
    return static_cast<const uint8_t*>(view);
}

void* MapReadWrite(int fd, std::size_t size) {
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        return nullptr;
    }
    // Every page of the store is written, so all are brought in at once:
    // a shared file mapping faulted page by page costs a trap and a file
    // system call per page (about a third of the kernel's time in a
    // conversion). Kernels before 5.14 lack this and fault as before.
    if (madvise(view, size, kPopulateWrite) != 0 && errno != EINVAL) {
        const int error = errno;
        munmap(view, size);
        errno = error;
        return nullptr;
    }
    return view;
}

void FlushMapping(void* view, std::size_t size) {
    if (view != nullptr && size > 0) {
        msync(view, size, MS_ASYNC);
    }
}

void DropPages(void* view, std::size_t size) {
    if (view != nullptr && size > 0) {
        madvise(view, size, MADV_DONTNEED);
    }
}

std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

const char* ErrorText(int error) {
    const char* text = strerrordesc_np(error);
    return text != nullptr ? text : "Unknown error";
}

void Unmap(void* view, std::size_t size) {
    if (view != nullptr) {
        munmap(view, size);
    }
}

void CloseFile(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

}  // namespace tolvane::platform
