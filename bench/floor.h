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
//
// `split`, when given, receives the CPU time of each half: what a conversion
// that overlaps the two halves perfectly on two cores could at best bring
// the whole down to is the longer half (the bound).
struct FloorSplit {
    double decodeSeconds = 0;
    double encodeSeconds = 0;
    double Bound() const {
        const double whole = decodeSeconds + encodeSeconds;
        return whole > 0 ? (decodeSeconds > encodeSeconds ? decodeSeconds : encodeSeconds) / whole
                         : 0;
    }
};
void FloorConvert(const char* source, const char* destination, FloorSplit* split = nullptr);

}  // namespace tolvane::bench
