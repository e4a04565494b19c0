#include "engine/mapped_temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tolvane {
namespace {

using test::PrivateTempFolder;

off_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(MappedTempFileTest, MakesAZeroedFileOfTheSizeAndDeletesItOnRequest) {
    PrivateTempFolder temp;
    MappedTempFile store;
    ASSERT_TRUE(store.Allocate(10000, kTempPrefix));
    EXPECT_EQ(temp.Path() + "/KORVIMAP0.tmp", store.Path());
    EXPECT_EQ(10000, FileSize(store.Path()));
    ASSERT_NE(nullptr, store.Data());
    EXPECT_TRUE(std::all_of(store.Data(), store.Data() + 10000, [](uint8_t b) { return b == 0; }));
    store.Data()[9999] = 42;  // the whole view is writable
    const std::string path = store.Path();
    store.Release(true);
    EXPECT_FALSE(test::PathExists(path));
    EXPECT_EQ(nullptr, store.Data());
    EXPECT_EQ(0u, store.Size());
}

TEST(MappedTempFileTest, WritesReachTheFile) {
    PrivateTempFolder temp;
    MappedTempFile store;
    ASSERT_TRUE(store.Allocate(3, kTempPrefix));
    store.Data()[0] = 'a';
    store.Data()[2] = 'c';
    store.Flush();
    EXPECT_EQ((std::vector<uint8_t>{'a', 0, 'c'}), test::ReadFileBytes(store.Path()));
    store.Release(true);
}

// A store dropped without deletion keeps its file, which is no longer
// locked: the next Allocate removes it like a killed conversion's, and the
// name is free again.
TEST(MappedTempFileTest, DestructionAloneKeepsTheFileUntilTheNextAllocate) {
    PrivateTempFolder temp;
    std::string path;
    {
        MappedTempFile store;
        ASSERT_TRUE(store.Allocate(16, kTempPrefix));
        path = store.Path();
    }
    EXPECT_TRUE(test::PathExists(path));
    MappedTempFile next;
    ASSERT_TRUE(next.Allocate(16, kTempPrefix));
    EXPECT_EQ(temp.Path() + "/KORVIMAP0.tmp", next.Path());
    EXPECT_EQ(std::vector<std::string>{"KORVIMAP0.tmp"}, test::ListFolder(temp.Path()));
    next.Release(true);
}

TEST(MappedTempFileTest, RefusesEmptyRequestsWithoutMakingAFile) {
    PrivateTempFolder temp;
    MappedTempFile store;
    EXPECT_FALSE(store.Allocate(0, kTempPrefix));
    EXPECT_FALSE(store.Allocate(16, ""));
    EXPECT_FALSE(store.Allocate(16, nullptr));
    EXPECT_TRUE(test::ListFolder(temp.Path()).empty());
}

TEST(MappedTempFileTest, FailsCleanlyWithoutATemporaryFolder) {
    PrivateTempFolder temp;
    setenv("TMPDIR", (temp.Path() + "/missing").c_str(), 1);
    MappedTempFile store;
    EXPECT_FALSE(store.Allocate(16, kTempPrefix));
    EXPECT_EQ(nullptr, store.Data());
}

TEST(MappedTempFileTest, MoveHandsOverTheFile) {
    PrivateTempFolder temp;
    MappedTempFile first;
    ASSERT_TRUE(first.Allocate(8, kTempPrefix));
    first.Data()[0] = 9;
    MappedTempFile second = std::move(first);
    EXPECT_EQ(nullptr, first.Data());
    EXPECT_EQ(9, second.Data()[0]);
    first.Release(true);  // the moved-from object owns nothing to delete
    EXPECT_TRUE(test::PathExists(second.Path()));
    second.Release(true);
    EXPECT_TRUE(temp.Leftovers().empty());
}

// Many threads claiming names in one folder at once: every buffer gets a file
// of its own, because a name is taken by creating it exclusively.
TEST(MappedTempFileTest, ConcurrentAllocationsNeverShareAFile) {
    PrivateTempFolder temp;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    std::vector<std::vector<std::string>> paths(kThreads);
    // Nobody releases before everybody has allocated, so every name that
    // was handed out is held at the same moment.
    std::barrier allAllocated(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &paths, &allAllocated] {
            std::vector<MappedTempFile> stores(kPerThread);
            for (auto& store : stores) {
                if (store.Allocate(64, kTempPrefix)) {
                    store.Data()[0] = static_cast<uint8_t>(t);
                    paths[t].push_back(store.Path());
                }
            }
            allAllocated.arrive_and_wait();
            for (auto& store : stores) {
                if (store.Data() != nullptr && store.Data()[0] != t) {
                    paths[t].push_back("overwritten by another thread");
                }
                store.Release(true);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> distinct;
    size_t total = 0;
    for (const auto& list : paths) {
        total += list.size();
        distinct.insert(list.begin(), list.end());
    }
    EXPECT_EQ(size_t{kThreads * kPerThread}, total);
    EXPECT_EQ(total, distinct.size());
    EXPECT_TRUE(temp.Leftovers().empty());
}

// ---- what killed conversions left behind -------------------------------------

using test::EntryKind;
struct TempEntry {
    const char* name;
    EntryKind kind;
    bool removed;
    const char* why;
};
const TempEntry kTempEntries[] = {
    {"KORVIMAP5.tmp", EntryKind::kFile, true, "nobody holds it: a killed conversion's"},
    {"KORVIMAP123456789.tmp", EntryKind::kFile, true, "any number"},
    {"KORVIMAP6.tmp", EntryKind::kLockedFile, false, "a live store holds it"},
    {"KORVIMAP7.tmp", EntryKind::kForeignFile, false, "another user's"},
    {"KORVIMAP8.tmp", EntryKind::kLink, false, "a link, whatever it leads to"},
    {"KORVIMAP9.tmp", EntryKind::kFolder, false, "a folder"},
    {"KORVIMAP10.tmp", EntryKind::kPipe, false, "a pipe (and opening it must not hang)"},
    {"KORVIMAP.tmp", EntryKind::kFile, false, "no number"},
    {"KORVIMAP1x.tmp", EntryKind::kFile, false, "not only digits"},
    {"KORVIMAP-1.tmp", EntryKind::kFile, false, "a sign"},
    {"KORVIMAP11.tmp.bak", EntryKind::kFile, false, "another ending"},
    {"KORVIMAP12.TMP", EntryKind::kFile, false, "another ending"},
    {"korvimap13.tmp", EntryKind::kFile, false, "another prefix"},
    {"xKORVIMAP14.tmp", EntryKind::kFile, false, "the prefix not at the start"},
};

TEST(MappedTempFileTest, AllocateRemovesOnlyTheUnlockedStoresOfItsUser) {
    PrivateTempFolder temp;
    test::ScopedTempDir elsewhere;
    const std::string linked = elsewhere.File("linked");
    test::WriteFileBytes(linked, {1});
    std::vector<int> locks;
    std::vector<const TempEntry*> made;
    for (const TempEntry& entry : kTempEntries) {
        const std::string path = temp.Path() + "/" + entry.name;
        if (entry.kind == EntryKind::kForeignFile && geteuid() != 0) {
            continue;  // only root makes files of others
        }
        ASSERT_TRUE(test::MakeEntry(path, entry.kind, linked, locks)) << entry.name;
        made.push_back(&entry);
    }

    MappedTempFile store;
    ASSERT_TRUE(store.Allocate(64, kTempPrefix));
    for (const TempEntry* entry : made) {
        EXPECT_EQ(entry->removed, !test::PathExists(temp.Path() + "/" + entry->name))
            << entry->name << ": " << entry->why;
    }
    EXPECT_TRUE(test::PathExists(linked));
    store.Release(true);
    for (int fd : locks) close(fd);
}

// A store held by another process survives; once that process is killed,
// the next Allocate removes it.
TEST(MappedTempFileTest, AStoreOfAKilledProcessGoesWithTheNextAllocate) {
    PrivateTempFolder temp;
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MappedTempFile held;
        const char made = held.Allocate(4096, kTempPrefix) ? 1 : 0;
        if (write(ready[1], &made, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char made = 0;
    ASSERT_EQ(1, read(ready[0], &made, 1));
    close(ready[0]);
    ASSERT_EQ(1, made);
    const std::string held = temp.Path() + "/KORVIMAP0.tmp";
    ASSERT_EQ(4096, FileSize(held));

    MappedTempFile mine;
    ASSERT_TRUE(mine.Allocate(16, kTempPrefix));
    EXPECT_TRUE(test::PathExists(held)) << "a live store is never removed";
    EXPECT_EQ(temp.Path() + "/KORVIMAP1.tmp", mine.Path());

    kill(child, SIGKILL);
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    MappedTempFile next;
    ASSERT_TRUE(next.Allocate(16, kTempPrefix));
    EXPECT_EQ(held, next.Path()) << "its name is free again";
    EXPECT_EQ(16, FileSize(held)) << "the killed process's file was removed first";
    mine.Release(true);
    next.Release(true);
    EXPECT_TRUE(temp.Leftovers().empty());
}

// ---- a full disk without fallocate -----------------------------------------------

// Where posix_fallocate is not supported, a store must still get its blocks
// at Allocate: a mapping of a sparse file on a full disk fails with SIGBUS
// at the first write into a page without a block. In a child with a mount
// namespace of its own, a 1 MiB tmpfs is the temporary folder and fallocate
// answers EINVAL, as posix_fallocate does where it is not supported.
TEST(MappedTempFileTest, WithoutFallocateAFullDiskFailsTheAllocateInsteadOfTheWrites) {
    test::ScopedTempDir mountPoint;
    constexpr int kCannotMount = 77;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountPoint.Path().c_str(), "tmpfs", 0, "size=1m") != 0) {
            _exit(kCannotMount);
        }
        setenv("TMPDIR", mountPoint.Path().c_str(), 1);
        if (!test::InstallSyscallFaults({.failingCall = SYS_fallocate, .failingErrno = EINVAL})) {
            _exit(kCannotMount);
        }
        // Larger than the disk: refused, and nothing stays.
        MappedTempFile large;
        if (large.Allocate(4 << 20, kTempPrefix)) _exit(1);
        if (!test::ListFolder(mountPoint.Path()).empty()) _exit(2);
        // Within it: every page is backed, so writing each one works.
        MappedTempFile small;
        if (!small.Allocate(256 << 10, kTempPrefix)) _exit(3);
        struct stat st;
        if (stat(small.Path().c_str(), &st) != 0 || st.st_blocks * 512 < (256 << 10)) _exit(4);
        for (uint32_t at = 0; at < small.Size(); at += 4096) small.Data()[at] = 1;
        small.Release(true);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace tolvane
