/*
 * Starts the tolvane-convert binary named by TOLVANE_CONVERT_PROGRAM with posix_spawn. Its stdout
 * and stderr go into files in a ScopedTempDir owned by the Started record, and FinishTool waits,
 * reads them back and checks stderr for sanitizer reports. StartTool and FinishTool are split so
 * runs can overlap; RunTool joins them, and RunShell runs a /bin/sh script with the program as $0.
 * RunToolOnTerminal gives stderr a pseudo-terminal instead. A pid of -1 marks a Started that must
 * not be waited on. The file also holds the sample-picture writers, size and listing helpers, and
 * the fixture's TearDown.
 */
#include "cli/tool_run.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "support/fixtures.h"

// Passed to each child, so it inherits the test's environment.
extern char** environ;

namespace tolvane::test {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The program's argv; the strings live as long as `owned`.
std::vector<char*> ArgumentVector(std::string& program, std::vector<std::string>& owned) {
    // The pointers aim into the strings' own buffers, so `program` and `owned` must stay unchanged
    // until the spawn is done.
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (std::string& arg : owned) {
        argv.push_back(arg.data());
    }
    // posix_spawn needs argv to end with a null pointer.
    argv.push_back(nullptr);
    return argv;
}

// What a run said, checked for sanitizer reports whose exit status could
// pass for one of ours.
void CheckNoSanitizerReport(const std::string& err) {
    // A sanitizer may exit with a status the tool also uses, so its report text is checked as
    // well.
    EXPECT_THAT(err, Not(HasSubstr("Sanitizer"))) << err;
    EXPECT_THAT(err, Not(HasSubstr("runtime error"))) << err;
}

// For example SIGPIPE (13) shows as 141, and SIGKILL (9) as 137.
int StatusOf(int wstatus) {
    // A signal shows as 128 + its number, never as one of the tool's statuses.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace

std::string ReadText(const std::string& path) {
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

namespace {

// Starts `program` with `argv`, its output captured in files.
Started StartProgram(const std::string& program, std::vector<char*>& argv, const std::string& cwd,
                     const std::optional<std::string>& input) {
    // The capture folder belongs to Started, so the output files survive until FinishTool reads
    // them.
    Started started;
    started.capture = std::make_unique<ScopedTempDir>();
    const std::string outPath = started.capture->File("stdout");
    const std::string errPath = started.capture->File("stderr");
    const std::string inPath = started.capture->File("stdin");
    // Without input, the child shares the test's stdin.
    if (input) {
        WriteFileBytes(inPath, std::vector<uint8_t>(input->begin(), input->end()));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!cwd.empty()) {
        // File actions run in order, so the opens above happen before the change of folder.
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    int spawned =
        posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number; a pid of -1 makes FinishTool return a default Outcome.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        started.pid = -1;
    }
    return started;
}

}  // namespace

Started StartTool(const std::vector<std::string>& args, const std::string& cwd,
                  const std::optional<std::string>& input) {
    // A mutable copy, because ArgumentVector takes non-const strings.
    std::string program = TOLVANE_CONVERT_PROGRAM;
    std::vector<std::string> owned = args;
    std::vector<char*> argv = ArgumentVector(program, owned);
    return StartProgram(program, argv, cwd, input);
}

Outcome RunShell(const std::string& script, const std::vector<std::string>& args,
                 const std::string& cwd) {
    std::string shell = "/bin/sh";
    // With sh -c, the word after the script becomes $0, so scripts call "$0" for the program and
    // use $1 and on for `args`.
    std::vector<std::string> owned = {"-c", script, TOLVANE_CONVERT_PROGRAM};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv = ArgumentVector(shell, owned);
    Started started = StartProgram(shell, argv, cwd, std::nullopt);
    return FinishTool(started);
}

bool StillRunning(const Started& started) {
    // Zeroing matters: with WNOHANG, si_pid stays 0 while the child has not exited.
    siginfo_t info = {};
    return started.pid > 0 &&
           waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

Outcome FinishTool(Started& started) {
    Outcome outcome;
    if (started.pid < 0) {
        return outcome;
    }
    int wstatus = 0;
    // Blocks until the child ends; resetting pid makes a second FinishTool return an empty
    // Outcome.
    waitpid(started.pid, &wstatus, 0);
    started.pid = -1;
    outcome.status = StatusOf(wstatus);
    outcome.out = ReadText(started.capture->File("stdout"));
    outcome.err = ReadText(started.capture->File("stderr"));
    CheckNoSanitizerReport(outcome.err);
    return outcome;
}

Outcome RunTool(const std::vector<std::string>& args, const std::string& cwd,
                const std::optional<std::string>& input) {
    Started started = StartTool(args, cwd, input);
    return FinishTool(started);
}

// Only stderr is on the terminal, so the program's progress display can be captured while stdout
// still goes to a file.
Outcome RunToolOnTerminal(const std::vector<std::string>& args) {
    Outcome outcome;
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "no terminal to run on";
        return outcome;
    }
    ScopedTempDir capture;
    const std::string outPath = capture.File("stdout");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // In the child, stderr becomes the slave side and both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, slave, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, master);
    posix_spawn_file_actions_addclose(&actions, slave);
    std::string program = TOLVANE_CONVERT_PROGRAM;
    std::vector<std::string> owned = args;
    std::vector<char*> argv = ArgumentVector(program, owned);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its slave descriptor so that, once the child exits, reads on the master end
    // with an error.
    close(slave);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        close(master);
        return outcome;
    }
    // The terminal's buffer holds what a short batch draws; read it all
    // before waiting, until the child's side is closed (EIO).
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            outcome.err.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(master);
    int wstatus = 0;
    // Waiting only after draining keeps a child blocked on a full terminal from blocking this
    // wait.
    waitpid(pid, &wstatus, 0);
    outcome.status = StatusOf(wstatus);
    outcome.out = ReadText(outPath);
    CheckNoSanitizerReport(outcome.err);
    return outcome;
}

// Counts newlines, so text after the last one is not counted.
size_t LineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Reads the whole file just to measure it.
uint64_t SizeOf(const std::string& path) {
    return ReadFileBytes(path).size();
}

void WriteSamplePng(const std::string& path, int width, int height) {
    PngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.colorType = 2;  // RGB
    // A three-channel pattern, matching the RGB colour type.
    fixture.samples = MakePattern(width, height, 3).samples;
    WritePng(path, fixture);
}

void WriteNoisePng(const std::string& path, int width, int height) {
    PngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.colorType = 2;  // RGB
    fixture.samples.resize(static_cast<size_t>(width) * height * 3);
    // A fixed seed writes the same noise on every run; bits 16 to 23 of each state become a
    // sample.
    uint32_t state = 12345;
    for (uint8_t& sample : fixture.samples) {
        state = state * 1103515245u + 12345u;
        sample = static_cast<uint8_t>(state >> 16);
    }
    WritePng(path, fixture);
}

void WriteSampleJpeg(const std::string& path, int width, int height) {
    WriteJpeg(path, MakePattern(width, height, 3));
}

bool IsJpegData(const std::string& path) {
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    // A JPEG starts with the marker bytes FF D8.
    return bytes.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

std::string Summary(size_t converted, size_t failed, size_t skipped, uint64_t before,
                    uint64_t after) {
    // Rebuilds the tool's summary line exactly, ending in a newline.
    return "files converted: " + std::to_string(converted) + ", failed: " + std::to_string(failed) +
           ", skipped: " + std::to_string(skipped) + "; bytes before: " + std::to_string(before) +
           ", after: " + std::to_string(after) + "\n";
}

std::vector<std::string> ListTree(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    std::error_code error;
    // Errors go into `error` instead of being thrown.
    for (auto it = fs::recursive_directory_iterator(root, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string relative = it->path().lexically_relative(root).string();
        // Files and symlinks are listed; a directory is listed, with a trailing slash, only when
        // empty, since a non-empty one shows through its contents.
        if (it->is_symlink() || !it->is_directory()) {
            paths.push_back(relative);
        } else if (fs::is_empty(it->path())) {
            paths.push_back(relative + "/");
        }
    }
    // Sorted, so comparisons do not depend on directory order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

void ConvertTool::TearDown() {
    // Every test ends by checking that m_temp reports no leftovers.
    EXPECT_THAT(m_temp.Leftovers(), IsEmpty());
}

}  // namespace tolvane::test
