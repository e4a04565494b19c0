#pragma once

namespace tolvane::bench {

// The floor of a conversion: the libraries alone, decoding the whole picture
// into plain heap memory and then encoding it with the engine's settings
// (quality 60, optimized Huffman tables, libjpeg's defaults otherwise: 4:2:0
// and the slow integer DCT), on one thread.
//
// It reads what the reference inputs are: JPEG, 8-bit RGB PNG, 24-bit BMP
// and 8-bit RGB TIFF. It is a measuring stick, not a converter: anything
// else is refused, and an error ends the process.
void FloorConvert(const char* source, const char* destination);

}  // namespace tolvane::bench
