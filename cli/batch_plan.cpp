#include "cli/batch_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/convert_tool.h"

namespace tolvane::cli {

namespace {

struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

enum class EntryKind { kPicture, kFolder, kOther };

struct Entry {
    std::string name;
    EntryKind kind;
};

// What a folder entry is, asking the file system only when the name or the
// directory entry's type leaves it open. A link counts as a picture when it
// leads to a regular file, and never as a folder.
EntryKind KindOf(int folder, const dirent& entry) {
    const bool picture = IsPictureName(entry.d_name);
    struct stat st;
    switch (entry.d_type) {
        case DT_DIR:
            return EntryKind::kFolder;
        case DT_REG:
            return picture ? EntryKind::kPicture : EntryKind::kOther;
        case DT_LNK:
            return picture && fstatat(folder, entry.d_name, &st, 0) == 0 && S_ISREG(st.st_mode)
                       ? EntryKind::kPicture
                       : EntryKind::kOther;
        case DT_UNKNOWN:
            // Some file systems leave the type to a stat.
            if (fstatat(folder, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return EntryKind::kOther;
            }
            if (S_ISDIR(st.st_mode)) {
                return EntryKind::kFolder;
            }
            if (S_ISLNK(st.st_mode) && picture) {
                return fstatat(folder, entry.d_name, &st, 0) == 0 && S_ISREG(st.st_mode)
                           ? EntryKind::kPicture
                           : EntryKind::kOther;
            }
            return picture && S_ISREG(st.st_mode) ? EntryKind::kPicture : EntryKind::kOther;
        default:
            // Pipes, sockets, devices: a pipe named .jpg would block the reader.
            return EntryKind::kOther;
    }
}

class FolderWalk {
  public:
    FolderWalk(std::vector<BatchItem>& items, std::vector<FolderId> outputFolders, bool recursive,
               const std::function<void(size_t)>& found)
        : m_items(items),
          m_outputFolders(std::move(outputFolders)),
          m_recursive(recursive),
          m_found(found) {}

    // The folder given as FILE: followed when it is a link, since it was named.
    void Walk(const std::string& folder, const std::string& outputFolder) {
        m_outputFolder = outputFolder;
        m_ancestors.clear();
        Visit(folder, "", true);
    }

  private:
    void Visit(const std::string& path, const std::string& subfolder, bool named) {
        // O_NOFOLLOW: a folder replaced by a link since it was listed is
        // not entered either.
        const int fd =
            open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (named ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            // A link or a file where a folder was listed is no folder now.
            if (named || (errno != ELOOP && errno != ENOTDIR && errno != ENOENT)) {
                Unreadable(path, errno);
            }
            return;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            Unreadable(path, errno);
            close(fd);
            return;
        }
        const FolderId id{st.st_dev, st.st_ino};
        // A folder met again below itself (a bind mount) would never end.
        if ((!named && std::ranges::find(m_outputFolders, id) != m_outputFolders.end()) ||
            std::ranges::find(m_ancestors, id) != m_ancestors.end()) {
            close(fd);
            return;
        }
        DIR* dir = fdopendir(fd);
        if (dir == nullptr) {
            Unreadable(path, errno);
            close(fd);
            return;
        }
        std::vector<Entry> entries;
        errno = 0;
        while (const dirent* entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                EntryKind kind = KindOf(dirfd(dir), *entry);
                if (kind == EntryKind::kPicture || (kind == EntryKind::kFolder && m_recursive)) {
                    entries.push_back({entry->d_name, kind});
                }
            }
            errno = 0;
        }
        const int readError = errno;
        closedir(dir);
        if (readError != 0) {
            Unreadable(path, readError);
            return;
        }
        // Directory order is the file system's; sorted, every run and the
        // "later one wins" rule for equal names see the same order.
        std::ranges::sort(entries, {}, &Entry::name);

        m_ancestors.push_back(id);
        for (const Entry& entry : entries) {
            const std::string entryPath = DestinationIn(path, entry.name);
            if (entry.kind == EntryKind::kFolder) {
                Visit(entryPath, DestinationIn(subfolder, entry.name), false);
                continue;
            }
            BatchItem item;
            item.source = entryPath;
            item.destination = DestinationIn(DestinationIn(m_outputFolder, subfolder), entry.name);
            item.outputFolder = m_outputFolder;
            item.subfolder = subfolder;
            m_items.push_back(std::move(item));
        }
        m_ancestors.pop_back();
        m_found(m_items.size());
    }

    void Unreadable(const std::string& path, int error) {
        BatchItem item;
        item.source = path;
        item.status = Status::kFailed;
        item.reasonCode = "folder-unreadable";
        item.reason = "cannot read the folder: " + std::generic_category().message(error);
        m_items.push_back(std::move(item));
    }

    std::vector<BatchItem>& m_items;
    const std::vector<FolderId> m_outputFolders;
    const bool m_recursive;
    const std::function<void(size_t)>& m_found;
    std::string m_outputFolder;
    std::vector<FolderId> m_ancestors;
};

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<BatchItem> PlanBatch(const std::vector<std::string>& files,
                                 const std::optional<std::string>& outputFolder, bool recursive,
                                 const std::function<void(size_t)>& found) {
    // Anything that is not a folder, a missing file included, is a file for
    // the engine to judge, as before folders were taken.
    std::vector<bool> folder(files.size());
    std::optional<std::string> looseFolder = outputFolder;
    std::vector<std::string> outputs;
    for (size_t i = 0; i < files.size(); ++i) {
        folder[i] = IsFolder(files[i]);
        if (folder[i]) {
            outputs.push_back(outputFolder.value_or(FolderOutputFolder(files[i])));
        } else if (!looseFolder) {
            looseFolder = AutomaticOutputFolder(files[i]);
        }
    }
    if (looseFolder) {
        outputs.push_back(*looseFolder);
    }
    // Told apart by what they are, not by how their paths are spelled.
    std::vector<FolderId> outputIds;
    for (const std::string& output : outputs) {
        struct stat st;
        const std::string path = output.empty() ? "." : output;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            outputIds.push_back({st.st_dev, st.st_ino});
        }
    }

    std::vector<BatchItem> items;
    FolderWalk walk(items, std::move(outputIds), recursive, found);
    for (size_t i = 0; i < files.size(); ++i) {
        if (folder[i]) {
            walk.Walk(files[i], outputFolder.value_or(FolderOutputFolder(files[i])));
            continue;
        }
        BatchItem item;
        item.source = files[i];
        item.destination = DestinationIn(*looseFolder, FileName(files[i]));
        item.outputFolder = *looseFolder;
        items.push_back(std::move(item));
    }
    found(items.size());
    return items;
}

}  // namespace tolvane::cli
