#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "engine/codecs/jpeg_error.h"
#include "engine/image_buffer.h"
#include "engine/outcome.h"
#include "engine/platform/file_replacement.h"
#include "engine/progress.h"
#include "engine/row_feed.h"

namespace tolvane {

// libjpeg's destination for the writer: compressed bytes gather in `buffer`
// and go to the file being written whenever it fills, and once more at the
// end; or, when `memory` is set, to the end of that. A failed write is a
// libjpeg error, so it takes the writer's jump.
struct JpegDestination {
    // Large enough that a picture costs few writes, small enough for a
    // writer object on a thread's stack.
    static constexpr size_t kBufferSize = 16 * 1024;

    jpeg_destination_mgr base;
    platform::ReplacementFile* file;
    std::vector<uint8_t>* memory;
    JOCTET buffer[kBufferSize];
};

// What the JPEG carries besides its pixels: whole APP1 segment payloads
// (EXIF, XMP), written after the JFIF header.
class JpegSegments {
  public:
    virtual ~JpegSegments() = default;
    // The payloads for a picture of this size; worked out before libjpeg
    // starts, so nothing is made while it may jump.
    virtual const std::vector<std::vector<uint8_t>>& Segments(int32_t width, int32_t height) = 0;
};

// Writes the engine's only output format: baseline JFIF at the quality
// asked for, nothing of the source but its pixels.
class JpegWriter {
  public:
    JpegWriter();
    ~JpegWriter();
    JpegWriter(const JpegWriter&) = delete;
    JpegWriter& operator=(const JpegWriter&) = delete;

    // Encodes `image` at `destination`: 3 components when `colour` is 1,
    // grey otherwise. The destination is replaced only once the whole file
    // is written, keeping its links, owner and mode; on failure an existing
    // one keeps its bytes.
    int32_t Save(const char* destination, ImageBuffer& image, int32_t quality, int32_t colour,
                 int32_t optimize, int32_t smoothing, ProgressCallback callback);

    // Save in three steps, for a conversion that encodes the picture while
    // it is being decoded: StartSave opens the output (nothing is visible at
    // the destination yet); Encode waits for the rows that `feed` says are
    // final and encodes each as soon as it is, and tells the feed when it
    // gives up; CommitSave puts the file in the destination's place. Close
    // without CommitSave discards it. Encode may run on another thread than
    // the other two, never at the same time.
    bool StartSave(const char* destination, int32_t quality, int32_t colour, int32_t optimize,
                   int32_t smoothing, ProgressCallback callback);
    bool Encode(RowSource& rows);
    bool CommitSave();

    // Encode in steps, for a conversion on one thread whose reader hands
    // rows over as it goes: each call encodes the rows `rows` has ready
    // without waiting for more, and starts the JPEG at the first rows.
    // After the last row, FinishSteps ends the JPEG. False when encoding
    // failed; the feed has been told to give up then.
    bool EncodeReadyRows(RowSource& rows);
    bool FinishSteps(RowSource& rows);

    // Where Encode and EncodeAgain put the JPEG: at the end of `memory`
    // (emptied first) rather than in the output, for a conversion that
    // tries several qualities and writes the one it keeps with WriteOutput.
    // Null: the output.
    void EncodeIntoMemory(std::vector<uint8_t>* memory) { m_memory = memory; }
    // After an Encode: `picture`, whole, once more at `quality`.
    bool EncodeAgain(ImageBuffer& picture, int32_t quality);
    // Puts `bytes` in the output, for CommitSave.
    bool WriteOutput(const std::vector<uint8_t>& bytes);
    // What the JPEG carries besides its pixels; null: nothing.
    void SetSegments(JpegSegments* segments) { m_segments = segments; }
    // Bytes of JPEG written by Encode so far.
    uint64_t SavedBytes() const { return m_output.Size(); }
    // True when the output is the destination itself (a device or a pipe),
    // which holds whatever was written, committed or not.
    bool SavesDirectly() const { return m_output.WritesDirectly(); }
    int32_t Close();

    // Why the last save failed.
    const Outcome& GetOutcome() const { return m_outcome; }

  private:
    bool EncodeRows(ImageBuffer* image, RowSource* rows);
    // The three parts of an encode: the picture's size and form fixed, the
    // rows below `ready` (or all) encoded, the JPEG ended.
    bool BeginRows(ImageBuffer& image, RowSource* rows);
    bool WriteReadyRows(int32_t ready);
    bool EndRows();
    bool StartCompress();
    bool WriteRows(JDIMENSION count);
    bool FinishCompress();
    void AttachDestination();
    void ReportEnd();
    bool Failed(const Failure& failure);
    bool LibraryFailed();

    ProgressCallback m_callback = nullptr;
    bool m_compressorActive = false;
    jpeg_compress_struct m_compressor;
    JpegErrorManager m_error;
    int32_t m_quality = 0;
    int32_t m_optimize = 0;
    int32_t m_smoothing = 0;
    bool m_colour = false;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    // Rows handed to libjpeg in one call; it works on at most 16 at a time
    // (two 8-row blocks when chroma is halved vertically).
    static constexpr JDIMENSION kRowsPerCall = 16;
    JSAMPROW m_rowPointers[kRowsPerCall] = {};
    // Rows of another depth than the output's, converted for libjpeg.
    std::unique_ptr<uint8_t[]> m_convertedRows;
    // The file Save writes, put in place once the JPEG is complete.
    platform::ReplacementFile m_output;
    // From StartSave's successful Open until the commit or Close.
    bool m_saving = false;
    JpegDestination m_destination;
    std::vector<uint8_t>* m_memory = nullptr;
    JpegSegments* m_segments = nullptr;
    // The payloads of the encode under way, or null.
    const std::vector<std::vector<uint8_t>>* m_app1 = nullptr;
    // The encode under way: its picture, where its rows come from (null:
    // the picture is whole), and how they go to libjpeg.
    ImageBuffer* m_picture = nullptr;
    RowSource* m_rows = nullptr;
    bool m_direct = true;
    JDIMENSION m_perCall = kRowsPerCall;
    std::size_t m_rowBytes = 0;
    bool m_begun = false;
    Outcome m_outcome;
};

}  // namespace tolvane
