#pragma once

#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <jpeglib.h>

#include "engine/image_buffer.h"
#include "engine/platform/file_replacement.h"
#include "engine/progress.h"
#include "engine/row_feed.h"

namespace tolvane {

// The error manager of one libjpeg operation: the library's standard manager
// with error_exit replaced by a jump back to `recovery`.
struct JpegErrorManager {
    jpeg_error_mgr base;
    jmp_buf recovery;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg's destination for Save: compressed bytes gather in `buffer` and go
// to the file being written whenever it fills, and once more at the end. A
// failed write is a libjpeg error, so it takes the codec's jump.
struct JpegDestination {
    // Large enough that a picture costs few writes, small enough for a codec
    // object on a thread's stack.
    static constexpr size_t kBufferSize = 16 * 1024;

    jpeg_destination_mgr base;
    platform::ReplacementFile* file;
    JOCTET buffer[kBufferSize];
};

// Reads JPEG files (the first reader of the chain) and writes the engine's
// only output format. One object reads or writes, never both at once.
class JpegCodec {
  public:
    JpegCodec();
    ~JpegCodec();
    JpegCodec(const JpegCodec&) = delete;
    JpegCodec& operator=(const JpegCodec&) = delete;

    // Probe: accepts a file that starts with FF D8 and whose header libjpeg
    // reads with 1 or 3 output components, leaving it open and started.
    int32_t Open(const char* path, ImageBuffer* image, ProgressCallback callback);
    // Decompresses into the image given to Open and closes. A picture tagged
    // with an EXIF orientation is left upright.
    int32_t Decode();
    int32_t Close();

    // Encodes `image` at `destination`: 3 components when `colour` is 1,
    // grey otherwise. The destination is replaced only once the whole file
    // is written, keeping its links, owner and mode; on failure an existing
    // one keeps its bytes.
    int32_t Save(const char* destination, ImageBuffer& image, int32_t quality, int32_t colour,
                 int32_t optimize, int32_t smoothing, ProgressCallback callback);

    // Save in three steps, for a conversion that encodes the picture while
    // it is being decoded: StartSave opens the output (nothing is visible at
    // the destination yet); Encode waits for the rows that `feed` says are
    // final and encodes each as soon as it is; CommitSave puts the file in
    // the destination's place. Close without CommitSave discards it. Encode
    // may run on another thread than the other two, never at the same time.
    bool StartSave(const char* destination, int32_t quality, int32_t colour, int32_t optimize,
                   int32_t smoothing, ProgressCallback callback);
    bool Encode(ImageBuffer& image, RowFeed& feed);
    bool CommitSave();
    // Bytes of JPEG written by Encode so far.
    uint64_t SavedBytes() const { return m_output.Size(); }
    // True when the output is the destination itself (a device or a pipe),
    // which holds whatever was written, committed or not.
    bool SavesDirectly() const { return m_output.WritesDirectly(); }

  private:
    enum class PixelForm { kNone, kColour24, kGray8 };

    void InstallErrorManager(jpeg_common_struct& object);
    bool StartDecompress();
    bool ReadRows();
    void AbsorbScansBeforeTheLast();
    bool ScanIsLast();
    bool EncodeRows(ImageBuffer& image, RowFeed* feed);
    bool StartCompress();
    bool WriteRows(JDIMENSION count);
    bool FinishCompress();
    void AttachDestination();
    void ReportEnd(int32_t direction);

    ProgressCallback m_callback = nullptr;
    // The file being read.
    std::FILE* m_stream = nullptr;
    int32_t m_decompressorActive = 0;
    int32_t m_compressorActive = 0;
    jpeg_decompress_struct m_decompressor;
    jpeg_compress_struct m_compressor;
    JpegErrorManager m_error;
    int32_t m_quality = 0;
    int32_t m_optimize = 0;
    int32_t m_smoothing = 0;
    PixelForm m_pixelForm = PixelForm::kNone;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    ImageBuffer* m_image = nullptr;
    // Rows handed to libjpeg in one call; it works on at most 16 at a time
    // (two 8-row blocks when chroma is halved vertically).
    static constexpr JDIMENSION kRowsPerCall = 16;
    JSAMPROW m_rowPointers[kRowsPerCall] = {};
    // Rows of another depth than the output's, converted for libjpeg.
    std::unique_ptr<uint8_t[]> m_convertedRows;
    // A file of several scans (progressive ones) is read in libjpeg's
    // buffered-image mode, so that its rows come out during its last scan
    // rather than after it. The scan's data is looked over ahead of libjpeg
    // to tell whether the end of the picture follows it.
    bool m_buffered = false;
    std::array<uint8_t, 16384> m_lookahead{};
    // EXIF orientation of the file being read, 1 (upright) to 8.
    int m_orientation = 1;
    // The file Save writes, put in place once the JPEG is complete.
    platform::ReplacementFile m_output;
    // From StartSave's successful Open until the commit or Close.
    bool m_saving = false;
    JpegDestination m_destination;
};

}  // namespace tolvane
