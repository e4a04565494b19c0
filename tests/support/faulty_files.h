#pragma once

#include <string>

namespace tolvane::test {

// Files that are damaged, cut short or of a variant the readers do not
// read: one of each kind of reason a conversion gives, small and made at
// test time.

// 8 x 8, four components: JCS_CMYK or JCS_YCCK (libjpeg's J_COLOR_SPACE).
void WriteFourComponentJpeg(const std::string& path, int colourSpace);
// A 16 x 16 JPEG whose frame header claims 12-bit samples.
void WriteTwelveBitJpeg(const std::string& path);
// A 256 x 256 photo-like JPEG cut to its first `bytes` bytes: libjpeg fills
// in the rest and warns.
void WriteCutJpeg(const std::string& path, std::size_t bytes = 5000);
// A small PNG whose IHDR chunk fails its CRC.
void WritePngWithBadCrc(const std::string& path);
// A PCX of version 9 (no writer made one) and 4 planes of 1 bit.
void WritePcxOfUnknownVersion(const std::string& path);
// An LZW TIFF whose middle strip is garbage: libtiff reports it and its
// rendering carries on past it.
void WriteTiffWithDamagedStrip(const std::string& path);

}  // namespace tolvane::test
