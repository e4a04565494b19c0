#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/convert.h"
#include "support/fixtures.h"
#include "support/source_kinds.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using test::kSourceKinds;
using test::SourceKind;

// What the destination is before a conversion that fails. A hard-linked
// one is overwritten in place rather than renamed over.
enum class Destination { kNew, kOld, kHardLinked, kSource };
const Destination kDestinations[] = {Destination::kNew, Destination::kOld, Destination::kHardLinked,
                                     Destination::kSource};
const char* NameOf(Destination d) {
    switch (d) {
        case Destination::kNew:
            return "new destination";
        case Destination::kOld:
            return "old destination";
        case Destination::kHardLinked:
            return "old destination with a second name";
        default:
            return "the source itself";
    }
}

const std::vector<uint8_t> kOldBytes(3000, 0x5A);

// Gives `destination` what `d` asks for; a hard link's second name is
// `destination` + ".link".
void PrepareDestination(Destination d, const std::string& destination) {
    if (d == Destination::kOld || d == Destination::kHardLinked) {
        test::WriteFileBytes(destination, kOldBytes);
        ASSERT_EQ(0, chmod(destination.c_str(), 0666));
    }
    if (d == Destination::kHardLinked) {
        ASSERT_EQ(0, link(destination.c_str(), (destination + ".link").c_str()));
    }
}

// Where the new file is written while the JPEG is made: anonymous, or
// named beside the destination as on a file system without anonymous files.
struct WritePath {
    const char* name;
    bool named;
};
const WritePath kWritePaths[] = {{"anonymous file", false}, {"named partial file", true}};

test::SyscallFaults FaultsFor(const WritePath& path) {
    return {.refuseAnonymousFiles = path.named};
}

struct stat StatusOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

// Every case runs in its own folder beside a private temporary folder, so a
// listing of each shows everything a conversion left.
class ConvertFaultTest : public ::testing::TestWithParam<SourceKind> {
  protected:
    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;

    // Settings that keep the JPEG large for its picture: no optimized tables.
    static int32_t Convert(const std::string& source, const std::string& destination) {
        return ConvertImage(source.c_str(), destination.c_str(), 0, 100, 0, 0);
    }
};

// ---- a full disk --------------------------------------------------------------

// The file-size limit makes every write past it fail, as a full disk does.
// An 8 x 8 picture needs at most 256 bytes of pixel store but over 600 bytes
// of JPEG with the standard tables, so only the JPEG hits a 400-byte limit;
// a 64 x 64 picture needs a store of 4096 bytes or more, over a 2048-byte
// limit. Photo CD packs are too large for the first.
struct DiskFullCase {
    const char* where;
    int side;
    uint64_t limit;
    int32_t expected;
};
const DiskFullCase kDiskFullCases[] = {
    {"while writing the JPEG", 8, 400, kConvertWriteFailed},
    {"while filling the pixel store", 64, 2048, kConvertNotReadable},
};

using DiskFullTest = ConvertFaultTest;

TEST_P(DiskFullTest, FailsAndLeavesEverythingAsItWas) {
    const SourceKind& kind = GetParam();
    for (const DiskFullCase& c : kDiskFullCases) {
        if (!kind.sized && c.expected == kConvertWriteFailed) continue;
        for (Destination d : kDestinations) {
            for (const WritePath& path : kWritePaths) {
                SCOPED_TRACE(std::string(c.where) + ", " + NameOf(d) + ", " + path.name);
                test::ScopedTempDir place;
                const std::string source = place.File("source");
                kind.write(source, c.side, c.side);
                const std::string destination =
                    d == Destination::kSource ? source : place.File("out.jpg");
                PrepareDestination(d, destination);
                const std::vector<std::string> listing = test::ListFolder(place.Path());
                const std::vector<uint8_t> before = test::ReadFileBytes(destination);

                // Without the limit the same conversion succeeds, and its JPEG is
                // past the limit when that is where it should fail.
                const std::string control = m_dir.File("control.jpg");
                ASSERT_EQ(kConvertOk, Convert(source, control));
                if (c.expected == kConvertWriteFailed) {
                    ASSERT_GT(test::ReadFileBytes(control).size(), c.limit);
                }

                EXPECT_EQ(c.expected, test::ConvertInChild(
                                          {.fileSizeLimit = c.limit, .faults = FaultsFor(path)},
                                          [&] { return Convert(source, destination); }));
                EXPECT_EQ(listing, test::ListFolder(place.Path())) << "no partial file stays";
                EXPECT_TRUE(before == test::ReadFileBytes(destination)) << "the old bytes are kept";
                if (d == Destination::kHardLinked) {
                    EXPECT_TRUE(before == test::ReadFileBytes(destination + ".link"));
                }
                EXPECT_EQ(d != Destination::kNew, test::PathExists(destination));
                EXPECT_TRUE(test::ListFolder(m_temp.Path()).empty()) << "no pixel store stays";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, DiskFullTest, ::testing::ValuesIn(kSourceKinds),
                         test::CaseName());

// ---- no temporary folder to make the pixel store in ---------------------------

enum class TempFault { kMissing, kShut, kAFile };
struct TempFaultCase {
    const char* name;
    TempFault fault;
};
const TempFaultCase kTempFaults[] = {
    {"missing", TempFault::kMissing},
    {"present but not writable", TempFault::kShut},
    {"a file in its place", TempFault::kAFile},
};

using NoTempFolderTest = ConvertFaultTest;

// Run as 'nobody' when the suite runs as root, since root writes into a
// shut folder; the destination is one that 'nobody' could replace, so only
// the missing pixel store stops the conversion.
TEST_P(NoTempFolderTest, EverySourceIsNotReadableAndNothingIsWritten) {
    const std::string source = m_dir.File("source");
    GetParam().write(source, 24, 16);
    // Writable by 'nobody' too, so that converting it onto itself is no
    // write failure.
    ASSERT_EQ(0, chmod(source.c_str(), 0666));
    test::ScopedTempDir faults;
    const test::ChildSetup asNobody = {
        .unprivileged = true, .sharedFolders = {m_dir.Path(), m_temp.Path(), faults.Path()}};
    for (const TempFaultCase& c : kTempFaults) {
        const std::string folder = faults.File(c.name);
        if (c.fault == TempFault::kShut) {
            ASSERT_EQ(0, mkdir(folder.c_str(), 0555));
        } else if (c.fault == TempFault::kAFile) {
            test::WriteFileBytes(folder, {1});
        }
        for (Destination d : kDestinations) {
            SCOPED_TRACE(std::string("temporary folder ") + c.name + ", " + NameOf(d));
            const std::string destination =
                d == Destination::kSource ? source : m_dir.File("out.jpg");
            unlink(m_dir.File("out.jpg").c_str());
            unlink(m_dir.File("out.jpg.link").c_str());
            PrepareDestination(d, destination);
            const std::vector<std::string> listing = test::ListFolder(m_dir.Path());
            const std::vector<uint8_t> before = test::ReadFileBytes(destination);

            EXPECT_EQ(kConvertNotReadable, test::ConvertInChild(asNobody, [&] {
                          setenv("TMPDIR", folder.c_str(), 1);
                          return Convert(source, destination);
                      }));
            EXPECT_EQ(listing, test::ListFolder(m_dir.Path()));
            EXPECT_TRUE(before == test::ReadFileBytes(destination)) << "the old bytes are kept";
            EXPECT_TRUE(test::ListFolder(folder).empty());
        }
    }
    // With a folder it can write, the same user converts the same source.
    EXPECT_EQ(kConvertOk, test::ConvertInChild(
                              asNobody, [&] { return Convert(source, m_dir.File("out.jpg")); }));
    EXPECT_TRUE(test::ListFolder(m_temp.Path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, NoTempFolderTest, ::testing::ValuesIn(kSourceKinds),
                         test::CaseName());

// ---- every file opened closed on exec ----------------------------------------

using CloseOnExecTest = ConvertFaultTest;

// The window starts other programs while conversions run on other threads;
// a descriptor without O_CLOEXEC would leak into them. In the child, any
// open without it ends the process.
TEST_P(CloseOnExecTest, EveryOpenOfAConversionIsCloseOnExec) {
    const std::string source = m_dir.File("source");
    GetParam().write(source, 24, 16);
    for (Destination d : {Destination::kNew, Destination::kOld, Destination::kHardLinked}) {
        for (const WritePath& path : kWritePaths) {
            SCOPED_TRACE(std::string(NameOf(d)) + ", " + path.name);
            test::ScopedTempDir place;
            const std::string destination = place.File("out.jpg");
            PrepareDestination(d, destination);
            test::SyscallFaults faults = FaultsFor(path);
            faults.killOpensWithoutCloseOnExec = true;
            ASSERT_EQ(kConvertOk, test::ConvertInChild({.faults = faults}, [&] {
                          return Convert(source, destination);
                      }));
            EXPECT_EQ(3, test::ReadJpegInfo(destination).components);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, CloseOnExecTest, ::testing::ValuesIn(kSourceKinds),
                         test::CaseName());

// ---- the destination keeps its identity ----------------------------------------

class DestinationIdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::WriteJpeg(m_source.File("source.jpg"), test::MakePattern(40, 30, 3), 90);
    }

    std::string Source() const { return m_source.File("source.jpg"); }

    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_source;
    test::ScopedTempDir m_dir;
};

// Every name of a hard-linked destination sees the new JPEG: the file is
// written in place, so it keeps its inode and its link count, whether the
// old bytes were more or fewer than the new ones.
TEST_F(DestinationIdentityTest, HardLinkedDestinationChangesUnderEveryName) {
    const size_t kOldSizes[] = {10, 1 << 20};
    for (size_t oldSize : kOldSizes) {
        for (const WritePath& path : kWritePaths) {
            SCOPED_TRACE(std::to_string(oldSize) + " old bytes, " + path.name);
            const std::string destination = m_dir.File("out.jpg");
            const std::string second = m_dir.File("second name.jpg");
            const std::string third = m_dir.File("third name.jpg");
            test::WriteFileBytes(destination, std::vector<uint8_t>(oldSize, 0x5A));
            ASSERT_EQ(0, chmod(destination.c_str(), 0604));
            ASSERT_EQ(0, link(destination.c_str(), second.c_str()));
            ASSERT_EQ(0, link(destination.c_str(), third.c_str()));
            const struct stat before = StatusOf(destination);

            EXPECT_EQ(kConvertOk, test::ConvertInChild({.faults = FaultsFor(path)}, [&] {
                          return ConvertImage(Source().c_str(), destination.c_str(), 0, 80, 1, 0);
                      }));
            const struct stat after = StatusOf(destination);
            EXPECT_EQ(before.st_ino, after.st_ino);
            EXPECT_EQ(3u, after.st_nlink);
            EXPECT_EQ(0604u, after.st_mode & 07777);
            const std::vector<uint8_t> bytes = test::ReadFileBytes(destination);
            EXPECT_EQ(static_cast<off_t>(bytes.size()), after.st_size) << "cut to the new length";
            EXPECT_EQ(40, test::ReadJpegInfo(destination).width);
            EXPECT_TRUE(bytes == test::ReadFileBytes(second));
            EXPECT_TRUE(bytes == test::ReadFileBytes(third));
            EXPECT_EQ((std::vector<std::string>{"out.jpg", "second name.jpg", "third name.jpg"}),
                      test::ListFolder(m_dir.Path()))
                << "the JPEG was written beside it first, then dropped";
            EXPECT_TRUE(test::ListFolder(m_temp.Path()).empty());
            for (const std::string& name : {destination, second, third}) unlink(name.c_str());
        }
    }
}

// A destination of another owner or group keeps them, and its mode: renamed
// over by a converting root, which can give the new file away (set-id bits
// included, which a change of owner clears), or written in place by a user
// who may only write the file.
struct ForeignOwnerCase {
    const char* name;
    bool convertAsNobody;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool sameInode;
};
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
const ForeignOwnerCase kForeignOwnerCases[] = {
    {"root converts a file of nobody", false, kNobody, kNogroup, 0640, false},
    {"root converts its file of another group, set-id bits on", false, 0, kNogroup, 06750, false},
    {"nobody converts root's file of its group", true, 0, kNogroup, 0660, true},
};

TEST_F(DestinationIdentityTest, ForeignOwnerGroupAndModeAreKept) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
    for (const ForeignOwnerCase& c : kForeignOwnerCases) {
        for (const WritePath& path : kWritePaths) {
            SCOPED_TRACE(std::string(c.name) + ", " + path.name);
            const std::string destination = m_dir.File("out.jpg");
            test::WriteFileBytes(destination, kOldBytes);
            ASSERT_EQ(0, chown(destination.c_str(), c.owner, c.group));
            ASSERT_EQ(0, chmod(destination.c_str(), c.mode));
            const struct stat before = StatusOf(destination);

            const test::ChildSetup setup = {
                .unprivileged = c.convertAsNobody,
                .sharedFolders = {m_dir.Path(), m_source.Path(), m_temp.Path()},
                .faults = FaultsFor(path)};
            EXPECT_EQ(kConvertOk, test::ConvertInChild(setup, [&] {
                          return ConvertImage(Source().c_str(), destination.c_str(), 0, 80, 1, 0);
                      }));
            const struct stat after = StatusOf(destination);
            EXPECT_EQ(c.owner, after.st_uid);
            EXPECT_EQ(c.group, after.st_gid);
            EXPECT_EQ(c.mode, after.st_mode & 07777);
            EXPECT_EQ(c.sameInode, before.st_ino == after.st_ino);
            EXPECT_EQ(40, test::ReadJpegInfo(destination).width);
            EXPECT_EQ(std::vector<std::string>{"out.jpg"}, test::ListFolder(m_dir.Path()));
            EXPECT_TRUE(test::ListFolder(m_temp.Path()).empty());
            unlink(destination.c_str());
        }
    }
}

// ---- conversions killed at any moment -------------------------------------------

// The names partial files get: ".tolvane-", 16 hexadecimal digits, ".part".
bool IsPartialFile(const std::string& name) {
    return name.size() == 30 && name.starts_with(".tolvane-") && name.ends_with(".part");
}

// True when the process holds a file of `folder` open other than `except`:
// a pixel store of its own in the temporary folder, or the new JPEG,
// anonymous or named, in the output folder.
bool HoldsFileIn(pid_t process, const std::string& folder, const std::string& except = "") {
    const std::string fds = "/proc/" + std::to_string(process) + "/fd";
    for (const std::string& fd : test::ListFolder(fds)) {
        char target[4096];
        const ssize_t length = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        const std::string path(target, static_cast<size_t>(length));
        if (path.rfind(folder + "/", 0) == 0 && path != except) return true;
    }
    return false;
}

// A process that reads the destination over and over until told to stop, and
// counts what it found there: the old bytes, the new JPEG, or anything else
// (a missing file, a partial or mixed one).
class DestinationWatcher {
  public:
    struct Counts {
        uint64_t oldSeen = 0;
        uint64_t newSeen = 0;
        uint64_t otherSeen = 0;
    };

    DestinationWatcher(const std::string& path, const std::vector<uint8_t>& oldBytes,
                       const std::vector<uint8_t>& newBytes) {
        int stop[2];
        int report[2];
        if (pipe(stop) != 0 || pipe(report) != 0) throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            close(stop[1]);
            close(report[0]);
            const Counts counts = Watch(path, oldBytes, newBytes, stop[0]);
            const bool sent = write(report[1], &counts, sizeof counts) == sizeof counts;
            _exit(sent ? 0 : 1);
        }
        close(stop[0]);
        close(report[1]);
        m_stop = stop[1];
        m_report = report[0];
    }
    ~DestinationWatcher() {
        if (m_pid > 0) Stop();
    }

    Counts Stop() {
        Counts counts;
        close(m_stop);
        const bool received = read(m_report, &counts, sizeof counts) == sizeof counts;
        close(m_report);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        EXPECT_TRUE(received) << "the watcher gave no report";
        return counts;
    }

  private:
    static Counts Watch(const std::string& path, const std::vector<uint8_t>& oldBytes,
                        const std::vector<uint8_t>& newBytes, int stop) {
        Counts counts;
        std::vector<uint8_t> bytes(std::max(oldBytes.size(), newBytes.size()) + 1);
        for (;;) {
            pollfd told{stop, POLLIN, 0};
            if (poll(&told, 1, 0) != 0) return counts;
            size_t size = 0;
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ssize_t got;
                while (size < bytes.size() &&
                       (got = read(fd, bytes.data() + size, bytes.size() - size)) > 0) {
                    size += static_cast<size_t>(got);
                }
                close(fd);
            }
            const auto holds = [&](const std::vector<uint8_t>& expected) {
                return fd >= 0 && size == expected.size() &&
                       std::equal(expected.begin(), expected.end(), bytes.begin());
            };
            if (holds(oldBytes)) {
                ++counts.oldSeen;
            } else if (holds(newBytes)) {
                ++counts.newSeen;
            } else {
                ++counts.otherSeen;
            }
        }
    }

    pid_t m_pid = -1;
    int m_stop = -1;
    int m_report = -1;
};

// When a conversion is killed: as soon as it is seen making its pixel store
// or writing its JPEG (so some kills surely land half-way), or at a moment
// drawn at random over the time a whole conversion takes.
enum class KillMoment { kSeenReading, kSeenWriting, kRandom };
struct KillRound {
    KillMoment moment;
    const WritePath* path;
};

class KilledConversionTest : public ::testing::Test {
  protected:
    // Large enough that the child is still busy when the parent sees it
    // start: made once, it takes a while to write.
    static void SetUpTestSuite() {
        s_sources = new test::ScopedTempDir;
        test::WriteJpeg(Large(), test::MakePattern(3000, 3000, 3), 90);
        test::WriteJpeg(Small(), test::MakePattern(20, 10, 3), 90);
    }
    static void TearDownTestSuite() {
        delete s_sources;
        s_sources = nullptr;
    }
    static std::string Large() { return s_sources->File("large.jpg"); }
    static std::string Small() { return s_sources->File("small.jpg"); }
    static int32_t ConvertLarge(const std::string& destination) {
        return ConvertImage(Large().c_str(), destination.c_str(), 0, 100, 1, 0);
    }

    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;

  private:
    static inline test::ScopedTempDir* s_sources = nullptr;
};

// Many conversions onto an existing destination are killed, each at its own
// moment. A watcher reads the destination all along: it must only ever hold
// its old bytes or the whole new JPEG. What the killed ones leave (pixel
// stores, named partial files) is cleaned up by the next conversion into
// the same places, so after one more nothing but the destination is left.
TEST_F(KilledConversionTest, TheDestinationIsAlwaysWholeAndTheNextRunCleansUp) {
    const std::string destination = m_dir.File("out.jpg");
    // The JPEG every completed conversion writes, and how long one takes,
    // which only spreads the random moments.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(kConvertOk, ConvertLarge(destination));
    const auto oneConversion = std::chrono::steady_clock::now() - started;
    const std::vector<uint8_t> newBytes = test::ReadFileBytes(destination);
    ASSERT_TRUE(test::ListFolder(m_temp.Path()).empty());

    std::vector<KillRound> rounds;
    for (const WritePath& path : kWritePaths) {
        rounds.push_back({KillMoment::kSeenReading, &path});
        rounds.push_back({KillMoment::kSeenWriting, &path});
        for (int i = 0; i < 15; ++i) rounds.push_back({KillMoment::kRandom, &path});
    }
    std::mt19937 random(20240611);
    // A little past one conversion, so that some rounds also see it end.
    std::uniform_int_distribution<int64_t> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(oneConversion * 3 / 2).count());

    // The destination is set back to its old bytes by a rename, which the
    // watcher cannot see half-done.
    const auto restoreOldBytes = [&] {
        test::WriteFileBytes(m_dir.File("restore"), kOldBytes);
        ASSERT_EQ(0, rename(m_dir.File("restore").c_str(), destination.c_str()));
    };
    restoreOldBytes();
    DestinationWatcher watcher(destination, kOldBytes, newBytes);
    int randomKillsHalfWay = 0;
    for (const KillRound& round : rounds) {
        SCOPED_TRACE(std::string(round.path->name) + ", kill " +
                     (round.moment == KillMoment::kSeenReading   ? "when seen reading"
                      : round.moment == KillMoment::kSeenWriting ? "when seen writing"
                                                                 : "at a random moment"));
        restoreOldBytes();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!test::InstallSyscallFaults(FaultsFor(*round.path))) _exit(2);
            _exit(ConvertLarge(destination) == kConvertOk ? 0 : 1);
        }
        // Polled, not timed: the deadline only keeps a hung child from
        // hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        const auto killAt =
            std::chrono::steady_clock::now() + std::chrono::microseconds(moment(random));
        bool ended = false;
        int status = 0;
        for (;;) {
            ended = waitpid(child, &status, WNOHANG) == child;
            if (ended || std::chrono::steady_clock::now() > deadline) break;
            const bool due = round.moment == KillMoment::kSeenReading
                                 ? HoldsFileIn(child, m_temp.Path())
                             : round.moment == KillMoment::kSeenWriting
                                 ? HoldsFileIn(child, m_dir.Path(), destination)
                                 : std::chrono::steady_clock::now() >= killAt;
            if (due) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // At work: it holds a pixel store or the new JPEG at the kill.
        bool atWork = false;
        if (!ended) {
            atWork =
                HoldsFileIn(child, m_temp.Path()) || HoldsFileIn(child, m_dir.Path(), destination);
            kill(child, SIGKILL);
            ASSERT_EQ(child, waitpid(child, &status, 0));
        }
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (round.moment != KillMoment::kRandom) {
            ASSERT_TRUE(killed) << "the conversion ended before it was seen at work";
        } else if (!killed) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }

        // What a kill may leave: pixel stores, and a named partial file
        // (with anonymous files, only a kill in the moment between naming
        // the complete file and renaming it over the destination leaves
        // one).
        const std::vector<std::string> stores = m_temp.Leftovers();
        EXPECT_EQ(stores, test::ListFolder(m_temp.Path()));
        std::vector<std::string> partials;
        for (const std::string& name : test::ListFolder(m_dir.Path())) {
            if (name == "out.jpg") continue;
            EXPECT_TRUE(IsPartialFile(name)) << name << " was left";
            partials.push_back(name);
        }
        if (round.moment == KillMoment::kSeenWriting) {
            EXPECT_EQ(round.path->named, !partials.empty())
                << "a kill while the JPEG is written leaves a named partial file, and nothing "
                   "else";
        }
        if (round.moment == KillMoment::kRandom && killed && atWork) {
            ++randomKillsHalfWay;
        }
    }
    EXPECT_GT(randomKillsHalfWay, 0) << "no random kill landed half-way";
    const DestinationWatcher::Counts seen = watcher.Stop();
    EXPECT_EQ(0u, seen.otherSeen) << "the destination was seen neither old nor whole";
    EXPECT_GT(seen.oldSeen, 0u);

    // A conversion with an anonymous file makes no partial file and removes
    // none; one more that makes a partial file of its own cleans up after
    // all of them.
    const std::vector<std::string> left = test::ListFolder(m_dir.Path());
    EXPECT_EQ(kConvertOk, ConvertImage(Small().c_str(), destination.c_str(), 0, 60, 1, 0));
    EXPECT_EQ(left, test::ListFolder(m_dir.Path()));
    EXPECT_EQ(kConvertOk, test::ConvertInChild({.faults = FaultsFor(kWritePaths[1])}, [&] {
                  return ConvertImage(Small().c_str(), destination.c_str(), 0, 60, 1, 0);
              }));
    EXPECT_EQ(20, test::ReadJpegInfo(destination).width);
    EXPECT_EQ(std::vector<std::string>{"out.jpg"}, test::ListFolder(m_dir.Path()));
    EXPECT_TRUE(test::ListFolder(m_temp.Path()).empty());
}

}  // namespace
}  // namespace tolvane
