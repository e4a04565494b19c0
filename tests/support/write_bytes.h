#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane::test {

// Writes a fixture's bytes, or throws. The fixture generators are also built
// into the fuzz seed tool, which has no GoogleTest and so none of
// test_support's file helpers.
inline void WriteFixtureBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace tolvane::test
