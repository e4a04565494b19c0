#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/codecs/photocd_reader.h"

namespace tolvane::fuzz {

// How the Photo CD target makes a pack of its input. The first byte picks
// the resolution asked for (an invalid one included) and the pack's length:
// padded with zeros to exactly the end of that image's data, one byte short
// of it (a pack cut inside its image data, which Open must refuse), or left
// as it is. The rest, from the second byte, is the pack: its header blocks,
// the signature among them; the images start at 8 KiB.
struct PackInput {
    int32_t resolution;
    std::size_t padTo;
};

inline PackInput MakePackInput(uint8_t first) {
    const int32_t resolution = first % 4;
    // Resolution 3 is refused whatever the length; any length will do.
    const auto whole =
        static_cast<std::size_t>(PhotoCdReader::PackSizeFor(resolution != 3 ? resolution : 2));
    switch ((first / 4) % 3) {
        case 0:
            return {resolution, whole};
        case 1:
            return {resolution, whole - 1};
        default:
            return {resolution, 0};
    }
}

}  // namespace tolvane::fuzz
