#include "engine/exif_orientation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/fixtures.h"

namespace tolvane {
namespace {

using Bytes = std::vector<uint8_t>;

// "Exif\0\0", a little-endian TIFF header and an IFD with the given entries
// (tag, type, count, value), without the next-IFD offset.
struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
};
Bytes ExifBlock(const std::vector<Entry>& entries) {
    Bytes b = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    put16(static_cast<uint16_t>(entries.size()));
    for (const Entry& e : entries) {
        put16(e.tag);
        put16(e.type);
        put16(e.count & 0xFFFF);
        put16(e.count >> 16);
        put16(e.value & 0xFFFF);
        put16(e.value >> 16);
    }
    return b;
}

constexpr uint16_t kOrientation = 0x0112;
constexpr uint16_t kShort = 3;
constexpr uint16_t kAscii = 2;

TEST(ExifOrientationTest, ReadsEveryTagInBothByteOrders) {
    for (bool bigEndian : {false, true}) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            const Bytes block = test::ExifOrientationBlock(orientation, bigEndian);
            EXPECT_EQ(orientation, ExifOrientation(block.data(), block.size()))
                << (bigEndian ? "big" : "little") << "-endian " << orientation;
        }
    }
}

// The parser reads exactly as far as the tag it looks for; anything it
// would have to read past the block, or that is not a well-formed tag,
// means upright.
TEST(ExifOrientationTest, FindsTheTagOnlyWithinTheBlock) {
    const Bytes second = ExifBlock({{0x010F, kAscii, 4, 0}, {kOrientation, kShort, 1, 6}});
    const Bytes alone = ExifBlock({{kOrientation, kShort, 1, 8}});
    struct Case {
        const char* name;
        Bytes block;
        size_t cut;  // bytes taken off the end
        int expected;
    } cases[] = {
        {"after another entry", second, 0, 6},
        {"entry ending with the block", alone, 0, 8},
        {"entry cut by one byte", alone, 1, 1},
        {"no entries", ExifBlock({}), 0, 1},
        {"two values", ExifBlock({{kOrientation, kShort, 2, 6}}), 0, 1},
        {"a value of 0", ExifBlock({{kOrientation, kShort, 1, 0}}), 0, 1},
        {"a value of 9", ExifBlock({{kOrientation, kShort, 1, 9}}), 0, 1},
        {"only the header", Bytes{'E', 'x', 'i', 'f', 0, 0}, 0, 1},
        {"not EXIF", Bytes(32, 0), 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, ExifOrientation(c.block.data(), c.block.size() - c.cut)) << c.name;
    }
    EXPECT_EQ(1, ExifOrientation(nullptr, 0));
}

}  // namespace
}  // namespace tolvane
