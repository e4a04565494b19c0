// What the engine's file work costs where a batch has crowded a folder: the
// leftovers of killed conversions are looked for in the temporary folder at
// every pixel store and in the output folder at every new file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/mapped_temp_file.h"
#include "engine/platform/file_replacement.h"

namespace {

// A new folder holding `files` empty files of ordinary names, removed at the
// end of the scope.
class CrowdedFolder {
  public:
    explicit CrowdedFolder(int64_t files) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolvane-bench-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
        m_path = buffer.data();
        for (int64_t i = 0; i < files; ++i) {
            std::FILE* f =
                std::fopen((m_path + "/IMG_" + std::to_string(i) + ".jpg").c_str(), "wb");
            if (!f) throw std::runtime_error("cannot fill " + m_path);
            std::fclose(f);
        }
    }
    ~CrowdedFolder() { std::filesystem::remove_all(m_path); }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

// A pixel store of a 1 MB picture, made and deleted, with eight stores of
// conversions running alongside in the same temporary folder.
void BM_AllocateInCrowdedTempFolder(benchmark::State& state) {
    CrowdedFolder folder(state.range(0));
    const std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", folder.Path().c_str(), 1);
    std::vector<tolvane::MappedTempFile> running(8);
    for (auto& store : running) store.Allocate(4096, tolvane::kTempPrefix);
    for (auto _ : state) {
        tolvane::MappedTempFile store;
        if (!store.Allocate(1 << 20, tolvane::kTempPrefix)) {
            state.SkipWithError("Allocate failed");
            break;
        }
        store.Release(true);
    }
    for (auto& store : running) store.Release(true);
    if (saved.empty()) {
        unsetenv("TMPDIR");
    } else {
        setenv("TMPDIR", saved.c_str(), 1);
    }
}

// A 256 KB JPEG written as a new file into a folder that a batch has filled.
void BM_WriteNewFileInCrowdedFolder(benchmark::State& state) {
    CrowdedFolder folder(state.range(0));
    const std::string out = folder.Path() + "/out.jpg";
    const std::vector<uint8_t> bytes(256 << 10, 0x5A);
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(out.c_str());
        state.ResumeTiming();
        tolvane::platform::ReplacementFile file;
        if (!file.Open(out) || !file.Write(bytes.data(), bytes.size()) || !file.Commit()) {
            state.SkipWithError("writing failed");
            break;
        }
    }
}

BENCHMARK(BM_AllocateInCrowdedTempFolder)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteNewFileInCrowdedFolder)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
