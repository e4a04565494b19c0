#include "engine/codecs/jpeg_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>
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

constexpr uint8_t kStartOfImage[2] = {0xFF, 0xD8};
constexpr uint8_t kEndOfImage = 0xD9;  // after an FF
constexpr int kExifMarker = JPEG_APP0 + 1;
constexpr int kIccMarker = JPEG_APP0 + 2;
// Largest payload of one marker segment.
constexpr unsigned int kLargestSegment = 0xFFFF;

constexpr uint8_t kIccSegmentSignature[12] = {'I', 'C', 'C', '_', 'P', 'R',
                                              'O', 'F', 'I', 'L', 'E', 0};
// The signature, the segment's sequence number and the number of segments.
constexpr std::size_t kIccSegmentHeader = sizeof kIccSegmentSignature + 2;

// DCT scales (eighths) that libjpeg decodes at, smallest first. The odd
// ones are left out: their block sizes (3, 5 and 7 pixels) alias, measured
// at 31 to 37 dB against a Lanczos reduction of the full picture where the
// even ones give 38 to 56.
constexpr unsigned int kDctScales[] = {1, 2, 4, 6};
// What DCT scaling leaves for the Lanczos filter: the longer side decoded
// at least this much (in tenths) longer than the limit. DCT scaling passes
// more of the finest detail than the filter would; with 30 percent left to
// the filter the result is within 37 dB of filtering the full picture
// (43 dB at a 2048 long edge of an 18-megapixel photograph).
constexpr uint64_t kScaleMarginTenths = 13;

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

}  // namespace

void JpegIccSegments::Add(const uint8_t* data, std::size_t length) {
    if (data == nullptr || length < kIccSegmentHeader ||
        std::memcmp(data, kIccSegmentSignature, sizeof kIccSegmentSignature) != 0) {
        return;
    }
    const int sequence = data[sizeof kIccSegmentSignature];
    const int count = data[sizeof kIccSegmentSignature + 1];
    if (sequence < 1 || sequence > count || (m_count != 0 && count != m_count) ||
        m_parts[static_cast<std::size_t>(sequence)].data() != nullptr) {
        m_broken = true;
        return;
    }
    m_count = count;
    m_parts[static_cast<std::size_t>(sequence)] =
        std::span<const uint8_t>(data + kIccSegmentHeader, length - kIccSegmentHeader);
}

bool JpegIccSegments::Broken() const {
    if (m_broken) {
        return true;
    }
    for (int sequence = 1; sequence <= m_count; ++sequence) {
        if (m_parts[static_cast<std::size_t>(sequence)].data() == nullptr) {
            return true;
        }
    }
    return false;
}

std::vector<uint8_t> JpegIccSegments::Join() const {
    if (m_count == 0 || Broken()) {
        return {};
    }
    std::size_t total = 0;
    for (int sequence = 1; sequence <= m_count; ++sequence) {
        total += m_parts[static_cast<std::size_t>(sequence)].size();
    }
    if (total == 0 || total > kMaxIccProfileBytes) {
        return {};
    }
    std::vector<uint8_t> profile;
    try {
        profile.reserve(total);
    } catch (const std::bad_alloc&) {
        return {};
    }
    for (int sequence = 1; sequence <= m_count; ++sequence) {
        const std::span<const uint8_t> part = m_parts[static_cast<std::size_t>(sequence)];
        profile.insert(profile.end(), part.begin(), part.end());
    }
    return profile;
}

JpegReader::JpegReader() {
    std::memset(&m_decompressor, 0, sizeof m_decompressor);
    std::memset(&m_error, 0, sizeof m_error);
}

JpegReader::~JpegReader() {
    Close();
}

int32_t JpegReader::Open(const char* path, ImageBuffer* image, ProgressCallback callback) {
    Close();
    m_state.Begin();
    if (path == nullptr || image == nullptr) {
        return m_state.Refuse(*this);
    }
    m_longEdgeLimit = image->LongEdgeLimit();
    m_stream = platform::OpenForReading(path);
    if (m_stream == nullptr) {
        return m_state.Refuse(*this);
    }
    uint8_t magic[2] = {};
    if (std::fread(magic, 1, 2, m_stream) != 2 || std::memcmp(magic, kStartOfImage, 2) != 0 ||
        std::fseek(m_stream, 0, SEEK_SET) != 0) {
        return m_state.Refuse(*this);
    }
    m_state.Recognise(kFormatJpeg);
    if (!StartDecompress()) {
        return m_state.Refuse(*this, JpegFailure(m_error));
    }
    const jpeg_decompress_struct& d = m_decompressor;
    // Four-component (CMYK, YCCK) files have no RGB form here; the chain
    // moves on. The buffer's sizes are signed 32-bit.
    if (d.out_color_components != 1 && d.out_color_components != 3) {
        return m_state.Refuse(*this, FourComponentFailure());
    }
    if (d.output_width < 1 || d.output_height < 1 || d.output_width > INT32_MAX ||
        d.output_height > INT32_MAX) {
        return m_state.Refuse(*this, Failure{kReasonTooLarge});
    }
    m_width = d.output_width;
    m_height = d.output_height;
    m_colour = d.out_color_components == 3;
    m_orientation = SavedOrientation(d);
    if (m_width != d.image_width || m_height != d.image_height) {
        const bool turned = m_orientation >= 5;
        m_fullWidth = turned ? d.image_height : d.image_width;
        m_fullHeight = turned ? d.image_width : d.image_height;
    }
    return m_state.Accept(image, callback);
}

Failure JpegReader::FourComponentFailure() const {
    switch (m_decompressor.jpeg_color_space) {
        case JCS_CMYK:
            return Unsupported(kVariantJpegCmyk);
        case JCS_YCCK:
            return Unsupported(kVariantJpegYcck);
        default:
            return Unsupported(kVariantJpegComponents);
    }
}

// Only trivially destructible state between the setjmp and the calls that
// may jump back to it; everything lives in the reader object.
bool JpegReader::StartDecompress() {
    InstallJpegErrorManager(*reinterpret_cast<jpeg_common_struct*>(&m_decompressor), m_error,
                            &m_state.GetOutcome());
    if (setjmp(m_error.recovery) != 0) {
        return false;
    }
    m_decompressorActive = true;
    jpeg_create_decompress(&m_decompressor);
    m_decompressor.mem->max_memory_to_use = kDecoderMemoryBudget;
    jpeg_stdio_src(&m_decompressor, m_stream);
    jpeg_save_markers(&m_decompressor, kExifMarker, kLargestSegment);
    jpeg_save_markers(&m_decompressor, kIccMarker, kLargestSegment);
    jpeg_read_header(&m_decompressor, TRUE);
    ChooseScale();
    m_buffered = jpeg_has_multiple_scans(&m_decompressor) != 0;
    m_decompressor.buffered_image = m_buffered ? TRUE : FALSE;
    jpeg_start_decompress(&m_decompressor);
    return true;
}

// A picture that the conversion shrinks is decoded at the smallest DCT
// scale that leaves its longer side the margin above the limit: libjpeg
// then does a fraction of the work. The limit holds whichever way the
// picture is turned. Runs between reading the header and starting, inside
// StartDecompress's recovery point, and makes nothing.
void JpegReader::ChooseScale() {
    jpeg_decompress_struct& d = m_decompressor;
    const uint64_t longer = std::max(d.image_width, d.image_height);
    if (m_longEdgeLimit <= 0 || longer <= static_cast<uint64_t>(m_longEdgeLimit)) {
        return;
    }
    for (const unsigned int eighths : kDctScales) {
        const uint64_t scaled = (longer * eighths + 7) / 8;
        if (scaled * 10 >= static_cast<uint64_t>(m_longEdgeLimit) * kScaleMarginTenths) {
            d.scale_num = eighths;
            d.scale_denom = 8;
            return;
        }
    }
}

int32_t JpegReader::Decode() {
    ImageBuffer* image = m_state.Image();
    if (!m_state.Opened() || !m_decompressorActive || image == nullptr) {
        ReportEnd();
        return m_state.Fail(*this, Failure{kReasonInternal});
    }
    const uint32_t depth = m_colour ? 24 : 8;
    const auto width = static_cast<int32_t>(m_width);
    const auto height = static_cast<int32_t>(m_height);
    // Rows come out from the top, kRowsPerCall at most at a time, unless
    // the picture is still to be turned.
    const bool created =
        m_orientation == 1
            ? image->CreateStreaming(width, height, depth, 0, static_cast<int32_t>(kRowsPerCall))
            : image->Create(width, height, depth, 0);
    if (!created) {
        ReportEnd();
        return m_state.FailCreate(*this);
    }
    if (m_fullWidth > 0) {
        image->SetFullSize(static_cast<int32_t>(std::min<uint32_t>(m_fullWidth, INT32_MAX)),
                           static_cast<int32_t>(std::min<uint32_t>(m_fullHeight, INT32_MAX)));
    }
    JpegIccSegments segments;
    for (jpeg_saved_marker_ptr marker = m_decompressor.marker_list; marker != nullptr;
         marker = marker->next) {
        if (marker->marker == kIccMarker) {
            segments.Add(marker->data, marker->data_length);
        }
    }
    image->SetIccProfile(segments.Join());
    if (segments.Broken()) {
        m_state.Warn(kWarningProfileIgnored, "the colour profile's APP2 segments are incomplete");
    }
    if (!ReadRows()) {
        ReportEnd();
        // A reader stopped because the encoder gave up has nothing to add.
        return m_state.Fail(*this, image->GivenUp() ? Failure{} : JpegFailure(m_error));
    }
    // libjpeg is done with the image; turning it upright only moves pixels.
    if (m_orientation != 1 && !MakeUpright(*image, m_orientation)) {
        ReportEnd();
        return m_state.FailCreate(*this);
    }
    ReportEnd();
    Close();
    return 1;
}

// Rows go straight into the image, as many per call as libjpeg makes at
// once. A picture that is upright as stored hands each row on as soon as it
// is there; one that still has to be turned waits for the whole.
bool JpegReader::ReadRows() {
    if (setjmp(m_error.recovery) != 0) {
        return false;
    }
    ImageBuffer& image = *m_state.Image();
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
            m_rowPointers[i] = image.Row(static_cast<int32_t>(first + i));
        }
        const JDIMENSION read = jpeg_read_scanlines(&m_decompressor, m_rowPointers, count);
        const bool wanted = m_orientation == 1
                                ? image.PublishRows(static_cast<int32_t>(first + read))
                                : !image.GivenUp();
        if (!wanted) {
            return false;
        }
        for (JDIMENSION row = first; row < first + read; ++row) {
            ReportProgress(m_state.Callback(), kDecoding, row, m_height);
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
void JpegReader::AbsorbScansBeforeTheLast() {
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
bool JpegReader::ScanIsLast() {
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

void JpegReader::ReportEnd() {
    if (m_height > 0) {
        ReportProgress(m_state.Callback(), kDecoding, m_height - 1, m_height);
    }
}

int32_t JpegReader::Close() {
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
    if (m_decompressorActive) {
        jpeg_destroy_decompress(&m_decompressor);
    }
    m_state.Clear();
    m_decompressorActive = false;
    m_colour = false;
    m_width = 0;
    m_height = 0;
    m_orientation = 1;
    m_buffered = false;
    m_longEdgeLimit = 0;
    m_fullWidth = 0;
    m_fullHeight = 0;
    std::memset(&m_decompressor, 0, sizeof m_decompressor);
    return 1;
}

}  // namespace tolvane
