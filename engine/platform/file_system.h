#pragma once

// The engine's only contact with the operating system's file and memory
// functions. A port to another system replaces this header's implementation.
// Every descriptor and stream opened here is closed on exec: conversions run
// on several threads while the window starts other programs, which must not
// inherit the engine's files.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace tolvane::platform {

inline constexpr char kSeparator = '/';

// True when an entry (file, folder, link, anything) exists at `path`. A path
// with wildcard characters (*, ? or [) is true when the pattern matches any
// entry. An empty path never exists.
bool EntryExists(const std::string& path);

// True when `path` names an existing folder (links followed).
bool FolderExists(const std::string& path);

// Removes the file; true on success.
bool RemoveFile(const std::string& path);

// The folder for temporary files: $TMPDIR when set and not empty, else /tmp.
// Read afresh at every call.
std::string TempFolder();

// Opens a source file for buffered reading; null on failure.
std::FILE* OpenForReading(const char* path);

// Opens a source file for reading as a descriptor, for libraries that take
// one; -1 on failure. CloseFile closes it.
int OpenDescriptorForReading(const char* path);

// Whether a source can be opened for reading: 0, or the system's error
// number (EISDIR for a folder). Never waits, not even for a FIFO's writer.
int ReadingError(const char* path);

// The length in bytes of the file behind an open stream, whatever the
// stream's position; false when the system cannot tell.
bool StreamFileSize(std::FILE* stream, uint64_t& size);

// Reads up to `size` bytes at `offset` of the file behind an open stream,
// without moving the stream or touching its buffer. Returns the bytes read:
// fewer at the end of the file, 0 on failure.
std::size_t ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t size);

// Exclusive creation of a new file for reading and writing, mode 0600, which
// stays locked (flock) as long as the descriptor is open, so that
// RemoveUnlockedFiles never takes it from under its owner. Returns the
// descriptor, or -1; `taken` tells a name that someone else holds (or that
// was cleaned away before the lock was in place) from any other failure.
int CreateExclusive(const std::string& path, bool& taken);

// Removes the entries of `folder` whose names `isCandidate` accepts, but
// only those that are regular files (never a link, a folder or a device),
// belong to the calling user and are not locked by anyone: files their
// owners left behind when they were killed. One pass over the folder.
void RemoveUnlockedFiles(const std::string& folder,
                         const std::function<bool(std::string_view name)>& isCandidate);

// Gives the open file `size` bytes, reading as zero, with every block
// allocated on the disk: a page of a mapping without its block is a SIGBUS
// on a full disk, not a failure this call can report.
bool ResizeFile(int fd, uint64_t size);

// Maps `size` bytes of the file shared, for reading and writing; null on
// failure.
void* MapReadWrite(int fd, std::size_t size);

// Schedules the mapped pages to be written to the file without waiting for it.
void FlushMapping(void* view, std::size_t size);

// Takes the pages of a file mapping (shared, or read-only) out of the
// process's memory; their bytes stay in the file and come back when read
// again. `view` is page-aligned.
void DropPages(void* view, std::size_t size);

std::size_t PageSize();

// Maps a regular file whole, read-only, for a library that reads it by
// address; `size` gets its length. Null, with the system's error number in
// `error`, for anything but a regular file (EINVAL), for an empty file
// (ENODATA) or when the system refuses. Never waits: a FIFO is no regular
// file. Unmap releases the view.
const uint8_t* MapForReading(const char* path, std::size_t& size, int& error);

// The system's words for an error number, in English whatever the locale,
// since they go into reasons that callers word themselves. Thread-safe.
const char* ErrorText(int error);

void Unmap(void* view, std::size_t size);
void CloseFile(int fd);

}  // namespace tolvane::platform
