#pragma once

#include <cstdint>
#include <string>

#include "engine/image_buffer.h"
#include "engine/outcome.h"

namespace tolvane::test {

// Reads `path` with a reader of type Reader as the chain does: Open, then
// Decode when Open accepted. Gives Open's refusal or Decode's result and,
// when asked, what the reader said.
template <typename Reader>
int32_t ReadWith(const std::string& path, ImageBuffer& image, Outcome* outcome = nullptr) {
    Reader reader;
    int32_t result = reader.Open(path.c_str(), &image, nullptr);
    if (result == 1) {
        result = reader.Decode();
    }
    if (outcome != nullptr) {
        *outcome = reader.GetOutcome();
    }
    return result;
}

}  // namespace tolvane::test
