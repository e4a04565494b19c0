// Whole-process timings of the engine's programs are compared with this
// program's (bench/compare).
//
//   tolvane-floor SOURCE DEST

#include <cstdio>

#include "bench/floor.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tolvane-floor SOURCE DEST\n");
        return 2;
    }
    tolvane::bench::FloorConvert(argv[1], argv[2]);
    return 0;
}
