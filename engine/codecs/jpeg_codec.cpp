#include "engine/codecs/jpeg_codec.h"

#include <jerror.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "engine/colour_profile.h"
#include "engine/exif_orientation.h"
#include "engine/image_orientation.h"
#include "engine/platform/file_system.h"

namespace tolvane {
namespace {

// What libjpeg may hold for whole-picture buffers, which only progressive
// and multi-scan files need: 2 bytes per sample, so 144 MB for 24 colour
// megapixels and room for about 350. A header of a few hundred bytes can
// declare a picture whose buffers take 8 GB, all zeroed and touched while
// its rows are written; past the budget libjpeg fails instead.
constexpr long kDecoderMemoryBudget = 2L << 30;

// Rows of another depth are converted for libjpeg up to this many bytes at a
// time.
constexpr std::size_t kConvertedBytes = 1 << 20;

constexpr uint8_t kStartOfImage[2] = {0xFF, 0xD8};
constexpr uint8_t kEndOfImage = 0xD9;  // after an FF
constexpr int kExifMarker = JPEG_APP0 + 1;
constexpr int kIccMarker = JPEG_APP0 + 2;
// Largest payload of one marker segment.
constexpr unsigned int kLargestSegment = 0xFFFF;

bool ValidSettings(int32_t quality, int32_t smoothing) {
    return quality >= 1 && quality <= 100 && smoothing >= 0 && smoothing <= 100;
}

// libjpeg's fatal errors end here. The message is formatted, as the library
// expects, and dropped; the jump returns to the operation that armed it.
extern "C" [[noreturn]] void JpegErrorExit(j_common_ptr object) {
    auto* manager = reinterpret_cast<JpegErrorManager*>(object->err);
    (*object->err->format_message)(object, manager->message);
    longjmp(manager->recovery, 1);
}

JpegDestination& DestinationOf(j_compress_ptr compressor) {
    return *reinterpret_cast<JpegDestination*>(compressor->dest);
}

extern "C" void JpegInitDestination(j_compress_ptr compressor) {
    JpegDestination& destination = DestinationOf(compressor);
    destination.base.next_output_byte = destination.buffer;
    destination.base.free_in_buffer = JpegDestination::kBufferSize;
}

// Called when the buffer is full, whatever free_in_buffer says.
extern "C" boolean JpegEmptyOutputBuffer(j_compress_ptr compressor) {
    JpegDestination& destination = DestinationOf(compressor);
    if (!destination.file->Write(destination.buffer, JpegDestination::kBufferSize)) {
        ERREXIT(compressor, JERR_FILE_WRITE);
    }
    destination.base.next_output_byte = destination.buffer;
    destination.base.free_in_buffer = JpegDestination::kBufferSize;
    return TRUE;
}

// Called by jpeg_finish_compress after the end marker.
extern "C" void JpegTermDestination(j_compress_ptr compressor) {
    JpegDestination& destination = DestinationOf(compressor);
    const size_t used = JpegDestination::kBufferSize - destination.base.free_in_buffer;
    if (used > 0 && !destination.file->Write(destination.buffer, used)) {
        ERREXIT(compressor, JERR_FILE_WRITE);
    }
}

int SavedOrientation(const jpeg_decompress_struct& decompressor) {
    for (jpeg_saved_marker_ptr marker = decompressor.marker_list; marker != nullptr;
         marker = marker->next) {
        if (marker->marker == kExifMarker) {
            const int orientation = ExifOrientation(marker->data, marker->data_length);
            if (orientation != 1) {
                return orientation;
            }
        }
    }
    return 1;
}

// The profile the file's APP2 segments carry, put together; empty without.
std::vector<uint8_t> SavedIccProfile(const jpeg_decompress_struct& decompressor) {
    JpegIccSegments segments;
    for (jpeg_saved_marker_ptr marker = decompressor.marker_list; marker != nullptr;
         marker = marker->next) {
        if (marker->marker == kIccMarker) {
            segments.Add(marker->data, marker->data_length);
        }
    }
    return segments.Join();
}

}  // namespace

JpegCodec::JpegCodec() {
    std::memset(&m_decompressor, 0, sizeof m_decompressor);
    std::memset(&m_compressor, 0, sizeof m_compressor);
    std::memset(&m_error, 0, sizeof m_error);
    std::memset(&m_destination, 0, sizeof m_destination);
}

JpegCodec::~JpegCodec() {
    Close();
}

// Only fatal errors are taken over; warnings (corrupt entropy data, a
// premature end) keep libjpeg's own message output and decoding goes on.
void JpegCodec::InstallErrorManager(jpeg_common_struct& object) {
    object.err = jpeg_std_error(&m_error.base);
    m_error.base.error_exit = JpegErrorExit;
}

int32_t JpegCodec::Open(const char* path, ImageBuffer* image, ProgressCallback callback) {
    Close();
    if (path == nullptr || image == nullptr) {
        return 0;
    }
    m_stream = platform::OpenForReading(path);
    if (m_stream == nullptr) {
        return 0;
    }
    uint8_t magic[2] = {};
    if (std::fread(magic, 1, 2, m_stream) != 2 || std::memcmp(magic, kStartOfImage, 2) != 0 ||
        std::fseek(m_stream, 0, SEEK_SET) != 0) {
        Close();
        return 0;
    }
    if (!StartDecompress()) {
        Close();
        return 0;
    }
    const jpeg_decompress_struct& d = m_decompressor;
    // Four-component (CMYK, YCCK) files have no RGB form here; the chain
    // moves on. The buffer's sizes are signed 32-bit.
    if (d.output_width < 1 || d.output_height < 1 || d.output_width > INT32_MAX ||
        d.output_height > INT32_MAX ||
        (d.out_color_components != 1 && d.out_color_components != 3)) {
        Close();
        return 0;
    }
    m_width = d.output_width;
    m_height = d.output_height;
    m_pixelForm = d.out_color_components == 3 ? PixelForm::kColour24 : PixelForm::kGray8;
    m_orientation = SavedOrientation(d);
    m_callback = callback;
    m_image = image;
    return 1;
}

// Only trivially destructible state between the setjmp and the calls that
// may jump back to it; everything lives in the codec object.
bool JpegCodec::StartDecompress() {
    InstallErrorManager(*reinterpret_cast<jpeg_common_struct*>(&m_decompressor));
    if (setjmp(m_error.recovery) != 0) {
        return false;
    }
    m_decompressorActive = 1;
    jpeg_create_decompress(&m_decompressor);
    m_decompressor.mem->max_memory_to_use = kDecoderMemoryBudget;
    jpeg_stdio_src(&m_decompressor, m_stream);
    jpeg_save_markers(&m_decompressor, kExifMarker, kLargestSegment);
    jpeg_save_markers(&m_decompressor, kIccMarker, kLargestSegment);
    jpeg_read_header(&m_decompressor, TRUE);
    m_buffered = jpeg_has_multiple_scans(&m_decompressor) != 0;
    m_decompressor.buffered_image = m_buffered ? TRUE : FALSE;
    jpeg_start_decompress(&m_decompressor);
    return true;
}

int32_t JpegCodec::Decode() {
    bool ok = m_decompressorActive != 0 && m_image != nullptr;
    if (ok) {
        const uint32_t depth = m_pixelForm == PixelForm::kColour24 ? 24 : 8;
        ok = m_image->Create(static_cast<int32_t>(m_width), static_cast<int32_t>(m_height), depth,
                             0);
        if (ok) {
            m_image->SetIccProfile(SavedIccProfile(m_decompressor));
            ok = ReadRows();
        }
    }
    // libjpeg is done with the image; turning it upright only moves pixels.
    if (ok && m_orientation != 1) {
        ok = MakeUpright(*m_image, m_orientation);
    }
    ReportEnd(kDecoding);
    Close();
    return ok ? 1 : 0;
}

// Rows go straight into the image, as many per call as libjpeg makes at
// once. A picture that is upright as stored hands each row on as soon as it
// is there; one that still has to be turned waits for the whole.
bool JpegCodec::ReadRows() {
    if (setjmp(m_error.recovery) != 0) {
        return false;
    }
    if (m_buffered) {
        // Everything but the last scan first; the output pass then reads
        // the last scan as it goes, each row as soon as its blocks are
        // complete. The pixels are those of decoding all scans first:
        // libjpeg sets up the pass from the state the last scan leaves.
        AbsorbScansBeforeTheLast();
        jpeg_start_output(&m_decompressor, m_decompressor.input_scan_number);
    }
    while (m_decompressor.output_scanline < m_decompressor.output_height) {
        const JDIMENSION first = m_decompressor.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(kRowsPerCall, m_height - first);
        for (JDIMENSION i = 0; i < count; ++i) {
            m_rowPointers[i] = m_image->Row(static_cast<int32_t>(first + i));
        }
        const JDIMENSION read = jpeg_read_scanlines(&m_decompressor, m_rowPointers, count);
        if (m_orientation == 1) {
            m_image->PublishRows(static_cast<int32_t>(first + read));
        }
        for (JDIMENSION row = first; row < first + read; ++row) {
            ReportProgress(m_callback, kDecoding, row, m_height);
        }
    }
    if (m_buffered) {
        jpeg_finish_output(&m_decompressor);
    }
    return true;
}

// Runs inside ReadRows' recovery point and keeps no local that owns
// anything. Stops at the start of the last scan, or at the end of the
// input when it cannot tell (a file cut short ends wherever libjpeg finds
// its end).
void JpegCodec::AbsorbScansBeforeTheLast() {
    bool last = ScanIsLast();
    while (!last) {
        const int status = jpeg_consume_input(&m_decompressor);
        if (status == JPEG_REACHED_EOI || status == JPEG_SUSPENDED) {
            break;
        }
        if (status == JPEG_REACHED_SOS) {
            last = ScanIsLast();
        }
    }
}

// libjpeg has just read a scan's header. The scan's coded data runs to the
// next marker (an FF followed by anything but the stuffed 00, a restart
// marker, or more FF fill), as libjpeg's decoder will find it; the scan is
// the last when that marker is the end of the picture.
bool JpegCodec::ScanIsLast() {
    const jpeg_source_mgr* source = m_decompressor.src;
    const long position = std::ftell(m_stream);
    if (source == nullptr || position < 0 ||
        static_cast<uint64_t>(position) < source->bytes_in_buffer) {
        return false;
    }
    uint64_t offset = static_cast<uint64_t>(position) - source->bytes_in_buffer;
    bool afterFF = false;
    for (;;) {
        const std::size_t got =
            platform::ReadAt(m_stream, offset, m_lookahead.data(), m_lookahead.size());
        if (got == 0) {
            return false;
        }
        // Coded data is megabytes long and holds few FF bytes: jump to each.
        for (std::size_t i = 0; i < got;) {
            if (!afterFF) {
                const void* ff = std::memchr(m_lookahead.data() + i, 0xFF, got - i);
                if (ff == nullptr) {
                    break;
                }
                i = static_cast<std::size_t>(static_cast<const uint8_t*>(ff) - m_lookahead.data()) +
                    1;
                afterFF = true;
                continue;
            }
            const uint8_t byte = m_lookahead[i++];
            if (byte == 0xFF) {
                continue;  // fill before a marker
            }
            if (byte != 0x00 && (byte < 0xD0 || byte > 0xD7)) {
                return byte == kEndOfImage;
            }
            afterFF = false;
        }
        offset += got;
    }
}

void JpegCodec::ReportEnd(int32_t direction) {
    if (m_height > 0) {
        ReportProgress(m_callback, direction, m_height - 1, m_height);
    }
}

int32_t JpegCodec::Save(const char* destination, ImageBuffer& image, int32_t quality,
                        int32_t colour, int32_t optimize, int32_t smoothing,
                        ProgressCallback callback) {
    Close();
    // Bad settings and an empty image are refused before anything is made.
    if (destination == nullptr || !ValidSettings(quality, smoothing) || image.Width() < 1 ||
        image.Height() < 1) {
        return 0;
    }
    bool ok = false;
    if (StartSave(destination, quality, colour, optimize, smoothing, callback)) {
        ok = EncodeRows(image, nullptr) && CommitSave();
    } else {
        // No output could be opened; the end is reported as after any
        // failed write.
        m_height = static_cast<uint32_t>(image.Height());
        ReportEnd(kEncoding);
    }
    Close();
    return ok ? 1 : 0;
}

bool JpegCodec::StartSave(const char* destination, int32_t quality, int32_t colour,
                          int32_t optimize, int32_t smoothing, ProgressCallback callback) {
    Close();
    m_callback = callback;
    if (destination == nullptr || !ValidSettings(quality, smoothing)) {
        return false;
    }
    m_pixelForm = colour == 1 ? PixelForm::kColour24 : PixelForm::kGray8;
    m_quality = quality;
    m_optimize = optimize;
    m_smoothing = smoothing;
    m_saving = m_output.Open(destination);
    return m_saving;
}

bool JpegCodec::Encode(ImageBuffer& image, RowFeed& feed) {
    return EncodeRows(image, &feed);
}

// The new file takes the destination's place only now that the whole JPEG
// is in it; on failure it is dropped and the old file stays.
bool JpegCodec::CommitSave() {
    const bool committed = m_saving && m_output.Commit();
    m_saving = false;
    return committed;
}

// Feeds libjpeg the image's rows as they become final. Rows of the output's
// depth go straight from the image; others are converted a few at a time.
// Without a feed every row is final already.
bool JpegCodec::EncodeRows(ImageBuffer& image, RowFeed* feed) {
    if (!m_saving || m_pixelForm == PixelForm::kNone) {
        return false;
    }
    // The first final row also fixes the picture's size and depth. A device
    // or a pipe takes every byte as it is written and cannot have it back if
    // the picture then fails to decode: it waits for the whole picture.
    const int32_t wanted = feed != nullptr && m_output.WritesDirectly() ? RowFeed::kAllRows : 1;
    int32_t ready = feed != nullptr ? feed->WaitFor(wanted) : RowFeed::kAllRows;
    if (ready == RowFeed::kFailed || image.Width() < 1 || image.Height() < 1) {
        return false;
    }
    m_image = &image;
    m_width = static_cast<uint32_t>(image.Width());
    m_height = static_cast<uint32_t>(image.Height());
    const bool colour = m_pixelForm == PixelForm::kColour24;
    const uint32_t outputBits = colour ? 24 : 8;
    const bool direct =
        colour ? image.BitsPerPixel() == 24 : image.BitsPerPixel() == 8 && image.PaletteSize() == 0;
    const std::size_t rowBytes = static_cast<std::size_t>(m_width) * (colour ? 3 : 1);
    JDIMENSION perCall = kRowsPerCall;
    if (!direct) {
        perCall = static_cast<JDIMENSION>(
            std::clamp<std::size_t>(kConvertedBytes / rowBytes, 1, kRowsPerCall));
        m_convertedRows.reset(new (std::nothrow) uint8_t[perCall * rowBytes]);
        if (m_convertedRows == nullptr) {
            ReportEnd(kEncoding);
            return false;
        }
    }

    bool ok = StartCompress();
    while (ok && m_compressor.next_scanline < m_height) {
        const JDIMENSION next = m_compressor.next_scanline;
        if (ready != RowFeed::kAllRows && static_cast<JDIMENSION>(ready) <= next) {
            ready = feed->WaitFor(static_cast<int32_t>(std::min(m_height, next + perCall)));
            ok = ready != RowFeed::kFailed;
            continue;
        }
        const JDIMENSION available =
            ready == RowFeed::kAllRows ? m_height - next : static_cast<JDIMENSION>(ready) - next;
        const JDIMENSION count = std::min(perCall, available);
        for (JDIMENSION i = 0; i < count; ++i) {
            const auto y = static_cast<int32_t>(next + i);
            if (direct) {
                m_rowPointers[i] = image.Row(y);
            } else {
                m_rowPointers[i] = m_convertedRows.get() + i * rowBytes;
                image.ConvertRow(y, outputBits, m_rowPointers[i]);
            }
        }
        ok = WriteRows(count);
        for (JDIMENSION row = next; ok && row < next + count; ++row) {
            ReportProgress(m_callback, kEncoding, row, m_height);
        }
        // libjpeg has taken its copy: those rows leave the process's memory
        // while later ones are still being decoded.
        if (ok && feed != nullptr) {
            image.ReleaseRows(static_cast<int32_t>(next + count));
        }
    }
    ok = ok && FinishCompress();
    m_convertedRows.reset();
    ReportEnd(kEncoding);
    return ok;
}

bool JpegCodec::StartCompress() {
    jpeg_compress_struct& c = m_compressor;
    InstallErrorManager(*reinterpret_cast<jpeg_common_struct*>(&c));
    if (setjmp(m_error.recovery) != 0) {
        return false;
    }
    m_compressorActive = 1;
    jpeg_create_compress(&c);
    AttachDestination();
    c.image_width = m_width;
    c.image_height = m_height;
    if (m_pixelForm == PixelForm::kColour24) {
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
    return true;
}

bool JpegCodec::WriteRows(JDIMENSION count) {
    if (setjmp(m_error.recovery) != 0) {
        return false;
    }
    jpeg_write_scanlines(&m_compressor, m_rowPointers, count);
    return true;
}

// Writes the last data and the end marker and flushes libjpeg's buffer; a
// failed write on a full disk jumps back here.
bool JpegCodec::FinishCompress() {
    if (setjmp(m_error.recovery) != 0) {
        return false;
    }
    jpeg_finish_compress(&m_compressor);
    return true;
}

// In place of jpeg_stdio_dest: the bytes go to the replacement file.
void JpegCodec::AttachDestination() {
    m_destination.base.init_destination = JpegInitDestination;
    m_destination.base.empty_output_buffer = JpegEmptyOutputBuffer;
    m_destination.base.term_destination = JpegTermDestination;
    m_destination.file = &m_output;
    m_compressor.dest = &m_destination.base;
}

int32_t JpegCodec::Close() {
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
    if (m_decompressorActive) {
        jpeg_destroy_decompress(&m_decompressor);
    } else if (m_compressorActive) {
        jpeg_destroy_compress(&m_compressor);
    }
    // A file that never became the destination does not stay behind.
    m_output.Discard();
    m_saving = false;
    m_callback = nullptr;
    m_image = nullptr;
    m_decompressorActive = 0;
    m_compressorActive = 0;
    m_pixelForm = PixelForm::kNone;
    m_width = 0;
    m_height = 0;
    m_quality = 0;
    m_optimize = 0;
    m_smoothing = 0;
    m_convertedRows.reset();
    m_orientation = 1;
    m_buffered = false;
    std::memset(&m_decompressor, 0, sizeof m_decompressor);
    std::memset(&m_compressor, 0, sizeof m_compressor);
    return 1;
}

}  // namespace tolvane
