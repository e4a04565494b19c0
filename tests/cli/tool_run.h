#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tolvane::test {

// How a run of tolvane-convert ended, and what it said.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A run of the program that has been started and not yet waited for.
struct Started {
    pid_t pid = -1;
    std::unique_ptr<ScopedTempDir> capture;  // where its output goes
    int terminal = -1;                       // the terminal's master side, when stderr is one
};

// Starts the program with `args` in `cwd` (the test's own when empty), with
// `input` on its standard input when given. Output goes to files, so there
// is no pipe to drain while waiting.
Started StartTool(const std::vector<std::string>& args, const std::string& cwd = "",
                  const std::optional<std::string>& input = std::nullopt);

// True while a started run has not ended; it is not waited for.
bool StillRunning(const Started& started);

// Waits for a started run and collects what it said.
Outcome FinishTool(Started& started);

Outcome RunTool(const std::vector<std::string>& args, const std::string& cwd = "",
                const std::optional<std::string>& input = std::nullopt);

// Runs `script` with /bin/sh in `cwd`, the program's path as $0 and `args`
// as $1, $2 ...: for runs that pipes and redirections make up. Output is
// captured as RunTool's is.
Outcome RunShell(const std::string& script, const std::vector<std::string>& args,
                 const std::string& cwd = "");

// A run with stderr on a terminal, as a person at a shell has it; `err` is
// what the terminal received.
Outcome RunToolOnTerminal(const std::vector<std::string>& args);

std::string ReadText(const std::string& path);
size_t LineCount(const std::string& text);
uint64_t SizeOf(const std::string& path);

void WriteSamplePng(const std::string& path, int width, int height);
// A PNG of noise, whose JPEG at quality 100 is about as large as its pixels:
// far more than a pipe holds.
void WriteNoisePng(const std::string& path, int width, int height);
void WriteSampleJpeg(const std::string& path, int width, int height);
bool IsJpegData(const std::string& path);

// The batch's closing line.
std::string Summary(size_t converted, size_t failed, size_t skipped, uint64_t before,
                    uint64_t after);

// Every file, link and empty folder below `root`, as paths relative to it
// ("sub/a.png", "empty/"), sorted; links are not followed. Hidden files
// count, so a leftover temporary file shows.
std::vector<std::string> ListTree(const std::string& root);

class ConvertTool : public ::testing::Test {
  protected:
    void TearDown() override;

    // The engine's pixel stores go here; declared first so it is in force
    // before any file is made.
    PrivateTempFolder m_temp;
    ScopedTempDir m_dir;
};

}  // namespace tolvane::test
