/*
 * Runs the Photo CD reader on fuzz input: the first byte picks the requested resolution and a
 * padding length, and the remaining bytes go with that length to FuzzReader, whose callback calls
 * Open.
 */
#include <cstddef>
#include <cstdint>

#include "engine/codecs/photocd_reader.h"
#include "fuzz/photocd_input.h"
#include "fuzz/read_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tolvane::PhotoCdReader;
    if (size < 1) {
        return 0;
    }
    const tolvane::fuzz::PackInput pack = tolvane::fuzz::MakePackInput(data[0]);
    tolvane::fuzz::FuzzReader<PhotoCdReader>(
        data + 1, size - 1,
        [&pack](PhotoCdReader& reader, const char* path, tolvane::ImageBuffer* image) {
            return reader.Open(path, image, pack.resolution, tolvane::fuzz::CheckProgress);
        },
        pack.padTo);
    return 0;
}
