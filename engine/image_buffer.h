#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/mapped_temp_file.h"

namespace tolvane {

class RowFeed;

struct PaletteEntry {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

// The engine's picture: rows top down without gaps, pixels in a mapped
// temporary file. 8 bits: grey level, or palette index when there is a
// palette; 16 bits: little-endian word, red 15-11, green 10-6, blue 5-1;
// 24 bits: red, green, blue; 32 bits: alpha, red, green, blue.
class ImageBuffer {
  public:
    ImageBuffer() = default;
    ~ImageBuffer();
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;
    ImageBuffer(ImageBuffer&& other) noexcept;
    ImageBuffer& operator=(ImageBuffer&& other) noexcept;

    // Empties the image, then makes a zeroed pixel store of the given form.
    // The palette size counts only at 8 bits. `slack` bytes of room follow
    // the last row, for libraries whose vector code writes a little past the
    // end of a row. Fails, leaving the image empty, for sizes below 1,
    // another depth, a negative palette size, a store of 2^32 bytes or more,
    // or when the store cannot be made.
    bool Create(int32_t width, int32_t height, uint32_t bitsPerPixel, int32_t paletteSize,
                uint32_t slack = 0);
    // Create for a reader that writes the rows from the top down, at most
    // `stepRows` rows at a time, and publishes each step before it writes
    // the next. When the conversion lets it (AllowWindow), the store then
    // holds only a window of rows that the encoder's progress moves down the
    // picture: row y lives where row y - WindowRows() lived, and publishing
    // waits while the encoder has not yet taken the rows the next step is to
    // overwrite. The picture never has to fit in memory whole.
    bool CreateStreaming(int32_t width, int32_t height, uint32_t bitsPerPixel, int32_t paletteSize,
                         int32_t stepRows);
    // Whether CreateStreaming may make a window: set by the conversion when
    // nothing reads the picture again after encoding it.
    void AllowWindow(bool allow) { m_windowAllowed = allow; }
    // The rows the store holds: the height, or the window's rows (a power of
    // two, and a whole number of the feed's chunks).
    int32_t WindowRows() const { return m_rowMask == kWholeStore ? m_height : m_rowMask + 1; }
    bool Windowed() const { return m_rowMask != kWholeStore; }
    // The most rows a step of the reader writes, in a window; 0 otherwise.
    int32_t StepRows() const { return Windowed() ? m_stepRows : 0; }
    // Why the last Create failed: 0 for a size no store can take, else the
    // system's error number (ENOSPC: the temporary folder is full).
    int CreateError() const { return m_createError; }
    void Reset();

    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    uint32_t BitsPerPixel() const { return m_bitsPerPixel; }
    int32_t PaletteSize() const { return m_paletteSize; }
    uint8_t* Pixels() const { return m_pixels; }
    int32_t Stride() const;
    PaletteEntry* PaletteEntries() const { return m_palette.get(); }
    uint8_t* Row(int32_t y) const {
        return m_pixels +
               static_cast<std::size_t>(y & m_rowMask) * static_cast<std::size_t>(Stride());
    }

    // Creates `destination` at this size with 24 or 8 (grey, no palette) bits
    // per pixel and fills it from this image. Palette indices past the palette
    // read as black.
    bool ConvertTo(ImageBuffer& destination, uint32_t bitsPerPixel) const;
    // Row `y` in the form ConvertTo gives it (24: red, green, blue; 8: grey),
    // written to `out`, which holds Width() pixels of that form.
    void ConvertRow(int32_t y, uint32_t bitsPerPixel, uint8_t* out) const;

    void Flush();

    // The colour profile the source file embeds, as its bytes; empty when it
    // has none. `greyLevels`: the picture holds grey levels in colour form
    // (a grey TIFF comes rendered as red = green = blue), so a grey profile
    // is the one that fits it. Create and Reset drop the profile, so a reader
    // sets it after Create, and before it hands on the first row.
    void SetIccProfile(std::vector<uint8_t> profile, bool greyLevels = false);
    const std::vector<uint8_t>& IccProfile() const { return m_iccProfile; }
    bool IccProfileGreyLevels() const { return m_iccGreyLevels; }

    // The conversion that decodes and encodes at once listens here: a reader
    // says which top rows are final (RowFeed::Publish) as it goes. The feed
    // belongs to the image object, not to its picture, so it stays when a
    // reader replaces the picture (Create, or moving a new one in). The feed
    // in turn works on this image's rows (their colour transform).
    void SetFeed(RowFeed* feed);
    // Rows [0, rows) are final. Nothing happens without a feed. False when
    // the rows are no longer wanted (the encoder failed): the reader stops
    // decoding. Readers that hand on nothing until the end ask GivenUp.
    bool PublishRows(int32_t rows) const;
    bool GivenUp() const;
    // Rows [0, rows) have been encoded and will not be read again: their
    // memory may go back to the file cache, or, in a window, take later
    // rows.
    void ReleaseRows(int32_t rows);

    // The conversion will scale the picture down so that its longer side is
    // at most this many pixels (0: it keeps its size). A reader that can
    // decode smaller for less work (JPEG's DCT scaling) may do so, as long as
    // it leaves the picture larger than that. Like the feed, this belongs to
    // the image object, not to its picture.
    void SetLongEdgeLimit(int32_t pixels) { m_longEdgeLimit = pixels; }
    int32_t LongEdgeLimit() const { return m_longEdgeLimit; }
    // A reader that decoded the picture smaller than it is records the size
    // it has in full, upright, so that the final size is worked out from the
    // picture's own proportions rather than from the rounded smaller ones.
    // 0 x 0: the picture has the size it was decoded at.
    void SetFullSize(int32_t width, int32_t height) {
        m_fullWidth = width;
        m_fullHeight = height;
    }
    int32_t FullWidth() const { return m_fullWidth > 0 ? m_fullWidth : m_width; }
    int32_t FullHeight() const { return m_fullHeight > 0 ? m_fullHeight : m_height; }

  private:
    // Row masks: every row has its own place, or y & mask is its place in
    // the window.
    static constexpr int32_t kWholeStore = INT32_MAX;

    bool MakeStore(int32_t width, int32_t height, uint32_t bitsPerPixel, int32_t paletteSize,
                   int32_t storeRows, uint32_t slack);

    int32_t m_width = 0;
    int32_t m_height = 0;
    uint32_t m_bitsPerPixel = 0;
    uint8_t* m_pixels = nullptr;
    int32_t m_paletteSize = 0;
    MappedTempFile m_store;
    std::unique_ptr<PaletteEntry[]> m_palette;
    std::vector<uint8_t> m_iccProfile;
    bool m_iccGreyLevels = false;
    RowFeed* m_feed = nullptr;
    int m_createError = 0;
    int32_t m_longEdgeLimit = 0;
    int32_t m_fullWidth = 0;
    int32_t m_fullHeight = 0;
    int32_t m_rowMask = kWholeStore;
    int32_t m_stepRows = 0;
    bool m_windowAllowed = false;
};

// Grey level of a colour: weights 306, 601, 117 out of 1024, so white stays 255.
inline uint8_t GrayLevel(uint8_t red, uint8_t green, uint8_t blue) {
    return static_cast<uint8_t>((306u * red + 601u * green + 117u * blue) >> 10);
}

// Byte count of a width x height picture at the given depth, or 0 when a
// size is below 1, the depth is not 8/16/24/32 or the count does not fit in
// 32 bits.
uint32_t PixelStoreSize(int32_t width, int32_t height, uint32_t bitsPerPixel);

}  // namespace tolvane
