#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct stat;

namespace tolvane::platform {

// Writes a new file for a destination and puts it in place only when told
// to, the way a file manager replaces a file: the old file, its links, its
// owner and its mode survive a failure, a full disk or a kill while the new
// bytes are written.
//
// The bytes go into a new file in the destination's folder, anonymous while
// it is written (O_TMPFILE) so a killed writer leaves nothing behind. Where
// the file system has no anonymous files, it is a hidden ".NAME.N.part"
// beside the destination, locked (flock) while in use; every Open removes
// the unlocked ones of the calling user from the folder it writes into.
//
// Commit puts the bytes in place in one of three ways:
// - a new destination gets its name (linkat);
// - an existing file is renamed over, the new file having been given its
//   owner, group and mode first, and the folder is synced;
// - an existing file with more than one hard link, or whose owner and group
//   the new file cannot be given, is overwritten in place from the complete
//   new file, so every name and the owner see the new bytes. Unlike a
//   rename this is not all or nothing (see Commit).
// Devices and pipes are written directly; they hold nothing to lose.
//
// Not copyable or movable. Open and Write may run on one thread and Commit
// or Discard on another, never at the same time.
class ReplacementFile {
  public:
    ReplacementFile() = default;
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Drops what the object held, then prepares to replace `destination`.
    // A symbolic link is followed to the file it leads to, which is replaced
    // while the link stays a link. Refused: an empty path, one ending in
    // "/", a folder, an existing file that the caller could not write, and
    // a folder where no new file can be made.
    bool Open(const std::string& destination);

    // Appends bytes to the new file. False on any failure (a full disk);
    // every later Write and the Commit then fail too.
    bool Write(const void* bytes, std::size_t size);

    // Puts the written bytes in place, syncing them when they replace a
    // file. False means the destination is as it was, with one exception
    // that writing in place cannot avoid: an I/O error (or, where no room
    // could be reserved first, a full disk) half-way through overwriting the
    // old bytes leaves the start of the new ones over them, as a kill at
    // that moment does. Either way the object is left empty.
    bool Commit();

    // Drops the new file and leaves the destination untouched. Harmless on
    // an empty object.
    void Discard();

    // True when Write reaches the destination itself (a device or a pipe):
    // what is written cannot be taken back.
    bool WritesDirectly() const { return m_placement == Placement::kDirect; }

    // Bytes written so far.
    uint64_t Size() const { return m_size; }

    // The system's error number of the last failed Open, Write or Commit
    // (EACCES, ENOSPC, ...), 0 when none failed.
    int Error() const { return m_error; }

  private:
    enum class Placement { kNone, kNewName, kRename, kCopyInPlace, kDirect };

    bool OpenFile(const std::string& destination);
    bool OpenNewFile(int mode);
    bool PrepareReplacement(const struct stat& old);
    bool LinkUnderPartialName();
    bool CommitNewName();
    bool CommitRename();
    bool CopyInPlace();

    Placement m_placement = Placement::kNone;
    // The new bytes (or, for kDirect, the destination itself).
    int m_fd = -1;
    // kCopyInPlace: the destination, open for writing since Open.
    int m_destinationFd = -1;
    // The destination with its links resolved, and its folder.
    std::string m_target;
    std::string m_folder;
    // The new file's name while it has one; empty while it is anonymous.
    std::string m_partialPath;
    uint64_t m_size = 0;
    bool m_failed = false;
    int m_error = 0;
};

// For tests only: while set, ReplacementFile behaves as on a file system
// without anonymous files and writes named, locked partial files. Compiled
// into every build so the path the tests check is the path that ships.
void ForceNamedPartialFiles(bool force);

}  // namespace tolvane::platform
