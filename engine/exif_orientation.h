#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane {

// The orientation tag (1 upright to 8) of an EXIF block as a JPEG APP1
// segment carries it: "Exif\0\0", a TIFF header, then the first IFD. 1 when
// the block has no such tag, or is damaged anywhere the search has to read.
int ExifOrientation(const uint8_t* data, size_t length);

}  // namespace tolvane
