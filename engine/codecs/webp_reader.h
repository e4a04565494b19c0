#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/codecs/reader_state.h"
#include "engine/image_buffer.h"
#include "engine/progress.h"

namespace tolvane {

// Reads WebP files through libwebp: lossy and lossless pictures, with or
// without alpha, and the first frame of an animation. Pictures with alpha
// become 32-bit alpha-first, others 24-bit; an ICCP chunk's profile goes
// with the picture to the colour path.
//
// A still picture goes through libwebp's incremental decoder, a piece of
// the file at a time, straight into the image; lossy rows are handed on as
// libwebp finishes them. libwebp tells how far a lossless picture is only
// when it is whole, so those rows, and an animation's first frame, which
// libwebp composes on its canvas, are handed on at the end.
class WebpReader {
  public:
    WebpReader();
    ~WebpReader();
    WebpReader(const WebpReader&) = delete;
    WebpReader& operator=(const WebpReader&) = delete;

    // Probe: accepts a RIFF file of form WEBP whose chunks lead to a picture
    // or to the first frame of an animation, within the size limits.
    int32_t Open(const char* path, ImageBuffer* image, ProgressCallback callback);
    int32_t Decode();
    int32_t Close();

    // Why Open refused or Decode failed, and the reader's warnings.
    const Outcome& GetOutcome() const { return m_state.GetOutcome(); }

  private:
    Failure ReadLayout();
    Failure ReadStillHeader();
    std::vector<uint8_t> ColourProfile();
    int32_t DecodeStill();
    int32_t DecodeFirstFrame();
    int32_t Fail(const Failure& failure);
    void ReportEnd();

    ReaderState m_state;
    std::FILE* m_file = nullptr;
    // Where the file's chunks end: the RIFF size, or the file's end when it
    // is shorter.
    uint64_t m_end = 0;
    // The file is shorter than its RIFF header says.
    bool m_cutShort = false;
    // Where the picture's chunks (ALPH, then VP8 or VP8L) start and end; the
    // end of the first ANMF chunk of an animation.
    uint64_t m_pictureOffset = 0;
    uint64_t m_pictureEnd = 0;
    uint64_t m_firstFrameEnd = 0;
    // The ICCP chunk's payload, when there is one.
    uint64_t m_profileOffset = 0;
    uint64_t m_profileSize = 0;
    // VP8X: flags and canvas.
    bool m_extended = false;
    uint8_t m_flags = 0;
    int32_t m_canvasWidth = 0;
    int32_t m_canvasHeight = 0;
    bool m_alphaChunk = false;

    bool m_animated = false;
    bool m_lossless = false;
    bool m_alpha = false;
    int32_t m_width = 0;
    int32_t m_height = 0;
};

}  // namespace tolvane
