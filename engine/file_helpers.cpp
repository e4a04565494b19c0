/*
 * Path helpers over the platform layer: existence and folder tests, trailing-separator edits, a
 * search for an unused temporary file name, and reading a file's first bytes. MakeTempFileName
 * sets errno when it fails, so callers can report why.
 */
#include "engine/file_helpers.h"

#include <cerrno>

#include <climits>
#include <string>

#include "engine/platform/file_system.h"

namespace tolvane {

bool FileExists(const std::string& path) {
    return platform::EntryExists(path);
}

bool DeleteFileIfExists(const std::string& path) {
    // A path that is already empty counts as success, so callers need not test first.
    if (!platform::EntryExists(path)) {
        return true;
    }
    return platform::RemoveFile(path);
}

bool IsDirectory(const std::string& path) {
    std::string folder = path;
    // "/" itself stays "/" so the root still counts as a folder.
    if (folder.size() > 1) {
        StripTrailingSlash(folder);
    }
    return platform::FolderExists(folder);
}

void AddTrailingSlash(std::string& path) {
    if (path.empty() || path.back() != platform::kSeparator) {
        path.push_back(platform::kSeparator);
    }
}

void StripTrailingSlash(std::string& path) {
    if (!path.empty() && path.back() == platform::kSeparator) {
        path.pop_back();
    }
}

bool MakeTempFileName(const std::string& prefix, std::string& path, int64_t firstNumber,
                      int64_t& number) {
    std::string folder = platform::TempFolder();
    if (folder.empty() || !IsDirectory(folder)) {
        // ENOENT lets the caller report a missing temporary folder through errno like other file
        // failures.
        errno = ENOENT;
        return false;
    }
    AddTrailingSlash(folder);
    // A firstNumber above kLastTempNumber skips the loop and fails with EEXIST at once.
    for (int64_t n = firstNumber; n <= kLastTempNumber; ++n) {
        std::string candidate = folder + prefix + std::to_string(n) + ".tmp";
        // FileExists counts folders too, so a folder of that name is passed over as well.
        if (!FileExists(candidate)) {
            path = std::move(candidate);
            number = n;
            return true;
        }
    }
    errno = EEXIST;
    return false;
}

bool MakeTempFileName(const std::string& prefix, std::string& path) {
    int64_t number = 0;
    // Counting starts at 0 and the number found is dropped.
    return MakeTempFileName(prefix, path, 0, number);
}

bool ReadFileHead(const char* path, void* head, std::size_t size) {
    std::FILE* file = platform::OpenForReading(path);
    if (file == nullptr) {
        return false;
    }
    const bool read = ReadExactly(file, head, size);
    // The file is closed whether or not the read came up short.
    std::fclose(file);
    return read;
}

}  // namespace tolvane
