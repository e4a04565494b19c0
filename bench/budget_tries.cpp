// How many encodes --max-bytes costs per file. For each photo (the
// reference inputs of bench/make-inputs, and any given on the command line)
// the JPEG is made at every quality from 1 to 100, whole and held to a long
// edge of 2048; then the engine's search runs over those sizes for budgets
// from a tenth of the file at the quality asked for to all of it, for
// qualities 60, 80 and 92, as a conversion runs it. The encodes it needs are
// those a conversion makes: the first at the quality asked for, then each
// quality the search names.
//
//   build/bin/tolvane-budget-tries [--inputs DIR] [PHOTO...]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/convert.h"
#include "engine/quality_search.h"

namespace {

using Sizes = std::array<uint64_t, 101>;

bool SizesOf(const std::string& source, const std::string& out, int32_t longEdge, Sizes& sizes) {
    for (int32_t quality = 1; quality <= 100; ++quality) {
        ConvertOptions options{};
        options.longEdge = longEdge;
        if (ConvertImageWith(source.c_str(), out.c_str(), 0, quality, 1, 0, &options) !=
            kConvertOk) {
            return false;
        }
        sizes[static_cast<size_t>(quality)] = options.outputBytes;
    }
    return true;
}

struct Count {
    int searches = 0;
    int encodes = 0;
    int most = 0;
    std::map<int, int> spread;  // encodes: searches
};

void Search(const Sizes& sizes, Count& count) {
    for (const int32_t asked : {60, 80, 92}) {
        const double top = static_cast<double>(sizes[static_cast<size_t>(asked)]);
        for (double share = 0.1; share <= 1.0001; share += 0.05) {
            tolvane::QualitySearch search(asked, static_cast<uint64_t>(top * share));
            for (int32_t q = search.Next(); q > 0; q = search.Next()) {
                search.Record(q, sizes[static_cast<size_t>(q)]);
            }
            ++count.searches;
            count.encodes += search.Tries();
            count.most = std::max(count.most, search.Tries());
            ++count.spread[search.Tries()];
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string inputs = std::string(TOLVANE_SOURCE_DIR) + "/bench/inputs";
    std::vector<std::string> photos;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--inputs") == 0 && i + 1 < argc) {
            inputs = argv[++i];
        } else {
            photos.push_back(argv[i]);
        }
    }
    for (const char* name : {"baseline.jpg", "progressive.jpg", "photo.png"}) {
        const std::string path = inputs + "/" + name;
        if (access(path.c_str(), R_OK) == 0) {
            photos.push_back(path);
        }
    }
    if (photos.empty()) {
        std::fprintf(stderr, "no photos: run bench/make-inputs, or name some\n");
        return 1;
    }
    ConvertSetUpLibraries();
    char folder[] = "/tmp/tolvane-tries-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string out = std::string(folder) + "/out.jpg";
    std::printf("| photo | long edge | searches | encodes per file, mean | most | spread |\n");
    std::printf("|---|---|---|---|---|---|\n");
    Count all;
    for (const std::string& photo : photos) {
        for (const int32_t longEdge : {0, 2048}) {
            Sizes sizes{};
            if (!SizesOf(photo, out, longEdge, sizes)) {
                std::fprintf(stderr, "cannot convert %s\n", photo.c_str());
                continue;
            }
            Count count;
            Search(sizes, count);
            Search(sizes, all);
            std::string spread;
            for (const auto& [encodes, searches] : count.spread) {
                spread += std::to_string(encodes) + ":" + std::to_string(searches) + " ";
            }
            std::printf("| %s | %s | %d | %.2f | %d | %s|\n", photo.c_str(),
                        longEdge == 0 ? "whole" : "2048", count.searches,
                        static_cast<double>(count.encodes) / count.searches, count.most,
                        spread.c_str());
        }
    }
    std::printf("all: %d searches, %.2f encodes per file on average, %d at most\n", all.searches,
                static_cast<double>(all.encodes) / std::max(1, all.searches), all.most);
    std::remove(out.c_str());
    rmdir(folder);
    return 0;
}
