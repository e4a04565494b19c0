/*
 * Process-level helpers for tests: temporary folders, a TMPDIR pointed at a watched private
 * folder, seccomp filters that make chosen system calls fail or kill the process, a conversion in
 * a forked child, filesystem entries of chosen kinds, file reading and writing, the shared corpus
 * manifest, and a heap watch under AddressSanitizer. PrivateTempFolder owns a ScopedTempDir and an
 * inotify watch. StoresMade drains that watch, so ExpectNothingLargeMade calls it once before the
 * read to discard old events and once after. ConvertInChild sets the file size limit, then drops
 * root, then installs the filter inside the child, and reports back through the exit status.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/convert.h"

// What LeakSanitizer is to let be in every test program. x265 keeps a few
// of its allocations past its encoder's end, in every program that writes
// HEIC fixtures with it. libheif 1.15 decodes an AVIF's alpha plane with
// dav1d whatever decoder it is asked for, and its dav1d glue keeps the data
// it handed dav1d when dav1d refuses it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:x265_malloc\nleak:libdav1d.so\n";
}

// Without the table of suppressions used that LeakSanitizer prints at exit.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

namespace tolvane::test {

// mkdtemp fills in the XXXXXX in place, so the pattern needs a writable, NUL-terminated buffer.
// The base is TOLVANE_TEST_TMP when set and not empty, else /tmp.
ScopedTempDir::ScopedTempDir() {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolvane-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = buffer.data();
}

// Errors go into `ignored` instead of being thrown, so an entry that cannot be removed is left
// behind.
ScopedTempDir::~ScopedTempDir() {
    std::error_code ignored;
    // Tests take write permission away from folders; give it back first.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Each folder gets owner permissions as the iterator reaches it, so the next increment can
        // descend into it. Links are skipped, so folders outside the tree keep their permissions.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(m_path, ignored);
}

// The old TMPDIR is saved for the destructor. The watch is non-blocking, so StoresMade's read ends
// instead of waiting once the queue is empty. IN_CREATE reports entries made directly in the
// folder.
PrivateTempFolder::PrivateTempFolder() {
    if (const char* saved = std::getenv("TMPDIR")) {
        m_saved = saved;
        m_hadSaved = true;
    }
    setenv("TMPDIR", m_dir.Path().c_str(), 1);
    m_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watch < 0 || inotify_add_watch(m_watch, m_dir.Path().c_str(), IN_CREATE) < 0) {
        throw std::runtime_error("cannot watch the temporary folder");
    }
}

// One read can return several events of varying length; each takes a header plus its name's
// length. The count covers what was made since the previous call.
int PrivateTempFolder::StoresMade() {
    int made = 0;
    alignas(inotify_event) char events[4096];
    ssize_t got;
    while ((got = read(m_watch, events, sizeof events)) > 0) {
        for (char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            made += (event->mask & IN_CREATE) != 0 ? 1 : 0;
            at += sizeof(inotify_event) + event->len;
        }
    }
    return made;
}

// TMPDIR is unset when it was unset before, not set to an empty string.
PrivateTempFolder::~PrivateTempFolder() {
    close(m_watch);
    if (m_hadSaved) {
        setenv("TMPDIR", m_saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

// Names that start with KORVIMAP and end with .tmp, from the sorted listing.
std::vector<std::string> PrivateTempFolder::Leftovers() const {
    std::vector<std::string> found;
    for (const std::string& name : ListFolder(Path())) {
        if (name.rfind("KORVIMAP", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0) {
            found.push_back(name);
        }
    }
    return found;
}

namespace {

// A filter is a run of rules, each starting by loading the call's number, so
// that a rule that does not apply falls through to the next.
class FilterBuilder {
  public:
    // On a match, the jump falls through to the return of `action`; otherwise it skips that one
    // return.
    void FailCall(long call, uint32_t action) {
        LoadCallNumber();
        Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
        Add(BPF_STMT(BPF_RET | BPF_K, action));
    }
    // `action` when the flags argument has (or, with `whenSet` false, lacks)
    // any bit of `bits`.
    void FailFlags(long call, int flagsArgument, uint32_t bits, bool whenSet, uint32_t action) {
        // When the call number differs, the jump skips the three instructions after it, to the
        // next rule.
        LoadCallNumber();
        Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 3));
        // The low half of the argument, on a little-endian machine.
        Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                     static_cast<uint32_t>(offsetof(seccomp_data, args) +
                                           sizeof(uint64_t) * static_cast<size_t>(flagsArgument))));
        // JSET takes its true branch when any bit of `bits` is set. whenSet routes that branch to
        // the return, and the inverse routes the false branch there.
        const uint8_t toAction = whenSet ? 0 : 1;
        const uint8_t past = whenSet ? 1 : 0;
        Add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, toAction, past));
        Add(BPF_STMT(BPF_RET | BPF_K, action));
    }
    // The final allow applies to calls no rule matched; rules are checked in the order they were
    // added. An unprivileged process can install a filter only after PR_SET_NO_NEW_PRIVS.
    bool Install() {
        Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        sock_fprog program{static_cast<unsigned short>(m_program.size()), m_program.data()};
        return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    }

  private:
    void LoadCallNumber() { Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))); }
    void Add(sock_filter instruction) { m_program.push_back(instruction); }
    std::vector<sock_filter> m_program;
};

}  // namespace

// The anonymous-file rules come first, so an O_TMPFILE open gets EOPNOTSUPP even when
// close-on-exec is also being enforced.
bool InstallSyscallFaults(const SyscallFaults& faults) {
    FilterBuilder filter;
    if (faults.refuseAnonymousFiles) {
        // O_TMPFILE is this bit together with O_DIRECTORY; the bit alone
        // tells it from an ordinary open of a folder.
        constexpr uint32_t kAnonymous = 020000000;
        filter.FailFlags(SYS_openat, 2, kAnonymous, true, SECCOMP_RET_ERRNO | EOPNOTSUPP);
#ifdef SYS_open
        filter.FailFlags(SYS_open, 1, kAnonymous, true, SECCOMP_RET_ERRNO | EOPNOTSUPP);
#endif
    }
    if (faults.killOpensWithoutCloseOnExec) {
        // Any open without O_CLOEXEC ends the process. creat takes no flags and so always does.
        filter.FailFlags(SYS_openat, 2, O_CLOEXEC, false, SECCOMP_RET_KILL_PROCESS);
#ifdef SYS_open
        filter.FailFlags(SYS_open, 1, O_CLOEXEC, false, SECCOMP_RET_KILL_PROCESS);
#endif
#ifdef SYS_creat
        filter.FailCall(SYS_creat, SECCOMP_RET_KILL_PROCESS);
#endif
        // Its flags sit in a structure the filter cannot read.
        filter.FailCall(SYS_openat2, SECCOMP_RET_KILL_PROCESS);
    }
    // Only the low 16 bits of the errno fit in the seccomp return value.
    if (faults.failingCall >= 0) {
        filter.FailCall(
            faults.failingCall,
            SECCOMP_RET_ERRNO | (static_cast<uint32_t>(faults.failingErrno) & SECCOMP_RET_DATA));
    }
    if (faults.killingCall >= 0) {
        filter.FailCall(faults.killingCall, SECCOMP_RET_KILL_PROCESS);
    }
    return filter.Install();
}

// A result of 1 exits 0 and comes back as 1; a failure of -7 exits 7 and comes back as -7.
// INT32_MIN, along with a test failure, means the child did not run its conversion or was killed.
int32_t ConvertInChild(const ChildSetup& setup, const std::function<int32_t()>& conversion) {
    // Exit statuses of the child: 0 for success, the result's magnitude for a
    // failure, and this for a child that could not be set up.
    constexpr int kSetupFailed = 100;
    // Folders are opened to everyone while the child runs as nobody, then set back to 0700 once it
    // has been waited for.
    const bool dropRoot = setup.unprivileged && geteuid() == 0;
    if (dropRoot) {
        for (const std::string& folder : setup.sharedFolders) {
            chmod(folder.c_str(), 0777);
        }
    }
    const pid_t child = fork();
    if (child == 0) {
        if (setup.fileSizeLimit > 0) {
            const rlimit limit{setup.fileSizeLimit, setup.fileSizeLimit};
            // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
            // child.
            if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(kSetupFailed);
            }
        }
        if (dropRoot) {
            constexpr uid_t kNobody = 65534;
            // Groups are dropped before the user, because after setuid the process may no longer
            // change them.
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                _exit(kSetupFailed);
            }
        }
        // A filter is installed only when some field differs from a default SyscallFaults.
        const SyscallFaults none;
        const bool anyFault = setup.faults.killOpensWithoutCloseOnExec ||
                              setup.faults.refuseAnonymousFiles ||
                              setup.faults.failingCall != none.failingCall ||
                              setup.faults.killingCall != none.killingCall;
        if (anyFault && !InstallSyscallFaults(setup.faults)) {
            _exit(kSetupFailed);
        }
        const int32_t result = conversion();
        // _exit ends the child without running the exit handlers it copied from the parent.
        _exit(result == 1 ? 0 : -result);
    }
    int status = 0;
    // fork gives -1 on failure, which counts as not waited.
    const bool waited = child > 0 && waitpid(child, &status, 0) == child;
    if (dropRoot) {
        for (const std::string& folder : setup.sharedFolders) {
            chmod(folder.c_str(), 0700);
        }
    }
    if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) == kSetupFailed) {
        ADD_FAILURE() << "the child did not run its conversion to the end";
        return INT32_MIN;
    }
    return WEXITSTATUS(status) == 0 ? 1 : -WEXITSTATUS(status);
}

// Returns false when the entry could not be made. `locks` receives the descriptors that keep locks
// held, and closing them is left to the caller. The foreign file needs the privilege to chown to
// 65534.
bool MakeEntry(const std::string& path, EntryKind kind, const std::string& linkTarget,
               std::vector<int>& locks) {
    switch (kind) {
        case EntryKind::kFile:
            WriteFileBytes(path, {1});
            return true;
        case EntryKind::kLockedFile: {
            // Held through an open of its own, as another process holds its
            // file.
            WriteFileBytes(path, {1});
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) {
                return false;
            }
            locks.push_back(fd);
            return true;
        }
        case EntryKind::kForeignFile:
            WriteFileBytes(path, {1});
            return chown(path.c_str(), 65534, 65534) == 0;
        case EntryKind::kLink:
            return symlink(linkTarget.c_str(), path.c_str()) == 0;
        case EntryKind::kFolder:
            return mkdir(path.c_str(), 0700) == 0;
        case EntryKind::kPipe:
            return mkfifo(path.c_str(), 0600) == 0;
    }
    return false;
}

// All other options stay zero.
int32_t ConvertOnOneThread(const char* source, const char* destination, int32_t grayscale,
                           int32_t quality, int32_t optimize, int32_t smoothing) {
    ConvertOptions options{};
    options.oneThread = 1;
    return ConvertImageWith(source, destination, grayscale, quality, optimize, smoothing, &options);
}

// Sorted names without . and ..; empty when the folder cannot be opened.
std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Empty when the file cannot be opened.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// lstat, so a dangling link counts as existing.
bool PathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Empty when the manifest is absent, which callers take as no corpus.
std::string CorpusRoot() {
    std::string root = std::string(TOLVANE_SOURCE_DIR) + "/../shared/corpus";
    struct stat st;
    if (stat((root + "/MANIFEST.tsv").c_str(), &st) != 0) {
        return "";
    }
    return root;
}

std::string CorpusPath(const std::string& relative) {
    std::string root = CorpusRoot();
    return root.empty() ? "" : root + "/" + relative;
}

// Fields are tab-separated: 0 path, 2 format, 3 width, 4 height, 5 depth and colour, 6 notes;
// field 1 is not read. The prefix is matched against the start of the line, that is, the path.
std::vector<CorpusEntry> CorpusManifest(const std::string& prefix) {
    std::vector<CorpusEntry> entries;
    std::string root = CorpusRoot();
    if (root.empty()) {
        return entries;
    }
    std::ifstream in(root + "/MANIFEST.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind(prefix, 0) != 0) {
            continue;
        }
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) {
            fields.push_back(field);
        }
        // A line whose notes are empty ends in a tab, which getline drops.
        fields.resize(std::max<size_t>(fields.size(), 7));
        if (fields[0].empty()) {
            continue;
        }
        CorpusEntry entry;
        entry.path = fields[0];
        entry.format = fields[2];
        entry.width = std::atoi(fields[3].c_str());
        entry.height = std::atoi(fields[4].c_str());
        entry.depthColour = fields[5];
        entry.notes = fields[6];
        entries.push_back(entry);
    }
    return entries;
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
std::atomic<bool> g_watchingHeap{false};
std::atomic<std::size_t> g_largestAllocation{0};

// compare_exchange_weak reloads `seen` on failure, so the loop ends once the stored largest is at
// least `size`.
void NoteAllocation(const volatile void*, std::size_t size) {
    if (!g_watchingHeap.load(std::memory_order_relaxed)) {
        return;
    }
    std::size_t seen = g_largestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
    }
}

void NoteFree(const volatile void*) {}
}  // namespace

// Hooks are installed once per process; when that fails, the run still happens and the result is
// nullopt. The largest size is reset for each call.
std::optional<std::size_t> LargestAllocationDuring(const std::function<void()>& run) {
    // The sanitizer keeps hooks for the life of the process; one is enough.
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(NoteAllocation, NoteFree) != 0;
    g_largestAllocation = 0;
    g_watchingHeap = installed;
    run();
    g_watchingHeap = false;
    if (!installed) {
        return std::nullopt;
    }
    return g_largestAllocation.load();
}
#else
// Without AddressSanitizer no allocation is measured.
std::optional<std::size_t> LargestAllocationDuring(const std::function<void()>& run) {
    run();
    return std::nullopt;
}
#endif

// The first StoresMade discards creations from before the read. The heap check runs only when a
// size was measured.
void ExpectNothingLargeMade(PrivateTempFolder& temp, const std::function<void()>& read) {
    temp.StoresMade();
    const std::optional<std::size_t> largest = LargestAllocationDuring(read);
    EXPECT_EQ(temp.StoresMade(), 0) << "a pixel store was made";
    if (largest) {
        EXPECT_LT(*largest, kLargeAllocation) << "a heap block of " << *largest << " bytes";
    }
}

}  // namespace tolvane::test
