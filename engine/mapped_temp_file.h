#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

// Scratch memory kept in a new file of the temporary folder and mapped into
// memory, so picture-sized buffers live in the file cache instead of the heap.
// Move-only; the file is deleted only by Release(true), so an owner that wants
// it gone says so before dropping the object. The file is locked while the
// object holds it; files of the prefix that nobody holds (those of killed
// conversions, or dropped without deletion) are removed by the next Allocate.
class MappedTempFile {
  public:
    MappedTempFile() = default;
    ~MappedTempFile();
    MappedTempFile(const MappedTempFile&) = delete;
    MappedTempFile& operator=(const MappedTempFile&) = delete;
    MappedTempFile(MappedTempFile&& other) noexcept;
    MappedTempFile& operator=(MappedTempFile&& other) noexcept;

    // Releases what it held without deleting, removes the unlocked
    // "<prefix><n>.tmp" files of the calling user from the temporary folder
    // (the file just released among them), then creates a new file of
    // `size` bytes, all zero and with its blocks allocated, named
    // "<prefix><n>.tmp", and maps it.
    bool Allocate(uint32_t size, const char* prefix);
    void Release(bool deleteFile);
    // The system's error number of the last failed Allocate (ENOSPC for a
    // full temporary folder), 0 after a successful one.
    int Error() const { return m_error; }
    uint8_t* Data() const { return m_view; }
    uint32_t Size() const { return m_size; }
    const std::string& Path() const { return m_path; }
    void Flush();
    // The first `bytes` bytes will not be touched again: their pages leave
    // the process's memory and stay in the file cache, from where a later
    // touch would bring them back unchanged. Only whole pages go.
    void ReleasePages(uint32_t bytes);

  private:
    int m_fd = -1;
    uint8_t* m_view = nullptr;
    std::string m_path;
    uint32_t m_size = 0;
    // Bytes from the start already handed back by ReleasePages.
    uint32_t m_released = 0;
    int m_error = 0;
};

inline constexpr const char* kTempPrefix = "KORVIMAP";

}  // namespace tolvane
