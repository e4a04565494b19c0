#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <png.h>

#include "engine/codecs/reader_state.h"
#include "engine/image_buffer.h"
#include "engine/progress.h"

namespace tolvane {

// What libpng says while one file is read: its fatal error's message, and
// where its warnings go. Fixed storage, filled from libpng's callbacks.
struct PngMessages {
    char error[kConvertTextBytes];
    Outcome* warnings;
};

// Reads PNG files through libpng, every colour type and depth: palette files
// as 8-bit index images, grey (with or without alpha) as 8-bit grey, RGB as
// 24-bit, RGBA as 32-bit alpha-first. 16-bit samples are reduced to 8.
class PngReader {
  public:
    PngReader();
    ~PngReader();
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    int32_t Open(const char* path, ImageBuffer* image, ProgressCallback callback);
    int32_t Decode();
    int32_t Close();

    // Why Open refused or Decode failed, and libpng's warnings.
    const Outcome& GetOutcome() const { return m_state.GetOutcome(); }

  private:
    void Reset();
    int32_t Fail(const Failure& failure);
    bool FileCanHoldPixels() const;
    std::vector<uint8_t> EmbeddedProfile() const;
    // The only two functions that arm libpng's jump; each runs one libpng call
    // sequence on the members below and keeps no owning locals.
    int32_t ReadHeader();
    int32_t ReadImage();

    ReaderState m_state;
    // libpng's input handle; owned.
    std::FILE* m_file = nullptr;
    PngMessages m_messages{};
    // From IHDR.
    png_uint_32 m_width = 0;
    png_uint_32 m_height = 0;
    int m_colourType = 0;
    int m_bitDepth = 0;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
    // Form of the image buffer that Decode fills: 8, 24 or 32 bits, and the
    // PLTE entry count for palette files (0 otherwise).
    uint32_t m_targetBits = 0;
    int32_t m_paletteSize = 0;
    // One pointer per image row, into the image buffer; made before the jump
    // is armed so that nothing allocates on the jump path.
    std::unique_ptr<png_bytep[]> m_rows;
    // The file's colour profile will change its colours, so its gAMA chunk
    // is not applied on top.
    bool m_profileUsed = false;
};

}  // namespace tolvane
