#pragma once

#include <cstdint>

#include "engine/image_buffer.h"
#include "engine/outcome.h"

namespace tolvane {

// Tries the readers in their fixed order (JPEG, BMP, TIFF, PNG, PCX, Photo CD,
// HEIF, WebP) and lets the first that accepts the file decode it. Returns 1,
// -1 (nothing at the path) or -3 (no reader accepted it, or the accepting
// one failed).
// `outcome`, when given, says why, with the reader's warnings: the reason of
// the reader that decoded or failed; when every reader refused, that of the
// first reader that recognised the file as its format, or an unknown format.
int32_t LoadAnyImage(const char* path, ImageBuffer& image, Outcome* outcome = nullptr);

}  // namespace tolvane
