#include "engine/mapped_temp_file.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "engine/file_helpers.h"
#include "engine/platform/file_system.h"

namespace tolvane {
namespace {

// "<prefix><decimal digits>.tmp", the names Allocate gives its files.
bool IsStoreName(std::string_view name, std::string_view prefix) {
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() <= prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kSuffix)) {
        return false;
    }
    const std::string_view digits =
        name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

MappedTempFile::~MappedTempFile() {
    Release(false);
}

MappedTempFile::MappedTempFile(MappedTempFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_view(std::exchange(other.m_view, nullptr)),
      m_path(std::move(other.m_path)),
      m_size(std::exchange(other.m_size, 0)),
      m_released(std::exchange(other.m_released, 0)) {
    other.m_path.clear();
}

MappedTempFile& MappedTempFile::operator=(MappedTempFile&& other) noexcept {
    if (this != &other) {
        Release(false);
        m_fd = std::exchange(other.m_fd, -1);
        m_view = std::exchange(other.m_view, nullptr);
        m_path = std::move(other.m_path);
        other.m_path.clear();
        m_size = std::exchange(other.m_size, 0);
        m_released = std::exchange(other.m_released, 0);
    }
    return *this;
}

bool MappedTempFile::Allocate(uint32_t size, const char* prefix) {
    Release(false);
    m_error = 0;
    if (size == 0 || prefix == nullptr || *prefix == '\0') {
        m_error = EINVAL;
        return false;
    }
    try {
        // Every live store is locked by its owner; an unlocked one of this
        // user was left by a conversion that was killed (or by an owner
        // that dropped it without deleting it), and goes before a new one
        // is made.
        const std::string_view storePrefix = prefix;
        platform::RemoveUnlockedFiles(platform::TempFolder(), [storePrefix](std::string_view name) {
            return IsStoreName(name, storePrefix);
        });
        // The name is claimed by the exclusive creation, not by the existence
        // test: another thread or process may take a free name in between,
        // and then the next number is tried.
        int64_t number = 0;
        for (;;) {
            std::string path;
            if (!MakeTempFileName(prefix, path, number, number)) {
                m_error = errno;
                return false;
            }
            bool taken = false;
            m_fd = platform::CreateExclusive(path, taken);
            if (m_fd >= 0) {
                m_path = std::move(path);
                break;
            }
            if (!taken || number == kLastTempNumber) {
                m_error = taken ? EEXIST : errno;
                return false;
            }
            ++number;
        }
    } catch (...) {
        // Only the name strings allocate; out of memory is a failed Allocate.
        Release(true);
        m_error = ENOMEM;
        return false;
    }
    if (!platform::ResizeFile(m_fd, size)) {
        m_error = errno;
        Release(true);
        return false;
    }
    m_view = static_cast<uint8_t*>(platform::MapReadWrite(m_fd, size));
    if (m_view == nullptr) {
        m_error = errno;
        Release(true);
        return false;
    }
    m_size = size;
    return true;
}

void MappedTempFile::Release(bool deleteFile) {
    platform::Unmap(m_view, m_size);
    // Removed while the lock is still held, so that no cleaner can take a
    // new file of the same name for this one.
    if (deleteFile && !m_path.empty()) {
        platform::RemoveFile(m_path);
    }
    platform::CloseFile(m_fd);
    m_fd = -1;
    m_view = nullptr;
    m_size = 0;
    m_released = 0;
    m_path.clear();
}

void MappedTempFile::Flush() {
    platform::FlushMapping(m_view, m_size);
}

void MappedTempFile::ReleasePages(uint32_t bytes) {
    const std::size_t page = platform::PageSize();
    const uint32_t end = static_cast<uint32_t>(std::min<uint32_t>(bytes, m_size) / page * page);
    if (m_view != nullptr && end > m_released) {
        platform::DropPages(m_view + m_released, end - m_released);
        m_released = end;
    }
}

}  // namespace tolvane
