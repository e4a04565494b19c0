#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "engine/codecs/reader_state.h"
#include "engine/image_buffer.h"
#include "engine/progress.h"

struct heif_context;
struct heif_image_handle;

namespace tolvane {

// Reads the primary picture of a HEIF file (HEIC, AVIF) through libheif,
// with the rotation, mirroring and crop the file asks for applied as
// libheif applies them. Pictures with alpha become 32-bit alpha-first,
// others 24-bit; samples of 10 or 12 bits are rounded to 8. An ICC profile,
// or the primaries and tone curve of an nclx description, go with the
// picture to the colour path.
//
// libheif decodes a whole picture at once: its rows are handed on as they
// are copied into the image, once libheif is done.
class HeifReader {
  public:
    HeifReader();
    ~HeifReader();
    HeifReader(const HeifReader&) = delete;
    HeifReader& operator=(const HeifReader&) = delete;

    // Probe: accepts a file whose ftyp box names a HEIF brand and whose
    // primary picture libheif can describe, within the size limits.
    int32_t Open(const char* path, ImageBuffer* image, ProgressCallback callback);
    int32_t Decode();
    int32_t Close();

    // Why Open refused or Decode failed, and libheif's warnings.
    const Outcome& GetOutcome() const { return m_state.GetOutcome(); }

    // What libheif reads the file through: the reader's own stream, so that
    // the file is opened as every source is. libheif may read from the
    // threads that decode a grid's tiles; the lock keeps position and
    // stream together.
    struct Source {
        std::FILE* file = nullptr;
        uint64_t size = 0;
        uint64_t position = 0;
        std::mutex lock;
    };

  private:
    bool HasHeifBrand();
    uint64_t DecodedBytes() const;
    std::vector<uint8_t> ColourProfile();
    int32_t Fail(const Failure& failure);
    void ReportEnd();

    ReaderState m_state;
    Source m_source;
    heif_context* m_context = nullptr;
    heif_image_handle* m_handle = nullptr;
    // The primary picture as libheif gives it, transformations applied.
    int32_t m_width = 0;
    int32_t m_height = 0;
    bool m_alpha = false;
    // Samples above 8 bits are asked for as 16-bit words and rounded here.
    bool m_deep = false;
    // The ftyp box names a brand of image sequences, which may hold no still
    // picture at all.
    bool m_sequenceBrand = false;
};

}  // namespace tolvane
