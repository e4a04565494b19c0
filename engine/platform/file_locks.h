#pragma once

// Shared by the platform layer's files that are named while in use and
// cleaned away once nobody uses them: pixel stores and partial outputs.

#include <sys/stat.h>

#include <string>

namespace tolvane::platform {

inline bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the exclusive flock of the open file, waiting while someone else
// holds it; false when it cannot be had.
bool LockExclusive(int fd);

// Locks the file just created at `path` through `fd` and checks that the
// name still leads to it. A cleaner in another thread or process may have
// locked and removed the file between its creation and this lock; the
// owner then sees a name that is gone (or someone else's) and must try
// another. Waits for a cleaner that holds the lock, which it does only for
// the moment of a check and an unlink.
bool LockWhileNamed(int fd, const std::string& path);

}  // namespace tolvane::platform
