#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/codecs/reader_state.h"
#include "engine/image_buffer.h"
#include "engine/mapped_temp_file.h"
#include "engine/progress.h"

namespace tolvane {

// Reads one of the three uncompressed low-resolution images of a Kodak Photo
// CD image pack (192 x 128, 384 x 256 or 768 x 512) and converts its luma and
// chroma samples to 24-bit red, green, blue.
class PhotoCdReader {
  public:
    PhotoCdReader();
    ~PhotoCdReader();
    PhotoCdReader(const PhotoCdReader&) = delete;
    PhotoCdReader& operator=(const PhotoCdReader&) = delete;

    // `resolution` (only its low byte counts): 0 for 192 x 128, 1 for
    // 384 x 256, 2 for 768 x 512. 1 when the file is an image pack (its
    // signature) that holds the whole image asked for, else 0 (and closed).
    int32_t Open(const char* path, ImageBuffer* image, int32_t resolution,
                 ProgressCallback callback);
    // 1 when `image` holds the picture; always ends closed, scratch deleted.
    int32_t Decode();
    // Always 1; may be called any number of times.
    int32_t Close();

    // Why Open refused or Decode failed.
    const Outcome& GetOutcome() const { return m_state.GetOutcome(); }

    // The shortest pack Open accepts for `resolution`: the end of that
    // image's data (786,432 bytes for 768 x 512); 0 for another resolution.
    static int32_t PackSizeFor(int32_t resolution);

  private:
    void Reset();
    bool DecodeImage(Failure& failure);
    void ReleaseScratch();

    ReaderState m_state;
    std::FILE* m_file = nullptr;
    int32_t m_resolutionCode = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    MappedTempFile m_upperLuma;
    MappedTempFile m_lowerLuma;
    MappedTempFile m_chroma;
};

}  // namespace tolvane
