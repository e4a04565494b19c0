#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct stat;

namespace tolvane::platform {

// Writes a new file for a destination and puts it in place only when told
// to, the way a file manager replaces a file: the old file, its links and
// its identity (owner, group, mode, ACL, extended attributes) survive a
// failure, a full disk or a kill while the new bytes are written.
//
// The bytes go into a new file in the destination's folder, anonymous while
// it is written (O_TMPFILE) so a killed writer leaves nothing behind. Where
// the file system has no anonymous files, it is a hidden
// ".tolvane-<16 hex digits>.part" there, locked (flock) while in use; having
// made one, Open removes the unlocked files of that pattern that belong to
// the calling user: what killed writers left. No other name is ever removed.
//
// Commit puts the bytes in place in one of three ways:
// - a new destination gets its name (linkat);
// - an existing file is renamed over, the new file having been given its
//   owner and group, extended attributes (user.*, and security.* or
//   trusted.* where the caller may set them; libattr's attr_copy_fd), ACL
//   (libacl) and mode first, in that order: it is created 0600 and is never
//   more open than the old file, not even for a moment. The folder is then
//   synced;
// - an existing file with more than one hard link, or any part of whose
//   identity the new file cannot be given (an owner the caller cannot give
//   away, an attribute it may not set, an ACL the file system refuses), is
//   overwritten in place from the complete new file, under an flock so two
//   writers never mix their bytes. Every name and every part of the
//   identity stay; unlike a rename this is not all or nothing (see Commit).
//
// A destination that is not a regular file in a folder is written through,
// never replaced. A pipe, a FIFO or a device is opened once, blocking (a
// FIFO's open waits for its reader, as any writer's does), and written as
// the bytes come. A descriptor path (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N) is never read as text: the file it leads to decides. One
// of this process's own descriptors is written through a duplicate of it,
// so the bytes land at its position (or its end, when it appends) and
// whoever shares it, such as the shell that redirected it, carries on after
// them; a regular file there is locked while written. A regular file behind
// another process's descriptor is overwritten in place, as above.
//
// A write to a pipe whose reader has gone fails with EPIPE; the SIGPIPE it
// raises is blocked on the writing thread and taken back, so it never ends
// the process, and no signal disposition is changed.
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

    // Appends bytes to the new file. False on any failure (a full disk, a
    // reader that has gone); every later Write and the Commit then fail too.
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

    // True when Write reaches the destination itself (a device, a pipe, a
    // descriptor of this process): what is written cannot be taken back.
    bool WritesDirectly() const { return m_placement == Placement::kDirect; }

    // Bytes written so far.
    uint64_t Size() const { return m_size; }

    // Why the last Open, or a Write or Commit after it, failed: the errno of
    // the first failure (EACCES for a destination or folder the caller may
    // not write, ENOENT for a missing folder, ENOSPC or EDQUOT for a full
    // disk, EPIPE for a reader that has gone, EISDIR for a folder, ...).
    // 0 while nothing has failed. Kept through Commit and Discard, which
    // empty the object; the next Open clears it.
    int Error() const { return m_error; }

  private:
    enum class Placement { kNone, kNewName, kRename, kCopyInPlace, kDirect };

    bool OpenFile(const std::string& destination);
    bool OpenThroughOwnDescriptor(int descriptor, const struct stat& st);
    bool OpenNewFile(int mode);
    bool PrepareReplacement(const struct stat& old);
    bool CarryIdentity(const struct stat& old);
    bool LinkUnderPartialName();
    bool CommitNewName();
    bool CommitRename();
    bool CopyInPlace();
    // Records `error` when it is the first failure; always false.
    bool Fail(int error);

    Placement m_placement = Placement::kNone;
    // The new bytes (or, for kDirect, the destination itself).
    int m_fd = -1;
    // kCopyInPlace: the destination, open for writing since Open.
    int m_destinationFd = -1;
    // kDirect into a regular file: a description of its own that holds the
    // flock, so that even writers sharing the destination's description
    // exclude each other.
    int m_lockFd = -1;
    // The destination with its links resolved, and the folder the new file
    // is made in.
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
