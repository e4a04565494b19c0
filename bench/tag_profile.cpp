// Makes the tagged reference input of bench/compare: a copy of a JPEG file
// that embeds a Display P3 profile.
//
//   tolvane-tag-profile SOURCE.jpg DEST.jpg

#include <cstdio>

#include "bench/tagged_input.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tolvane-tag-profile SOURCE.jpg DEST.jpg\n");
        return 2;
    }
    if (!tolvane::bench::WriteDisplayP3Copy(argv[1], argv[2])) {
        std::fprintf(stderr, "tolvane-tag-profile: cannot make %s from %s\n", argv[2], argv[1]);
        return 1;
    }
    return 0;
}
