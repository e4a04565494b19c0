// Whole-process timings of the engine's programs are compared with this
// program's (bench/compare).
//
//   tolvane-floor [-v] SOURCE DEST
//
// -v prints the CPU time of decoding and of encoding, and the bound they
// make (the longer over their sum), on standard error.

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
        std::fprintf(stderr, "decode %.1f ms, encode %.1f ms, bound %.3f\n",
                     split.decodeSeconds * 1000, split.encodeSeconds * 1000, split.Bound());
    }
    return 0;
}
