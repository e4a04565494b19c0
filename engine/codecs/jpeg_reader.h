#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include <jpeglib.h>

#include "engine/codecs/jpeg_error.h"
#include "engine/codecs/reader_state.h"
#include "engine/image_buffer.h"
#include "engine/progress.h"

namespace tolvane {

// Puts together the ICC profile a JPEG carries in APP2 segments, each
// "ICC_PROFILE\0", its sequence number (from 1), the number of segments, and
// its part of the profile. Only a complete, consistent set gives a profile:
// every number from 1 to the count exactly once, the same count in each.
class JpegIccSegments {
  public:
    // One APP2 payload, marker and length excluded; other APP2 kinds
    // (FlashPix, multi-picture) are passed over. The bytes must stay valid
    // until Join.
    void Add(const uint8_t* data, std::size_t length);
    // The profile, or nothing when there is none, when a segment is missing,
    // repeated or inconsistent, or when it would exceed kMaxIccProfileBytes.
    std::vector<uint8_t> Join() const;
    // Whether segments were seen that Join could not put together.
    bool Broken() const;

  private:
    // Indexed by sequence number; the format counts up to 255 segments.
    std::array<std::span<const uint8_t>, 256> m_parts{};
    int m_count = 0;
    bool m_broken = false;
};

// Reads JPEG files, the first reader of the chain.
class JpegReader {
  public:
    JpegReader();
    ~JpegReader();
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    // Probe: accepts a file that starts with FF D8 and whose header libjpeg
    // reads with 1 or 3 output components, leaving it open and started.
    int32_t Open(const char* path, ImageBuffer* image, ProgressCallback callback);
    // Decompresses into the image given to Open and closes. A picture tagged
    // with an EXIF orientation is left upright.
    int32_t Decode();
    int32_t Close();

    // Why Open refused or Decode failed, and libjpeg's warnings.
    const Outcome& GetOutcome() const { return m_state.GetOutcome(); }

  private:
    bool StartDecompress();
    void ChooseScale();
    bool ReadRows();
    void AbsorbScansBeforeTheLast();
    bool ScanIsLast();
    void ReportEnd();
    Failure FourComponentFailure() const;

    ReaderState m_state;
    // The file being read.
    std::FILE* m_stream = nullptr;
    bool m_decompressorActive = false;
    jpeg_decompress_struct m_decompressor;
    JpegErrorManager m_error;
    bool m_colour = false;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    // Rows handed to libjpeg in one call; it makes at most 16 at a time (two
    // 8-row blocks when chroma is halved vertically).
    static constexpr JDIMENSION kRowsPerCall = 16;
    JSAMPROW m_rowPointers[kRowsPerCall] = {};
    // A file of several scans (progressive ones) is read in libjpeg's
    // buffered-image mode, so that its rows come out during its last scan
    // rather than after it. The scan's data is looked over ahead of libjpeg
    // to tell whether the end of the picture follows it.
    bool m_buffered = false;
    std::array<uint8_t, 16384> m_lookahead{};
    // EXIF orientation of the file being read, 1 (upright) to 8.
    int m_orientation = 1;
    // The long edge the conversion holds the picture to (0: none), and the
    // picture's size in full, upright, when libjpeg decodes it smaller.
    int32_t m_longEdgeLimit = 0;
    uint32_t m_fullWidth = 0;
    uint32_t m_fullHeight = 0;
};

}  // namespace tolvane
