#include "engine/platform/file_replacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tolvane::platform {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kOld(3000, 0x5A);
const Bytes kNew = {0xFF, 0xD8, 1, 2, 3, 4, 5, 0xFF, 0xD9};

bool IsPartialFile(const std::string& name) {
    return name.size() > 5 && name[0] == '.' && name.compare(name.size() - 5, 5, ".part") == 0;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

// Every case runs with the new file anonymous, and again named beside the
// destination as on a file system without anonymous files.
struct WritePath {
    const char* name;
    bool named;
};
const WritePath kWritePaths[] = {{"anonymous", false}, {"named", true}};
void PrintTo(const WritePath& path, std::ostream* out) {
    *out << path.name;
}

class ReplacementFileTest : public ::testing::TestWithParam<WritePath> {
  protected:
    void SetUp() override { ForceNamedPartialFiles(GetParam().named); }
    void TearDown() override { ForceNamedPartialFiles(false); }

    static bool Replace(const std::string& destination, const Bytes& bytes) {
        ReplacementFile file;
        return file.Open(destination) && file.Write(bytes.data(), bytes.size()) && file.Commit();
    }

    // While a file is being written: nothing beside the old entries, or
    // (named) one partial file, which its writer holds locked.
    void ExpectOnlyTheWritersFile(const std::vector<std::string>& before) {
        std::vector<std::string> added;
        for (const std::string& name : test::ListFolder(m_dir.Path())) {
            if (std::find(before.begin(), before.end(), name) == before.end()) {
                added.push_back(name);
            }
        }
        if (!GetParam().named) {
            EXPECT_TRUE(added.empty()) << added.front() << " is visible while written";
            return;
        }
        ASSERT_EQ(1u, added.size());
        EXPECT_TRUE(IsPartialFile(added[0])) << added[0];
        const int fd = open(m_dir.File(added[0]).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_NE(0, flock(fd, LOCK_EX | LOCK_NB)) << "the partial file is locked";
        close(fd);
    }

    test::ScopedTempDir m_dir;
};

TEST_P(ReplacementFileTest, NewFileGetsItsNameOnlyAtCommitWithThePlainCreateMode) {
    const std::string destination = m_dir.File("out.jpg");
    ReplacementFile file;
    ASSERT_TRUE(file.Open(destination));
    ASSERT_TRUE(file.Write(kNew.data(), 4));
    ASSERT_TRUE(file.Write(kNew.data() + 4, kNew.size() - 4));
    ExpectOnlyTheWritersFile({});
    EXPECT_FALSE(test::PathExists(destination));
    // Opened and written on one thread, committed on another.
    bool committed = false;
    std::thread([&] { committed = file.Commit(); }).join();
    ASSERT_TRUE(committed);
    EXPECT_EQ(kNew, test::ReadFileBytes(destination));
    EXPECT_EQ(std::vector<std::string>{"out.jpg"}, test::ListFolder(m_dir.Path()));
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(0666u & ~mask, ModeOf(destination));
}

TEST_P(ReplacementFileTest, ExistingFileIsReplacedWholeAndKeepsItsMode) {
    const std::string destination = m_dir.File("out.jpg");
    test::WriteFileBytes(destination, kOld);
    ASSERT_EQ(0, chmod(destination.c_str(), 0604));
    ReplacementFile file;
    ASSERT_TRUE(file.Open(destination));
    ASSERT_TRUE(file.Write(kNew.data(), kNew.size()));
    ExpectOnlyTheWritersFile({"out.jpg"});
    EXPECT_EQ(kOld, test::ReadFileBytes(destination)) << "untouched until the commit";
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(kNew, test::ReadFileBytes(destination));
    EXPECT_EQ(0604u, ModeOf(destination));
    EXPECT_EQ(std::vector<std::string>{"out.jpg"}, test::ListFolder(m_dir.Path()));
}

// Until Commit nothing is visible under any name; dropping the object,
// however it happens, leaves the folder as it was.
enum class Ending { kDiscard, kDestructor, kCommitAfterDiscard };
struct DropCase {
    const char* name;
    Ending ending;
};
const DropCase kDropCases[] = {{"Discard", Ending::kDiscard},
                               {"destruction", Ending::kDestructor},
                               {"Commit after Discard", Ending::kCommitAfterDiscard}};

TEST_P(ReplacementFileTest, DroppedFilesLeaveEveryDestinationAsItWas) {
    const std::string fresh = m_dir.File("fresh.jpg");
    const std::string old = m_dir.File("old.jpg");
    const std::string linked = m_dir.File("linked.jpg");
    test::WriteFileBytes(old, kOld);
    test::WriteFileBytes(linked, kOld);
    ASSERT_EQ(0, link(linked.c_str(), m_dir.File("second name").c_str()));
    const std::vector<std::string> listing = test::ListFolder(m_dir.Path());
    for (const DropCase& c : kDropCases) {
        for (const std::string& destination : {fresh, old, linked}) {
            SCOPED_TRACE(std::string(c.name) + ", " + destination);
            {
                ReplacementFile file;
                ASSERT_TRUE(file.Open(destination));
                ASSERT_TRUE(file.Write(kNew.data(), kNew.size()));
                if (c.ending == Ending::kDiscard) file.Discard();
                if (c.ending == Ending::kCommitAfterDiscard) {
                    file.Discard();
                    EXPECT_FALSE(file.Commit());
                }
            }
            EXPECT_EQ(listing, test::ListFolder(m_dir.Path()));
            EXPECT_EQ(kOld, test::ReadFileBytes(old));
            EXPECT_EQ(kOld, test::ReadFileBytes(linked));
        }
    }
}

// The new bytes reach every name of a hard-linked file, which keeps its
// inode; they are complete in the new file before the old one is touched.
TEST_P(ReplacementFileTest, HardLinkedFileIsOverwrittenInPlaceAtCommit) {
    const std::string destination = m_dir.File("out.jpg");
    const std::string second = m_dir.File("second name");
    test::WriteFileBytes(destination, kOld);
    ASSERT_EQ(0, link(destination.c_str(), second.c_str()));
    struct stat before {};
    ASSERT_EQ(0, stat(destination.c_str(), &before));
    ReplacementFile file;
    ASSERT_TRUE(file.Open(destination));
    ASSERT_TRUE(file.Write(kNew.data(), kNew.size()));
    ExpectOnlyTheWritersFile({"out.jpg", "second name"});
    EXPECT_EQ(kOld, test::ReadFileBytes(second)) << "untouched until the commit";
    ASSERT_TRUE(file.Commit());
    struct stat after {};
    ASSERT_EQ(0, stat(destination.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(2u, after.st_nlink);
    EXPECT_EQ(kNew, test::ReadFileBytes(destination)) << "cut to the new length";
    EXPECT_EQ(kNew, test::ReadFileBytes(second));
    EXPECT_EQ((std::vector<std::string>{"out.jpg", "second name"}), test::ListFolder(m_dir.Path()));
}

// A link stays a link: the file it leads to is replaced (or made) in its own
// folder, through any chain of links.
TEST_P(ReplacementFileTest, SymbolicLinksStayLinks) {
    test::ScopedTempDir targets;
    const std::string existing = targets.File("existing.jpg");
    const std::string missing = targets.File("missing.jpg");
    test::WriteFileBytes(existing, kOld);
    ASSERT_EQ(0, symlink(existing.c_str(), m_dir.File("to existing").c_str()));
    ASSERT_EQ(0, symlink("to existing", m_dir.File("chain").c_str()));
    ASSERT_EQ(0, symlink(missing.c_str(), m_dir.File("dangling").c_str()));
    const std::vector<std::string> links = test::ListFolder(m_dir.Path());

    ASSERT_TRUE(Replace(m_dir.File("chain"), kNew));
    EXPECT_EQ(kNew, test::ReadFileBytes(existing));
    ASSERT_TRUE(Replace(m_dir.File("dangling"), kNew));
    EXPECT_EQ(kNew, test::ReadFileBytes(missing));
    for (const std::string& name : links) {
        struct stat st {};
        ASSERT_EQ(0, lstat(m_dir.File(name).c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    }
    EXPECT_EQ(links, test::ListFolder(m_dir.Path()));
    EXPECT_EQ((std::vector<std::string>{"existing.jpg", "missing.jpg"}),
              test::ListFolder(targets.Path()));
}

// Refused by Open, with nothing made anywhere. Root writes anywhere, so the
// checks run as 'nobody' then.
TEST_P(ReplacementFileTest, RefusesWhatTheCallerCannotWrite) {
    const std::string readOnly = m_dir.File("read-only.jpg");
    test::WriteFileBytes(readOnly, kOld);
    ASSERT_EQ(0, chmod(readOnly.c_str(), 0444));
    const std::string shutFolder = m_dir.File("shut");
    ASSERT_EQ(0, mkdir(shutFolder.c_str(), 0555));
    const std::string inShutFolder = shutFolder + "/out.jpg";
    const std::string folder = m_dir.File("folder");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
    ASSERT_EQ(0, chmod(folder.c_str(), 0777));
    const std::string cases[] = {
        "",                             // no name
        m_dir.File("out.jpg/"),         // names a folder's contents
        folder,                         // a folder
        m_dir.File("missing/out.jpg"),  // in a folder that is not there
        readOnly,                       // a file the caller may not write
        inShutFolder,                   // a folder the caller may not write into
    };
    const std::vector<std::string> listing = test::ListFolder(m_dir.Path());
    const bool named = GetParam().named;
    for (const std::string& destination : cases) {
        SCOPED_TRACE("'" + destination + "'");
        EXPECT_EQ(
            1, test::ConvertInChild({.unprivileged = true, .sharedFolders = {m_dir.Path()}}, [&] {
                ForceNamedPartialFiles(named);
                ReplacementFile file;
                return file.Open(destination) ? 0 : 1;
            }));
        EXPECT_EQ(listing, test::ListFolder(m_dir.Path()));
        EXPECT_TRUE(test::ListFolder(shutFolder).empty());
        EXPECT_TRUE(test::ListFolder(folder).empty());
        EXPECT_EQ(kOld, test::ReadFileBytes(readOnly));
    }
}

// A device holds no bytes to lose and cannot be renamed over: it is
// written as it is, and stays a device.
TEST_P(ReplacementFileTest, DevicesAreWrittenDirectly) {
    ASSERT_TRUE(Replace("/dev/null", kNew));
    struct stat st {};
    ASSERT_EQ(0, stat("/dev/null", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// What writers that were killed left in the folder goes at the next Open
// there; nothing else does.
using test::EntryKind;
struct FolderEntry {
    const char* name;
    EntryKind kind;
    bool removed;
    const char* why;
};
const FolderEntry kFolderEntries[] = {
    {".a.jpg.123.part", EntryKind::kFile, true, "nobody holds it: a killed writer's"},
    {".b c.jpg.9.part", EntryKind::kFile, true, "any name"},
    {".c.jpg.5.part", EntryKind::kLockedFile, false, "a live writer holds it"},
    {".d.jpg.6.part", EntryKind::kForeignFile, false, "another user's"},
    {".e.jpg.7.part", EntryKind::kLink, false, "a link"},
    {".f.jpg.8.part", EntryKind::kFolder, false, "a folder"},
    {"g.jpg.10.part", EntryKind::kFile, false, "not hidden"},
    {".h.jpg.part", EntryKind::kFile, false, "no number"},
    {".i.jpg.1x.part", EntryKind::kFile, false, "not only digits"},
    {".11.part", EntryKind::kFile, false, "no name"},
    {".j.jpg.12.part~", EntryKind::kFile, false, "another ending"},
    {"k.jpg", EntryKind::kFile, false, "an ordinary file"},
};

TEST_P(ReplacementFileTest, OpenRemovesOnlyTheUnlockedPartialFilesOfItsUser) {
    test::ScopedTempDir elsewhere;
    const std::string linked = elsewhere.File("linked");
    test::WriteFileBytes(linked, {1});
    std::vector<int> locks;
    std::vector<const FolderEntry*> made;
    for (const FolderEntry& entry : kFolderEntries) {
        const std::string path = m_dir.File(entry.name);
        if (entry.kind == EntryKind::kForeignFile && geteuid() != 0) {
            continue;  // only root makes files of others
        }
        ASSERT_TRUE(test::MakeEntry(path, entry.kind, linked, locks)) << entry.name;
        made.push_back(&entry);
    }
    ASSERT_TRUE(Replace(m_dir.File("out.jpg"), kNew));
    for (const FolderEntry* entry : made) {
        EXPECT_EQ(entry->removed, !test::PathExists(m_dir.File(entry->name)))
            << entry->name << ": " << entry->why;
    }
    EXPECT_TRUE(test::PathExists(linked));
    for (int fd : locks) close(fd);
}

// The folder is synced after a rename that replaces a file, so the rename
// survives a power cut. In a child where fsync (which only the folder gets;
// file data goes through fdatasync) ends the process: it ends there, with
// the new bytes already in place.
TEST_P(ReplacementFileTest, ReplacingSyncsTheFolderAfterTheRename) {
    const std::string destination = m_dir.File("out.jpg");
    test::WriteFileBytes(destination, kOld);
    const bool named = GetParam().named;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ForceNamedPartialFiles(named);
        ReplacementFile file;
        if (!file.Open(destination) || !file.Write(kNew.data(), kNew.size()) ||
            !test::InstallSyscallFaults({.killingCall = SYS_fsync})) {
            _exit(1);
        }
        file.Commit();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the folder was not synced";
    EXPECT_EQ(SIGSYS, WTERMSIG(status));
    EXPECT_EQ(kNew, test::ReadFileBytes(destination));
}

INSTANTIATE_TEST_SUITE_P(Paths, ReplacementFileTest, ::testing::ValuesIn(kWritePaths),
                         test::CaseName());

}  // namespace
}  // namespace tolvane::platform
