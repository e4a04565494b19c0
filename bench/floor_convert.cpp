// Whole-process timings of the engine's programs are compared with this
// program's (bench/compare).
//
//   tolvane-floor [-v] SOURCE DEST
//
// -v prints the CPU time of decoding and of encoding (and of the encode's
// part after the last row), the bound they make (the longer over their sum)
// and what overlapping can reach, on standard error.

#include <cstdio>
#include <cstring>

#include "bench/floor.h"

int main(int argc, char** argv) {
    const bool verbose = argc == 4 && std::strcmp(argv[1], "-v") == 0;
    if (argc != 3 && !verbose) {
        std::fprintf(stderr, "usage: tolvane-floor [-v] SOURCE DEST\n");
        return 2;
    }
    tolvane::bench::FloorSplit split;
    tolvane::bench::FloorConvert(argv[argc - 2], argv[argc - 1], &split);
    if (verbose) {
        std::fprintf(stderr,
                     "decode %.1f ms, encode %.1f ms (%.1f ms after the last row), bound %.3f, "
                     "reachable %.3f\n",
                     split.decodeSeconds * 1000, split.encodeSeconds * 1000,
                     split.finishSeconds * 1000, split.Bound(), split.Reachable());
    }
    return 0;
}
