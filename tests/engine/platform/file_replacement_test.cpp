#include "engine/platform/file_replacement.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tolvane::platform {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kOld(3000, 0x5A);
const Bytes kNew = {0xFF, 0xD8, 1, 2, 3, 4, 5, 0xFF, 0xD9};

// ".tolvane-", 16 hexadecimal digits, ".part": the only names partial
// files get.
bool IsPartialFile(const std::string& name) {
    const std::string prefix = ".tolvane-";
    const std::string suffix = ".part";
    return name.size() == prefix.size() + 16 + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                       name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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

// Refused by Open, with nothing made anywhere, and Error says why. Root
// writes anywhere, so the checks run as 'nobody' then.
TEST_P(ReplacementFileTest, RefusesWhatTheCallerCannotWriteAndSaysWhy) {
    const std::string readOnly = m_dir.File("read-only.jpg");
    test::WriteFileBytes(readOnly, kOld);
    ASSERT_EQ(0, chmod(readOnly.c_str(), 0444));
    const std::string shutFolder = m_dir.File("shut");
    ASSERT_EQ(0, mkdir(shutFolder.c_str(), 0555));
    const std::string inShutFolder = shutFolder + "/out.jpg";
    const std::string folder = m_dir.File("folder");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
    ASSERT_EQ(0, chmod(folder.c_str(), 0777));
    const struct {
        std::string destination;
        int error;
    } cases[] = {
        {"", ENOENT},                             // no name
        {m_dir.File("out.jpg/"), EISDIR},         // names a folder's contents
        {folder, EISDIR},                         // a folder
        {m_dir.File("missing/out.jpg"), ENOENT},  // in a folder that is not there
        {readOnly, EACCES},                       // a file the caller may not write
        {inShutFolder, EACCES},                   // a folder the caller may not write into
    };
    const std::vector<std::string> listing = test::ListFolder(m_dir.Path());
    const bool named = GetParam().named;
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.destination + "'");
        // The child answers with the error; 1 would mean it opened.
        EXPECT_EQ(-c.error, test::ConvertInChild(
                                {.unprivileged = true, .sharedFolders = {m_dir.Path()}}, [&] {
                                    ForceNamedPartialFiles(named);
                                    ReplacementFile file;
                                    return file.Open(c.destination) ? 1 : -file.Error();
                                }));
        EXPECT_EQ(listing, test::ListFolder(m_dir.Path()));
        EXPECT_TRUE(test::ListFolder(shutFolder).empty());
        EXPECT_TRUE(test::ListFolder(folder).empty());
        EXPECT_EQ(kOld, test::ReadFileBytes(readOnly));
    }
}

// A full disk fails the write, and the commit after it, with the disk's
// error; nothing has failed before.
TEST_P(ReplacementFileTest, AFullDiskIsReportedAsTheWritesError) {
    const std::string destination = m_dir.File("out.jpg");
    test::WriteFileBytes(destination, kOld);
    const bool named = GetParam().named;
    const Bytes large(64 * 1024, 0x33);
    EXPECT_EQ(-EFBIG, test::ConvertInChild({.fileSizeLimit = 16 * 1024}, [&] {
        ForceNamedPartialFiles(named);
        ReplacementFile file;
        if (!file.Open(destination) || file.Error() != 0) {
            return 1;
        }
        const bool wrote = file.Write(large.data(), large.size());
        const bool committed = file.Commit();
        return wrote || committed ? 1 : -file.Error();
    }));
    EXPECT_EQ(kOld, test::ReadFileBytes(destination));
}

// A device holds no bytes to lose and cannot be renamed over: it is
// written as it is, and stays a device.
TEST_P(ReplacementFileTest, DevicesAreWrittenDirectly) {
    ASSERT_TRUE(Replace("/dev/null", kNew));
    struct stat st {};
    ASSERT_EQ(0, stat("/dev/null", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// What writers that were killed left in the folder goes when the next
// writer there makes a partial file of its own: unlocked files of this
// program's pattern that belong to the user, and nothing else. With
// anonymous files no partial file is made and nothing is removed.
using test::EntryKind;
struct FolderEntry {
    const char* name;
    EntryKind kind;
    bool removed;
    const char* why;
};
const FolderEntry kFolderEntries[] = {
    {".tolvane-0123456789abcdef.part", EntryKind::kFile, true,
     "nobody holds it: a killed writer's"},
    {".tolvane-fedcba9876543210.part", EntryKind::kLockedFile, false, "a live writer holds it"},
    {".tolvane-00000000000000aa.part", EntryKind::kForeignFile, false, "another user's"},
    {".tolvane-00000000000000bb.part", EntryKind::kLink, false, "a link"},
    {".tolvane-00000000000000cc.part", EntryKind::kFolder, false, "a folder"},
    {".anything.part", EntryKind::kFile, false, "a user's own name"},
    {".x.1.part", EntryKind::kFile, false, "a user's name with a number"},
    {".a.jpg.123.part", EntryKind::kFile, false, "a name beside a picture, still the user's"},
    {"tolvane-0123456789abcdef.part", EntryKind::kFile, false, "not hidden"},
    {".tolvane-0123456789ABCDEF.part", EntryKind::kFile, false, "capitals: never given"},
    {".tolvane-0123456789abcde.part", EntryKind::kFile, false, "15 digits"},
    {".tolvane-0123456789abcdef.part~", EntryKind::kFile, false, "another ending"},
    {"k.jpg", EntryKind::kFile, false, "an ordinary file"},
};

TEST_P(ReplacementFileTest, OnlyLeftoversOfThisProgramAreRemovedAndOnlyWhenAPartialFileIsMade) {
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
    // A new file and a replaced one alike.
    test::WriteFileBytes(m_dir.File("old.jpg"), kOld);
    for (const char* destination : {"out.jpg", "old.jpg"}) {
        ASSERT_TRUE(Replace(m_dir.File(destination), kNew));
        for (const FolderEntry* entry : made) {
            const bool removed = entry->removed && GetParam().named;
            EXPECT_EQ(removed, !test::PathExists(m_dir.File(entry->name)))
                << entry->name << ": " << entry->why;
        }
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

// ---- identity ----------------------------------------------------------------

// The file's access ACL in short text ("u::rw-,u:nobody:r--,...").
std::string AclOf(const std::string& path) {
    const acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) {
        return std::string("(none: ") + std::strerror(errno) + ")";
    }
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE);
    const std::string result = text != nullptr ? text : "(not shown)";
    acl_free(text);
    acl_free(acl);
    return result;
}

bool SetAcl(const std::string& path, acl_type_t type, const char* text) {
    const acl_t acl = acl_from_text(text);
    const bool set = acl != nullptr && acl_set_file(path.c_str(), type, acl) == 0;
    if (acl != nullptr) {
        acl_free(acl);
    }
    return set;
}

// Every extended attribute by name, but those of system.* (where the ACL
// lives, compared on its own).
std::map<std::string, std::string> AttributesOf(const std::string& path) {
    std::map<std::string, std::string> attributes;
    char names[4096];
    const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const std::string name = names + at;
        if (name.starts_with("system.")) {
            continue;
        }
        char value[1024];
        const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        attributes[name] = size >= 0 ? std::string(value, static_cast<size_t>(size)) : "?";
    }
    return attributes;
}

bool SetAttribute(const std::string& path, const char* name, const std::string& value) {
    return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

ino_t InodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st.st_ino;
}

// A replaced file keeps its ACL and its extended attributes, and its group
// gets no access the ACL's mask did not give it (the mask shows as the
// group bits). The folder's default ACL, which a new file inherits, grants
// more than any of them: it must not reach the replacement either. All of it
// is carried over, so the file is still replaced whole, by rename.
struct IdentityCase {
    const char* name;
    const char* acl;
};
const IdentityCase kIdentityCases[] = {
    {"named user, group shut out", "u::rw-,u:nobody:r--,g::---,m::r--,o::---"},
    {"named group and others", "u::rw-,g::r--,g:nogroup:rw-,m::rw-,o::r--"},
    {"no entries beyond the mode", "u::rw-,g::---,o::---"},
};

TEST_P(ReplacementFileTest, ReplacedFileKeepsItsAclAndExtendedAttributes) {
    if (!SetAcl(m_dir.Path(), ACL_TYPE_DEFAULT, "u::rwx,u:nobody:rwx,g::rwx,m::rwx,o::rwx")) {
        ASSERT_EQ(ENOTSUP, errno);
        GTEST_SKIP() << "the temporary folder's file system has no ACLs";
    }
    for (const IdentityCase& c : kIdentityCases) {
        SCOPED_TRACE(c.name);
        const std::string destination = m_dir.File("out.jpg");
        test::WriteFileBytes(destination, kOld);
        ASSERT_TRUE(SetAcl(destination, ACL_TYPE_ACCESS, c.acl));
        if (!SetAttribute(destination, "user.tolvane.note", "kept")) {
            ASSERT_EQ(ENOTSUP, errno);
            GTEST_SKIP() << "the temporary folder's file system has no user attributes";
        }
        // Attributes only a privileged process may set, which it carries
        // over too; elsewhere (or for root in a user namespace) they are
        // refused and left out.
        SetAttribute(destination, "security.tolvane", "labelled");
        SetAttribute(destination, "trusted.tolvane", "trusted");
        const std::string acl = AclOf(destination);
        const std::map<std::string, std::string> attributes = AttributesOf(destination);
        const mode_t mode = ModeOf(destination);
        const ino_t inode = InodeOf(destination);

        ASSERT_TRUE(Replace(destination, kNew));
        EXPECT_EQ(kNew, test::ReadFileBytes(destination));
        EXPECT_EQ(acl, AclOf(destination));
        EXPECT_EQ(attributes, AttributesOf(destination));
        EXPECT_EQ(mode, ModeOf(destination));
        EXPECT_NE(inode, InodeOf(destination)) << "written in place, not replaced";
        EXPECT_EQ(std::vector<std::string>{"out.jpg"}, test::ListFolder(m_dir.Path()));
        ASSERT_EQ(0, unlink(destination.c_str()));
    }
}

// Part of the identity that the caller may not give a new file: only root
// may set a security.* attribute, which root gave the user's file. The file
// is written in place, and keeps its inode and all it carries.
TEST_P(ReplacementFileTest, IdentityThatCannotBeCarriedOverIsKeptByWritingInPlace) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root gives a user's file an attribute the user may not set";
    }
    const std::string destination = m_dir.File("labelled.jpg");
    test::WriteFileBytes(destination, kOld);
    ASSERT_EQ(0, chown(destination.c_str(), 65534, 65534));
    if (!SetAttribute(destination, "security.tolvane", "labelled")) {
        GTEST_SKIP() << "this root may not set security attributes either";
    }
    ASSERT_TRUE(SetAttribute(destination, "user.tolvane.note", "kept"));
    const std::map<std::string, std::string> attributes = AttributesOf(destination);
    const ino_t inode = InodeOf(destination);
    const bool named = GetParam().named;
    EXPECT_EQ(1, test::ConvertInChild({.unprivileged = true, .sharedFolders = {m_dir.Path()}}, [&] {
                  ForceNamedPartialFiles(named);
                  return Replace(destination, kNew) ? 1 : 0;
              }));
    EXPECT_EQ(kNew, test::ReadFileBytes(destination));
    EXPECT_EQ(inode, InodeOf(destination));
    EXPECT_EQ(attributes, AttributesOf(destination));
    EXPECT_EQ(std::vector<std::string>{"labelled.jpg"}, test::ListFolder(m_dir.Path()));
}

// ---- what is not a regular file in a folder --------------------------------

// The file's bytes, read through a descriptor of its own (the file may have
// no name any more).
Bytes ContentsOf(int fd) {
    const int reader = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    Bytes bytes;
    uint8_t buffer[4096];
    ssize_t got;
    while (reader >= 0 && (got = read(reader, buffer, sizeof buffer)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    if (reader >= 0) close(reader);
    return bytes;
}

Bytes BytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A descriptor path is written through the descriptor, never replaced by
// rename and never taken as a name (a deleted file's link reads "f
// (deleted)"): the bytes land at the descriptor's position, and the
// descriptor's own later writes follow them, as a shell's do after
// "{ ...; echo x; } > f". A descriptor this process holds only for reading
// cannot be written through; its file is overwritten in place.
struct DescriptorCase {
    const char* name;
    const char* linkFolder;
    int flags;
    std::string_view before;  // the file's bytes when the descriptor is opened
    std::string_view head;    // written through the descriptor before the conversion
    bool deleted;             // the file has no name any more
    bool tailFollows;         // the descriptor writes on after the conversion
};
const DescriptorCase kDescriptorCases[] = {
    {"shell redirection", "/dev/fd/", O_WRONLY | O_CREAT | O_TRUNC, "old bytes", "HEAD", false,
     true},
    {"appending", "/proc/self/fd/", O_WRONLY | O_APPEND, "OLD", "", false, true},
    {"read and write", "/dev/fd/", O_RDWR, "old bytes and more of them", "old", false, true},
    {"deleted file", "/dev/fd/", O_RDWR | O_CREAT | O_TRUNC, "", "", true, true},
    {"read only", "/proc/self/fd/", O_RDONLY, "old bytes", "", false, false},
};

TEST_P(ReplacementFileTest, DescriptorPathsAreWrittenThroughTheirDescriptor) {
    test::PrivateTempFolder temp;
    for (const DescriptorCase& c : kDescriptorCases) {
        SCOPED_TRACE(c.name);
        const std::string file = m_dir.File("f");
        test::WriteFileBytes(file, BytesOf(c.before));
        const int fd = open(file.c_str(), c.flags | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        if (!c.head.empty()) {
            ASSERT_EQ(static_cast<ssize_t>(c.head.size()), write(fd, c.head.data(), c.head.size()));
        }
        const ino_t inode = InodeOf("/proc/self/fd/" + std::to_string(fd));
        if (c.deleted) {
            ASSERT_EQ(0, unlink(file.c_str()));
        }
        const std::vector<std::string> listing = test::ListFolder(m_dir.Path());

        ASSERT_TRUE(Replace(c.linkFolder + std::to_string(fd), kNew));
        Bytes expected;
        if (c.tailFollows) {
            ASSERT_EQ(4, write(fd, "TAIL", 4));
            // Appending starts at the end; otherwise at the position.
            expected = BytesOf((c.flags & O_APPEND) != 0 ? c.before : c.head);
            expected.insert(expected.end(), kNew.begin(), kNew.end());
            const Bytes tail = BytesOf("TAIL");
            expected.insert(expected.end(), tail.begin(), tail.end());
            // What lay beyond stays.
            const size_t end = c.head.size() + kNew.size() + tail.size();
            if ((c.flags & (O_APPEND | O_TRUNC)) == 0 && c.before.size() > end) {
                const Bytes rest = BytesOf(c.before.substr(end));
                expected.insert(expected.end(), rest.begin(), rest.end());
            }
        } else {
            expected = kNew;
        }
        EXPECT_EQ(expected, ContentsOf(fd));
        EXPECT_EQ(inode, InodeOf("/proc/self/fd/" + std::to_string(fd)));
        EXPECT_EQ(listing, test::ListFolder(m_dir.Path()));
        close(fd);
        unlink(file.c_str());
    }
    EXPECT_TRUE(test::ListFolder(temp.Path()).empty());
}

// A pipe behind a descriptor path gets the bytes as they come.
TEST_P(ReplacementFileTest, APipeBehindADescriptorPathIsWrittenDirectly) {
    int ends[2];
    ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
    for (const char* link : {"/dev/fd/", "/proc/self/fd/"}) {
        SCOPED_TRACE(link);
        ReplacementFile file;
        ASSERT_TRUE(file.Open(link + std::to_string(ends[1])));
        EXPECT_TRUE(file.WritesDirectly());
        ASSERT_TRUE(file.Write(kNew.data(), kNew.size()));
        ASSERT_TRUE(file.Commit());
        Bytes got(kNew.size());
        ASSERT_EQ(static_cast<ssize_t>(got.size()), read(ends[0], got.data(), got.size()));
        EXPECT_EQ(kNew, got);
    }
    EXPECT_TRUE(test::ListFolder(m_dir.Path()).empty());
    close(ends[0]);
    close(ends[1]);
}

// Whether some writer waits for the flock of the file with this inode, as
// /proc/locks shows waiters ("-> FLOCK ... MAJOR:MINOR:INODE ...").
bool SomeoneWaitsForTheLockOf(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string file = ":" + std::to_string(inode) + " ";
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos && line.find(file) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Two writers in place never mix their bytes: a writer that finds the
// destination locked waits for the lock before it writes a byte.
TEST_P(ReplacementFileTest, WritingInPlaceWaitsForTheDestinationsLock) {
    const std::string destination = m_dir.File("out.jpg");
    const std::string second = m_dir.File("second name");
    for (const bool throughDescriptor : {false, true}) {
        SCOPED_TRACE(throughDescriptor ? "this process's descriptor" : "a hard-linked file");
        test::WriteFileBytes(destination, kOld);
        int descriptor = -1;
        std::string path = destination;
        if (throughDescriptor) {
            descriptor = open(destination.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(descriptor, 0);
            path = "/proc/self/fd/" + std::to_string(descriptor);
        } else {
            ASSERT_EQ(0, link(destination.c_str(), second.c_str()));
        }
        const Bytes before = test::ReadFileBytes(destination);
        const ino_t inode = InodeOf(destination);
        const int holder = open(destination.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(0, flock(holder, LOCK_EX));

        std::atomic<bool> done{false};
        bool replaced = false;
        std::thread writer([&] {
            replaced = Replace(path, kNew);
            done = true;
        });
        // Until the writer waits for the lock, or (the fault) has finished;
        // the bound only keeps a hang from hanging the suite.
        bool waiting = false;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && !(waiting = SomeoneWaitsForTheLockOf(inode)) &&
               std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(waiting) << "written while another writer held the lock";
        EXPECT_EQ(before, test::ReadFileBytes(destination));
        flock(holder, LOCK_UN);
        close(holder);
        writer.join();
        EXPECT_TRUE(replaced);
        EXPECT_EQ(kNew, test::ReadFileBytes(destination));
        EXPECT_EQ(inode, InodeOf(destination));
        if (descriptor >= 0) close(descriptor);
        unlink(second.c_str());
        unlink(destination.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ReplacementFileTest, ::testing::ValuesIn(kWritePaths),
                         test::CaseName());

// A reader that goes away fails the write with EPIPE. The SIGPIPE the
// kernel raises for it neither ends the process (its disposition is the
// default, as in any program that uses the engine) nor stays pending, and
// the thread's signal mask is as it was, whether or not the caller had
// blocked SIGPIPE itself.
TEST(ReplacementFileSignals, AReaderThatGoesAwayFailsTheWriteWithoutEndingTheProcess) {
    test::ScopedTempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (const bool blockedBefore : {false, true}) {
        SCOPED_TRACE(blockedBefore ? "SIGPIPE blocked by the caller" : "SIGPIPE not blocked");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGPIPE, SIG_DFL);
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(blockedBefore ? SIG_BLOCK : SIG_UNBLOCK, &pipeSignal, nullptr);
            const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ReplacementFile file;
            if (reader < 0 || !file.Open(fifo)) {
                _exit(10);
            }
            close(reader);
            const bool wrote = file.Write(kNew.data(), kNew.size());
            sigset_t pending;
            sigset_t mask;
            sigpending(&pending);
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            if (wrote) _exit(11);
            if (file.Error() != EPIPE) _exit(12);
            if (sigismember(&pending, SIGPIPE)) _exit(13);
            if (sigismember(&mask, SIGPIPE) != (blockedBefore ? 1 : 0)) _exit(14);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(0, WEXITSTATUS(status)) << "10: not opened, 11: written, 12: another error, "
                                             "13: SIGPIPE left pending, 14: mask changed";
    }
}

}  // namespace
}  // namespace tolvane::platform
