#include "engine/codecs/jpeg_writer.h"

#include <jerror.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tolvane {
namespace {

// Rows of another depth are converted for libjpeg up to this many bytes at a
// time.
constexpr std::size_t kConvertedBytes = 1 << 20;

// The first setting out of range, or none.
int32_t InvalidSetting(const char* destination, int32_t quality, int32_t smoothing) {
    if (destination == nullptr) {
        return kSettingDestination;
    }
    if (quality < 1 || quality > 100) {
        return kSettingQuality;
    }
    if (smoothing < 0 || smoothing > 100) {
        return kSettingSmoothing;
    }
    return kSettingNone;
}

JpegDestination& DestinationOf(j_compress_ptr compressor) {
    return *reinterpret_cast<JpegDestination*>(compressor->dest);
}

extern "C" void JpegInitDestination(j_compress_ptr compressor) {
    JpegDestination& destination = DestinationOf(compressor);
    destination.base.next_output_byte = destination.buffer;
    destination.base.free_in_buffer = JpegDestination::kBufferSize;
}

// Appends without letting an exception reach libjpeg's C frames.
bool Append(std::vector<uint8_t>& memory, const JOCTET* bytes, size_t count) noexcept {
    try {
        memory.insert(memory.end(), bytes, bytes + count);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The buffer's first `count` bytes to the file or to memory; on failure the
// error that libjpeg raises for it.
int Deliver(JpegDestination& destination, size_t count) {
    if (destination.memory != nullptr) {
        return Append(*destination.memory, destination.buffer, count) ? 0 : JERR_OUT_OF_MEMORY;
    }
    return destination.file->Write(destination.buffer, count) ? 0 : JERR_FILE_WRITE;
}

// Called when the buffer is full, whatever free_in_buffer says.
extern "C" boolean JpegEmptyOutputBuffer(j_compress_ptr compressor) {
    JpegDestination& destination = DestinationOf(compressor);
    const int error = Deliver(destination, JpegDestination::kBufferSize);
    if (error != 0) {
        ERREXIT(compressor, error);
    }
    destination.base.next_output_byte = destination.buffer;
    destination.base.free_in_buffer = JpegDestination::kBufferSize;
    return TRUE;
}

// Called by jpeg_finish_compress after the end marker.
extern "C" void JpegTermDestination(j_compress_ptr compressor) {
    JpegDestination& destination = DestinationOf(compressor);
    const size_t used = JpegDestination::kBufferSize - destination.base.free_in_buffer;
    const int error = used > 0 ? Deliver(destination, used) : 0;
    if (error != 0) {
        ERREXIT(compressor, error);
    }
}

}  // namespace

JpegWriter::JpegWriter() {
    std::memset(&m_compressor, 0, sizeof m_compressor);
    std::memset(&m_error, 0, sizeof m_error);
    std::memset(&m_destination, 0, sizeof m_destination);
}

JpegWriter::~JpegWriter() {
    Close();
}

bool JpegWriter::Failed(const Failure& failure) {
    m_outcome.Fail(failure);
    return false;
}

// libjpeg jumped back: a write that failed is the file's fault, anything
// else the library's.
bool JpegWriter::LibraryFailed() {
    if (m_error.base.msg_code == JERR_FILE_WRITE) {
        return Failed(WritingFailure(m_output.Error()));
    }
    return Failed(JpegFailure(m_error));
}

void JpegWriter::ReportEnd() {
    if (m_height > 0) {
        ReportProgress(m_callback, kEncoding, m_height - 1, m_height);
    }
}

int32_t JpegWriter::Save(const char* destination, ImageBuffer& image, int32_t quality,
                         int32_t colour, int32_t optimize, int32_t smoothing,
                         ProgressCallback callback) {
    Close();
    m_outcome.Clear();
    // Bad settings and an empty image are refused before anything is made.
    const int32_t invalid = InvalidSetting(destination, quality, smoothing);
    if (invalid != kSettingNone) {
        Failed(Failure{kReasonInvalidSettings, {}, kVariantNone, 0, invalid});
        return 0;
    }
    if (image.Width() < 1 || image.Height() < 1) {
        Failed(Failure{kReasonInternal, "no picture to write"});
        return 0;
    }
    bool ok = false;
    if (StartSave(destination, quality, colour, optimize, smoothing, callback)) {
        ok = EncodeRows(&image, nullptr) && CommitSave();
    } else {
        // No output could be opened; the end is reported as after any
        // failed write.
        m_height = static_cast<uint32_t>(image.Height());
        ReportEnd();
    }
    Close();
    return ok ? 1 : 0;
}

bool JpegWriter::StartSave(const char* destination, int32_t quality, int32_t colour,
                           int32_t optimize, int32_t smoothing, ProgressCallback callback) {
    Close();
    m_outcome.Clear();
    m_callback = callback;
    const int32_t invalid = InvalidSetting(destination, quality, smoothing);
    if (invalid != kSettingNone) {
        return Failed(Failure{kReasonInvalidSettings, {}, kVariantNone, 0, invalid});
    }
    m_colour = colour == 1;
    m_quality = quality;
    m_optimize = optimize;
    m_smoothing = smoothing;
    m_saving = m_output.Open(destination);
    if (!m_saving) {
        return Failed(WritingFailure(m_output.Error()));
    }
    return true;
}

bool JpegWriter::Encode(RowSource& rows) {
    const bool encoded = EncodeRows(nullptr, &rows);
    // The reader stops instead of decoding rows nobody will write.
    if (!encoded) {
        rows.GiveUp();
    }
    return encoded;
}

bool JpegWriter::EncodeAgain(ImageBuffer& picture, int32_t quality) {
    if (quality < 1 || quality > 100) {
        return Failed(Failure{kReasonInvalidSettings, {}, kVariantNone, 0, kSettingQuality});
    }
    m_quality = quality;
    return EncodeRows(&picture, nullptr);
}

bool JpegWriter::WriteOutput(const std::vector<uint8_t>& bytes) {
    if (!m_saving) {
        return false;
    }
    if (!m_output.Write(bytes.data(), bytes.size())) {
        return Failed(WritingFailure(m_output.Error()));
    }
    return true;
}

// The new file takes the destination's place only now that the whole JPEG
// is in it; on failure it is dropped and the old file stays.
bool JpegWriter::CommitSave() {
    if (!m_saving) {
        return false;
    }
    m_saving = false;
    if (!m_output.Commit()) {
        return Failed(WritingFailure(m_output.Error()));
    }
    return true;
}

// Feeds libjpeg the picture's rows as they become final. Rows of the
// output's depth go straight from the picture; others are converted a few
// at a time. Without a source of rows, `picture` is whole already.
bool JpegWriter::EncodeRows(ImageBuffer* picture, RowSource* feed) {
    if (!m_saving) {
        return false;
    }
    if (m_memory != nullptr) {
        m_memory->clear();
    }
    // The first final row also fixes the picture's size and depth. A device
    // or a pipe takes every byte as it is written and cannot have it back if
    // the picture then fails to decode: it waits for the whole picture.
    const bool whole = feed != nullptr && m_memory == nullptr && m_output.WritesDirectly();
    int32_t ready =
        feed != nullptr ? feed->WaitFor(whole ? RowSource::kAllRows : 1) : RowSource::kAllRows;
    // Decoding failed: the reader says why.
    if (ready == RowSource::kFailed) {
        return false;
    }
    if (!BeginRows(feed != nullptr ? feed->Picture() : *picture, feed)) {
        return false;
    }
    bool ok = true;
    while (ok && m_compressor.next_scanline < m_height) {
        const JDIMENSION next = m_compressor.next_scanline;
        if (ready != RowSource::kAllRows && static_cast<JDIMENSION>(ready) <= next) {
            ready = feed->WaitFor(static_cast<int32_t>(std::min(m_height, next + m_perCall)));
            ok = ready != RowSource::kFailed;
            continue;
        }
        ok = WriteReadyRows(ready);
    }
    return EndRows() && ok;
}

bool JpegWriter::EncodeReadyRows(RowSource& rows) {
    if (!m_saving) {
        return false;
    }
    if (!m_begun) {
        if (m_memory != nullptr) {
            m_memory->clear();
        }
        const int32_t first = rows.WaitFor(1);
        if (first == RowSource::kFailed) {
            return false;
        }
        if (first == 0) {
            return true;  // nothing handed over yet
        }
        if (!BeginRows(rows.Picture(), &rows)) {
            rows.GiveUp();
            return false;
        }
    }
    for (;;) {
        const JDIMENSION next = m_compressor.next_scanline;
        if (next >= m_height) {
            return true;
        }
        const int32_t ready =
            rows.WaitFor(static_cast<int32_t>(std::min(m_height, next + m_perCall)));
        if (ready == RowSource::kFailed) {
            return false;
        }
        if (ready != RowSource::kAllRows && static_cast<JDIMENSION>(ready) <= next) {
            return true;  // the rest is not decoded yet
        }
        if (!WriteReadyRows(ready)) {
            EndRows();
            rows.GiveUp();
            return false;
        }
    }
}

bool JpegWriter::FinishSteps(RowSource& rows) {
    const bool encoded = EncodeReadyRows(rows) && m_begun && m_compressor.next_scanline >= m_height;
    const bool ended = m_begun && EndRows();
    if (!(encoded && ended)) {
        rows.GiveUp();
    }
    return encoded && ended;
}

// Fixes the picture's size and form, and starts libjpeg.
bool JpegWriter::BeginRows(ImageBuffer& image, RowSource* rows) {
    if (image.Width() < 1 || image.Height() < 1) {
        return false;
    }
    m_picture = &image;
    m_rows = rows;
    m_width = static_cast<uint32_t>(image.Width());
    m_height = static_cast<uint32_t>(image.Height());
    m_direct = m_colour ? image.BitsPerPixel() == 24
                        : image.BitsPerPixel() == 8 && image.PaletteSize() == 0;
    m_rowBytes = static_cast<std::size_t>(m_width) * (m_colour ? 3 : 1);
    m_perCall = kRowsPerCall;
    if (!m_direct) {
        m_perCall = static_cast<JDIMENSION>(
            std::clamp<std::size_t>(kConvertedBytes / m_rowBytes, 1, kRowsPerCall));
        m_convertedRows.reset(new (std::nothrow) uint8_t[m_perCall * m_rowBytes]);
        if (m_convertedRows == nullptr) {
            ReportEnd();
            return Failed(Failure{kReasonOutOfMemory});
        }
    }
    m_app1 = m_segments != nullptr ? &m_segments->Segments(static_cast<int32_t>(m_width),
                                                           static_cast<int32_t>(m_height))
                                   : nullptr;
    m_begun = StartCompress();
    if (!m_begun) {
        m_convertedRows.reset();
        ReportEnd();
        return LibraryFailed();
    }
    return true;
}

// Rows from libjpeg's next one up to `ready` (kAllRows: to the last), at
// most m_perCall at a time.
bool JpegWriter::WriteReadyRows(int32_t ready) {
    ImageBuffer& image = *m_picture;
    const uint32_t outputBits = m_colour ? 24 : 8;
    while (m_compressor.next_scanline < m_height) {
        const JDIMENSION next = m_compressor.next_scanline;
        const JDIMENSION available =
            ready == RowSource::kAllRows ? m_height - next : static_cast<JDIMENSION>(ready) - next;
        if (ready != RowSource::kAllRows && static_cast<JDIMENSION>(ready) <= next) {
            return true;
        }
        const JDIMENSION count = std::min(m_perCall, available);
        for (JDIMENSION i = 0; i < count; ++i) {
            const auto y = static_cast<int32_t>(next + i);
            if (m_direct) {
                m_rowPointers[i] = image.Row(y);
            } else {
                m_rowPointers[i] = m_convertedRows.get() + i * m_rowBytes;
                image.ConvertRow(y, outputBits, m_rowPointers[i]);
            }
        }
        if (!WriteRows(count)) {
            return LibraryFailed();
        }
        for (JDIMENSION row = next; row < next + count; ++row) {
            ReportProgress(m_callback, kEncoding, row, m_height);
        }
        // libjpeg has taken its copy: those rows leave the process's memory
        // (or make room in a window) while later ones are still decoded.
        if (m_rows != nullptr) {
            image.ReleaseRows(static_cast<int32_t>(next + count));
        }
    }
    return true;
}

bool JpegWriter::EndRows() {
    const bool ok =
        m_begun && m_compressor.next_scanline >= m_height && (FinishCompress() || LibraryFailed());
    m_begun = false;
    m_convertedRows.reset();
    ReportEnd();
    return ok;
}

bool JpegWriter::StartCompress() {
    jpeg_compress_struct& c = m_compressor;
    // A second encode (another quality) starts from a new object.
    if (m_compressorActive) {
        jpeg_destroy_compress(&c);
        m_compressorActive = false;
        std::memset(&c, 0, sizeof c);
    }
    InstallJpegErrorManager(*reinterpret_cast<jpeg_common_struct*>(&c), m_error, nullptr);
    if (setjmp(m_error.recovery) != 0) {
        return false;
    }
    m_compressorActive = true;
    jpeg_create_compress(&c);
    AttachDestination();
    c.image_width = m_width;
    c.image_height = m_height;
    if (m_colour) {
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
    } else {
        c.input_components = 1;
        c.in_color_space = JCS_GRAYSCALE;
    }
    jpeg_set_defaults(&c);
    // Only these two differ from the library's defaults.
    c.optimize_coding = m_optimize != 0 ? TRUE : FALSE;
    c.smoothing_factor = m_smoothing;
    // Baseline-limited tables, so every decoder reads the file.
    jpeg_set_quality(&c, m_quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    // Right after the JFIF header, before the tables.
    if (m_app1 != nullptr) {
        for (const std::vector<uint8_t>& segment : *m_app1) {
            jpeg_write_marker(&c, JPEG_APP0 + 1, segment.data(),
                              static_cast<unsigned int>(segment.size()));
        }
    }
    return true;
}

bool JpegWriter::WriteRows(JDIMENSION count) {
    if (setjmp(m_error.recovery) != 0) {
        return false;
    }
    jpeg_write_scanlines(&m_compressor, m_rowPointers, count);
    return true;
}

// Writes the last data and the end marker and flushes libjpeg's buffer; a
// failed write on a full disk jumps back here.
bool JpegWriter::FinishCompress() {
    if (setjmp(m_error.recovery) != 0) {
        return false;
    }
    jpeg_finish_compress(&m_compressor);
    return true;
}

// In place of jpeg_stdio_dest: the bytes go to the replacement file.
void JpegWriter::AttachDestination() {
    m_destination.base.init_destination = JpegInitDestination;
    m_destination.base.empty_output_buffer = JpegEmptyOutputBuffer;
    m_destination.base.term_destination = JpegTermDestination;
    m_destination.file = &m_output;
    m_destination.memory = m_memory;
    m_compressor.dest = &m_destination.base;
}

int32_t JpegWriter::Close() {
    if (m_compressorActive) {
        jpeg_destroy_compress(&m_compressor);
    }
    // A file that never became the destination does not stay behind.
    m_output.Discard();
    m_saving = false;
    m_callback = nullptr;
    m_compressorActive = false;
    m_colour = false;
    m_width = 0;
    m_height = 0;
    m_quality = 0;
    m_optimize = 0;
    m_smoothing = 0;
    m_convertedRows.reset();
    m_app1 = nullptr;
    m_picture = nullptr;
    m_rows = nullptr;
    m_begun = false;
    std::memset(&m_compressor, 0, sizeof m_compressor);
    return 1;
}

}  // namespace tolvane
