/*
 * Builds a Display P3 ICC profile in memory with Little CMS and writes a copy of a JPEG file with
 * it placed right after the start-of-image marker. DisplayP3Profile supplies the profile bytes.
 * WriteDisplayP3Copy checks the source, cuts the profile into APP2 segments, appends the rest of
 * the source unchanged and writes the result in one go.
 */
#include "bench/tagged_input.h"

#include <lcms2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace tolvane::bench {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr cmsCIExyY kD65 = {0.3127, 0.3290, 1.0};
constexpr cmsCIExyYTRIPLE kP3Primaries = {
    {0.6800, 0.3200, 1.0}, {0.2650, 0.6900, 1.0}, {0.1500, 0.0600, 1.0}};
// Parameters of a Little CMS type 4 parametric curve, in the order gamma, a, b, c, d: (a·x +
// b)^gamma at or above d, and c·x below it.
constexpr cmsFloat64Number kSrgbCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};

// A segment's length field counts itself: 65535 - 2 - the 14-byte header.
constexpr std::size_t kLargestPart = 65519;

Bytes DisplayP3Profile() {
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, kSrgbCurve);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile =
        curve != nullptr ? cmsCreateRGBProfile(&kD65, &kP3Primaries, curves) : nullptr;
    cmsFreeToneCurve(curve);
    Bytes bytes;
    cmsUInt32Number size = 0;
    // The first call, given no buffer, only reports the size, and the second call fills the
    // buffer. An empty result makes the caller fail.
    if (profile != nullptr && cmsSaveProfileToMem(profile, nullptr, &size) != 0) {
        bytes.resize(size);
        if (cmsSaveProfileToMem(profile, bytes.data(), &size) == 0) {
            bytes.clear();
        }
    }
    if (profile != nullptr) {
        cmsCloseProfile(profile);
    }
    return bytes;
}

}  // namespace

bool WriteDisplayP3Copy(const char* source, const char* destination) {
    std::ifstream in(source, std::ios::binary);
    const Bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Bytes profile = DisplayP3Profile();
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || profile.empty()) {
        return false;
    }
    Bytes out = {0xFF, 0xD8};
    // Rounded up: a 600-byte profile needs one segment, and a 65520-byte one needs two.
    const std::size_t count = (profile.size() + kLargestPart - 1) / kLargestPart;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * kLargestPart;
        const std::size_t end = std::min(profile.size(), begin + kLargestPart);
        // The 2 counts the length field itself, and the 14 counts the 12-byte signature plus the
        // sequence and count bytes. A 600-byte part gives 616, written big-endian as 0x02 0x68.
        const std::size_t length = 2 + 14 + (end - begin);
        const uint8_t header[] = {0xFF, 0xE2, static_cast<uint8_t>(length >> 8),
                                  static_cast<uint8_t>(length)};
        const char signature[] = "ICC_PROFILE";  // with its zero
        out.insert(out.end(), std::begin(header), std::end(header));
        out.insert(out.end(), signature, signature + sizeof signature);
        out.push_back(static_cast<uint8_t>(i + 1));
        out.push_back(static_cast<uint8_t>(count));
        out.insert(out.end(), profile.begin() + static_cast<std::ptrdiff_t>(begin),
                   profile.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // The source's own start-of-image marker is dropped, since one was already written first.
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    std::FILE* file = std::fopen(destination, "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    // The close is checked as well, because buffered bytes may only fail to reach the file then.
    return std::fclose(file) == 0 && written;
}

}  // namespace tolvane::bench
