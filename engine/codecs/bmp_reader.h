#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/codecs/reader_state.h"
#include "engine/image_buffer.h"
#include "engine/progress.h"

namespace tolvane {

// Reads Windows bitmaps (info headers of every version) and OS/2 bitmaps
// (core headers and their longer second version): 1, 2, 4 and 8 bits of
// palette indices, plain or run-length coded (RLE8, RLE4), 16 and 32 bits
// with or without bit-field masks, and 24 bits. Palette pictures become
// 8-bit palette images, the others 24-bit images, or 32-bit ones when an
// alpha mask is in use; the top row comes first. Bitmaps that hold a JPEG
// or PNG stream, and the depths and compressions it does not read, are
// refused by Open with the reason.
class BmpReader {
  public:
    BmpReader();
    ~BmpReader();
    BmpReader(const BmpReader&) = delete;
    BmpReader& operator=(const BmpReader&) = delete;

    // 1 when the file is a bitmap this reader decodes, else 0 (and closed).
    int32_t Open(const char* path, ImageBuffer* image, ProgressCallback callback);
    // 1 when `image` holds the picture; always ends closed.
    int32_t Decode();
    // Always 1; may be called any number of times.
    int32_t Close();

    // Why Open refused or Decode failed, and what Decode warned of.
    const Outcome& GetOutcome() const { return m_state.GetOutcome(); }

    static constexpr std::size_t kFileHeaderSize = 14;

    // One channel of a 16- or 32-bit pixel: its mask, and where the mask's
    // lowest bit is. A mask of 0 gives a channel that is always 0.
    struct Channel {
        uint32_t mask = 0;
        uint32_t shift = 0;
    };

  private:
    void Reset();
    bool ReadHeaders(Failure& failure);
    bool ReadMasks(Failure& failure);
    bool ReadPalette(Failure& failure);
    bool DecodeRows(Failure& failure);
    bool DecodeStoredRows(ImageBuffer& image, Failure& failure);
    bool DecodeRunLength(ImageBuffer& image, Failure& failure);
    bool CreateImage(ImageBuffer& image, bool rowByRow, Failure& failure);
    std::vector<uint8_t> EmbeddedProfile();
    uint32_t PixelDataOffset() const;
    bool IsPalette() const { return m_bitsPerPixel <= 8; }
    bool IsRunLength() const;
    // Palette indices past the file's palette, found while decoding.
    void WarnOfMissingEntries(uint32_t largestIndex);

    ReaderState m_state;
    std::FILE* m_file = nullptr;
    std::array<uint8_t, kFileHeaderSize> m_fileHeader{};
    // The bytes between the file header and the pixel data: the bitmap header
    // and whatever a writer put after it (masks, palette, gap).
    int32_t m_headerBlockLength = 0;
    std::unique_ptr<uint8_t[]> m_headerBlock;
    uint64_t m_fileLength = 0;
    uint32_t m_headerSize = 0;
    int32_t m_bitsPerPixel = 0;
    int32_t m_coreHeader = -1;
    int32_t m_bottomUp = -1;
    int32_t m_compression = -1;
    int32_t m_width = 0;
    int32_t m_height = 0;
    // 16 and 32 bits: red, green, blue, alpha.
    std::array<Channel, 4> m_channels{};
    bool m_alpha = false;
    // Palette depths: the entries the file holds, at most one per index.
    std::vector<PaletteEntry> m_palette;
    // The words of a refusal made from the file's numbers; the outcome
    // copies them before Close clears them.
    std::string m_why;
};

}  // namespace tolvane
