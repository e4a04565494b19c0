/*
 * Feeds each fuzz input to the HEIF reader through the shared plain-reader harness.
 */
#include <cstddef>
#include <cstdint>

#include "engine/codecs/heif_reader.h"
#include "fuzz/read_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tolvane::fuzz::FuzzPlainReader<tolvane::HeifReader>(data, size);
}
