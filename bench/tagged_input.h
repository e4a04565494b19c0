#pragma once

namespace tolvane::bench {

// Writes a copy of the JPEG file `source` that embeds a Display P3 profile
// (D65 white, P3 primaries, the sRGB curve, as a phone's photo carries it)
// in APP2 segments right after the start-of-image marker; the compressed
// picture is the same bytes. False when the source is no JPEG or a file
// cannot be read or written.
bool WriteDisplayP3Copy(const char* source, const char* destination);

}  // namespace tolvane::bench
