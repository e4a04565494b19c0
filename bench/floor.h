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
//
// Of the encode, `finishSeconds` is what comes after the last row: with
// optimized Huffman tables libjpeg codes the whole picture's coefficients
// only then, so no conversion can end sooner than that after its decode.
// What overlapping can reach is then the longer of the encode and the
// decode followed by that tail (Reachable).
struct FloorSplit {
    double decodeSeconds = 0;
    double encodeSeconds = 0;
    double finishSeconds = 0;
    double Bound() const { return Share(encodeSeconds); }
    double Reachable() const {
        const double tail = decodeSeconds + finishSeconds;
        return Share(tail > encodeSeconds ? tail : encodeSeconds);
    }

  private:
    double Share(double longest) const {
        const double whole = decodeSeconds + encodeSeconds;
        const double longer = decodeSeconds > longest ? decodeSeconds : longest;
        return whole > 0 ? longer / whole : 0;
    }
};
void FloorConvert(const char* source, const char* destination, FloorSplit* split = nullptr);

}  // namespace tolvane::bench
