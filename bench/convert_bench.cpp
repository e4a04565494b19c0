// ConvertImage against the floor (bench/floor.h: the libraries alone, the
// whole picture decoded into plain memory and then encoded with the same
// settings, on one thread), for each reference input of bench/make-inputs,
// and for ten of them converted one after the other as the window and a
// batch of one job do. Floor and engine run alternately, so both see the
// same machine; the ratios at the end are ours / floor from this one run.
// The baseline JPEG is measured once more as a phone would write it, tagged
// with a Display P3 profile, whose colours the engine transforms: the cost
// of that is the tagged / untagged ratio at the end.
//
//   build/bin/tolvane-bench [--inputs DIR] [Google Benchmark's flags]
//
// Photos for sharing are measured against the same photo converted
// plainly: held to a long edge of 2048 pixels, and that with the metadata
// kept and a budget of 1 MiB; the ratios at the end are sharing / plain.
//
// Benchmarks whose inputs are missing skip themselves.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/floor.h"
#include "bench/tagged_input.h"
#include "engine/convert.h"

namespace {

constexpr int kQuality = 60;

struct Input {
    const char* label;
    const char* file;
    // Made at start from `file`: the same photo with a Display P3 profile.
    bool tagged = false;
};
constexpr Input kInputs[] = {
    {"baseline_jpeg", "baseline.jpg"},
    {"progressive_jpeg", "progressive.jpg"},
    {"png", "photo.png"},
    {"bmp", "photo.bmp"},
    {"lzw_tiff", "photo.tif"},
};
constexpr Input kTaggedInput = {"tagged_baseline_jpeg", "baseline.jpg", true};
// The window-like run: the five inputs twice over, ten files in all.
constexpr int kRunLength = 10;

std::string g_inputs = std::string(TOLVANE_SOURCE_DIR) + "/bench/inputs";
std::string g_out;
std::string g_tagged;

std::string InputPath(const Input& input) {
    return input.tagged ? g_tagged : g_inputs + "/" + input.file;
}

bool Present(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

using Converter = void (*)(const std::string& source);

void Floor(const std::string& source) {
    tolvane::bench::FloorConvert(source.c_str(), g_out.c_str());
}

void Ours(const std::string& source) {
    if (ConvertImage(source.c_str(), g_out.c_str(), 0, kQuality, 1, 0) != kConvertOk) {
        std::fprintf(stderr, "ConvertImage failed on %s\n", source.c_str());
        std::exit(1);
    }
}

void OursOnOneThread(const std::string& source) {
    ConvertOptions options{};
    options.oneThread = 1;
    if (ConvertImageWith(source.c_str(), g_out.c_str(), 0, kQuality, 1, 0, &options) !=
        kConvertOk) {
        std::fprintf(stderr, "ConvertImageWith failed on %s\n", source.c_str());
        std::exit(1);
    }
}

// As `tolvane-convert --long-edge 2048`.
void OursLongEdge(const std::string& source) {
    ConvertOptions options{};
    options.longEdge = 2048;
    if (ConvertImageWith(source.c_str(), g_out.c_str(), 0, kQuality, 1, 0, &options) !=
        kConvertOk) {
        std::fprintf(stderr, "ConvertImageWith failed on %s\n", source.c_str());
        std::exit(1);
    }
}

// As `tolvane-convert -q 95 --long-edge 2048 --keep-metadata --max-bytes 1M`:
// the quality asked for does not fit, so the search encodes several times.
void OursSharing(const std::string& source) {
    ConvertOptions options{};
    options.longEdge = 2048;
    options.keepMetadata = 1;
    options.maxBytes = 1 << 20;
    if (ConvertImageWith(source.c_str(), g_out.c_str(), 0, 95, 1, 0, &options) != kConvertOk) {
        std::fprintf(stderr, "ConvertImageWith failed on %s\n", source.c_str());
        std::exit(1);
    }
}

// Each conversion writes a new file, as a batch into a fresh folder does.
void RemoveOutput() {
    std::remove(g_out.c_str());
}

void ConvertOne(benchmark::State& state, Converter convert, Input input) {
    const std::string source = InputPath(input);
    if (!Present(source)) {
        state.SkipWithError("missing input: run bench/make-inputs");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        RemoveOutput();
        state.ResumeTiming();
        convert(source);
    }
}

void ConvertRun(benchmark::State& state, Converter convert) {
    std::vector<std::string> sources;
    for (int i = 0; i < kRunLength; ++i) {
        sources.push_back(InputPath(kInputs[i % std::size(kInputs)]));
        if (!Present(sources.back())) {
            state.SkipWithError("missing input: run bench/make-inputs");
            return;
        }
    }
    for (auto _ : state) {
        for (const std::string& source : sources) {
            state.PauseTiming();
            RemoveOutput();
            state.ResumeTiming();
            convert(source);
        }
    }
}

void Register() {
    struct Side {
        const char* name;
        Converter convert;
    };
    const Side sides[] = {{"floor", Floor}, {"ours", Ours}, {"ours_one_thread", OursOnOneThread}};
    std::vector<Input> inputs(std::begin(kInputs), std::end(kInputs));
    inputs.push_back(kTaggedInput);
    for (const Input& input : inputs) {
        for (const Side& side : sides) {
            benchmark::RegisterBenchmark((std::string(side.name) + "/" + input.label).c_str(),
                                         ConvertOne, side.convert, input)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(2);
        }
    }
    for (const Side& side : sides) {
        benchmark::RegisterBenchmark((std::string(side.name) + "/ten_files").c_str(), ConvertRun,
                                     side.convert)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(4);
    }
    const Side sharing[] = {{"long_edge_2048", OursLongEdge}, {"sharing_1m", OursSharing}};
    for (const Input& input : {kInputs[0], kInputs[1], kInputs[2]}) {
        for (const Side& side : sharing) {
            benchmark::RegisterBenchmark((std::string(side.name) + "/" + input.label).c_str(),
                                         ConvertOne, side.convert, input)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(2);
        }
    }
}

// Prints each run as usual and keeps its time, for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (!run.error_occurred) {
                m_seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }

    void PrintRatios() const {
        std::printf("\nratios to the floor (this run):\n");
        for (const auto& [name, seconds] : m_seconds) {
            const size_t slash = name.find('/');
            const std::string side = name.substr(0, slash);
            const std::string what = name.substr(slash + 1);
            const auto floor = m_seconds.find("floor/" + what);
            if (side != "floor" && floor != m_seconds.end()) {
                std::printf("  %-16s %-20s %.2f\n", side.c_str(), what.c_str(),
                            seconds / floor->second);
            }
        }
        std::printf("\nsharing / plain conversion (this run):\n");
        for (const auto& [name, seconds] : m_seconds) {
            const size_t slash = name.find('/');
            const std::string side = name.substr(0, slash);
            const auto plain = m_seconds.find("ours" + name.substr(slash));
            if ((side == "long_edge_2048" || side == "sharing_1m") && plain != m_seconds.end()) {
                std::printf("  %-16s %-20s %.2f\n", side.c_str(), name.substr(slash + 1).c_str(),
                            seconds / plain->second);
            }
        }
        std::printf("\ntagged / untagged baseline JPEG (this run):\n");
        const std::string untagged = "/baseline_jpeg";
        for (const auto& [name, seconds] : m_seconds) {
            const size_t at = name.find(untagged);
            if (name.rfind("floor/", 0) == 0 || at == std::string::npos) {
                continue;
            }
            std::string taggedName = name;
            taggedName.replace(at + 1, untagged.size() - 1, kTaggedInput.label);
            const auto tagged = m_seconds.find(taggedName);
            if (tagged != m_seconds.end()) {
                std::printf("  %-16s %.3f\n", name.substr(0, at).c_str(), tagged->second / seconds);
            }
        }
    }

  private:
    std::map<std::string, double> m_seconds;
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--inputs") == 0) {
            g_inputs = argv[i + 1];
            for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    }
    // As the programs do: the libraries' own logs stay quiet.
    ConvertSetUpLibraries();
    char folder[] = "/tmp/tolvane-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_out = std::string(folder) + "/out.jpg";
    g_tagged = std::string(folder) + "/tagged.jpg";
    const std::string baseline = g_inputs + "/" + kTaggedInput.file;
    if (Present(baseline) &&
        !tolvane::bench::WriteDisplayP3Copy(baseline.c_str(), g_tagged.c_str())) {
        std::fprintf(stderr, "cannot make the tagged copy of %s\n", baseline.c_str());
        return 1;
    }
    Register();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    RemoveOutput();
    std::remove(g_tagged.c_str());
    rmdir(folder);
    return 0;
}
