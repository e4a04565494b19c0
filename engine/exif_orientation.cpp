/*
 * Reads the orientation value from an EXIF APP1 payload by walking its TIFF header and first IFD,
 * bounds-checking each offset before it is read; anything malformed or absent yields 1, the
 * upright value.
 */
#include "engine/exif_orientation.h"

#include <cstring>

#include "engine/byte_order.h"

namespace tolvane {
namespace {

constexpr uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
// Byte order mark, 42 and the offset of the first IFD.
constexpr size_t kTiffHeaderSize = 8;
constexpr size_t kEntryCountSize = 2;
// Tag, type, count and the value (or its offset).
constexpr size_t kEntrySize = 12;
constexpr uint16_t kTiffMagic = 42;
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;

}  // namespace

int ExifOrientation(const uint8_t* data, size_t length) {
    // Enough bytes for the byte-order, magic and IFD-offset reads below, all of which sit in the
    // first eight bytes of the TIFF header.
    if (data == nullptr || length < sizeof kExifHeader + kTiffHeaderSize ||
        std::memcmp(data, kExifHeader, sizeof kExifHeader) != 0) {
        return 1;
    }
    const uint8_t* tiff = data + sizeof kExifHeader;
    const size_t tiffLength = length - sizeof kExifHeader;
    bool bigEndian = false;
    if (std::memcmp(tiff, "MM", 2) == 0) {
        bigEndian = true;
    } else if (std::memcmp(tiff, "II", 2) != 0) {
        return 1;
    }
    if (Read16(tiff + 2, bigEndian) != kTiffMagic) {
        return 1;
    }
    const uint32_t ifd = Read32(tiff + 4, bigEndian);
    // The IFD offset counts from the TIFF header; testing ifd > tiffLength first keeps the
    // subtraction from wrapping.
    if (ifd > tiffLength || tiffLength - ifd < kEntryCountSize) {
        return 1;
    }
    const uint32_t entries = Read16(tiff + ifd, bigEndian);
    // Dividing instead of multiplying cannot overflow: with tiffLength 100 and ifd 8, at most (100
    // - 8 - 2) / 12 = 7 entries fit.
    if ((tiffLength - ifd - kEntryCountSize) / kEntrySize < entries) {
        return 1;
    }
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* entry = tiff + ifd + kEntryCountSize + i * kEntrySize;
        if (Read16(entry, bigEndian) != kOrientationTag) {
            continue;
        }
        // A single SHORT sits inline at the start of the value field, entry + 8; any other type or
        // count yields 1.
        if (Read16(entry + 2, bigEndian) != kTypeShort || Read32(entry + 4, bigEndian) != 1) {
            return 1;
        }
        const uint16_t value = Read16(entry + 8, bigEndian);
        // Values outside 1..8, such as 0 or 9, fall back to 1.
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

}  // namespace tolvane
