#include "engine/codecs/bmp_reader.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "engine/colour_profile.h"
#include "engine/file_helpers.h"
#include "engine/platform/file_system.h"

namespace tolvane {

namespace {

// File header (the Windows BITMAPFILEHEADER), little-endian throughout.
constexpr std::size_t kPixelDataOffsetField = 10;

// Bitmap header, at the start of the header block. A size of 12 marks the
// OS/2 core header; every other size begins like the Windows info header.
constexpr std::size_t kHeaderSizeField = 0;
constexpr uint32_t kCoreHeaderSize = 12;

constexpr std::size_t kCoreWidthField = 4;          // 16-bit unsigned
constexpr std::size_t kCoreHeightField = 6;         // 16-bit unsigned, rows bottom-up
constexpr std::size_t kCoreBitsPerPixelField = 10;  // 16-bit
constexpr std::size_t kCoreFieldsEnd = 12;

// The probe reads 32-bit values at these offsets, whichever the header kind.
constexpr std::size_t kProbeFirstField = 4;
constexpr std::size_t kProbeSecondField = 8;

constexpr std::size_t kInfoWidthField = 4;          // 32-bit signed
constexpr std::size_t kInfoHeightField = 8;         // 32-bit signed, negative: top-down
constexpr std::size_t kInfoBitsPerPixelField = 14;  // 16-bit
constexpr std::size_t kInfoCompressionField = 16;   // 32-bit
constexpr std::size_t kInfoFieldsEnd = 20;

// The version 5 info header (124 bytes) may embed a colour profile: its
// colour space type says so, and two fields place the profile's bytes,
// counted from the start of the info header (usually after the pixels).
constexpr std::size_t kInfoColourSpaceField = 56;
constexpr std::size_t kInfoProfileDataField = 112;
constexpr std::size_t kInfoProfileSizeField = 116;
constexpr std::size_t kVersion5HeaderSize = 124;
constexpr uint32_t kEmbeddedProfile = 0x4D424544;  // 'MBED'

constexpr int32_t kCompressionNone = 0;
// Bit fields at 24 bits carry masks that change nothing: the triples are
// still blue, green, red.
constexpr int32_t kCompressionBitFields = 3;
constexpr int32_t kSupportedBitsPerPixel = 24;

// Rows are read in blocks of about this size.
constexpr uint64_t kBlockBytes = 1 << 20;

constexpr const char* kEndsEarly = "the file ends before its pixels do";
constexpr const char* kHeaderCut = "the bitmap header is cut short";

int32_t ReadLe32Signed(const uint8_t* bytes) {
    return static_cast<int32_t>(ReadLe32(bytes));
}

// The length of the whole file; bitmaps may exceed what a 32-bit size holds.
std::optional<uint64_t> FileLength(std::FILE* file) {
    if (fseeko(file, 0, SEEK_END) != 0) {
        return std::nullopt;
    }
    const off_t length = ftello(file);
    if (length < 0 || fseeko(file, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(length);
}

// Bytes of one stored row: three per pixel, padded to a multiple of four.
// Worked out in 64 bits, since width x 24 wraps 32 bits for wide headers.
std::optional<uint32_t> FileRowLength(int32_t width) {
    if (width < 0) {
        return std::nullopt;
    }
    const uint64_t length = ((static_cast<uint64_t>(width) * 24 + 31) >> 3) & ~uint64_t{3};
    if (length > std::numeric_limits<uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(length);
}

}  // namespace

BmpReader::BmpReader() {
    Reset();
}

BmpReader::~BmpReader() {
    Close();
}

void BmpReader::Reset() {
    m_state.Clear();
    m_file = nullptr;
    m_fileHeader.fill(0);
    m_headerBlockLength = 0;
    m_headerBlock.reset();
    m_fileLength = 0;
    m_bitsPerPixel = 0;
    m_coreHeader = -1;
    m_bottomUp = -1;
    m_compression = -1;
    m_width = 0;
    m_height = 0;
}

int32_t BmpReader::Close() {
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
    Reset();
    return 1;
}

uint32_t BmpReader::PixelDataOffset() const {
    return ReadLe32(m_fileHeader.data() + kPixelDataOffsetField);
}

int32_t BmpReader::Open(const char* path, ImageBuffer* image, ProgressCallback callback) {
    Close();
    m_state.Begin();
    if (path == nullptr || image == nullptr) {
        return m_state.Refuse(*this);
    }
    m_file = platform::OpenForReading(path);
    if (m_file == nullptr) {
        return m_state.Refuse(*this);
    }
    const std::optional<uint64_t> fileLength = FileLength(m_file);
    if (!fileLength || !ReadExactly(m_file, m_fileHeader.data(), m_fileHeader.size())) {
        return m_state.Refuse(*this);
    }
    m_fileLength = *fileLength;
    const bool magicBm = m_fileHeader[0] == 'B' && m_fileHeader[1] == 'M';
    const bool magicBa = m_fileHeader[0] == 'B' && m_fileHeader[1] == 'A';
    if (!magicBm && !magicBa) {
        return m_state.Refuse(*this);
    }
    m_state.Recognise(kFormatBmp);

    // The header block runs up to the pixel data. An offset past the end of
    // the file would size this allocation by a number the file cannot back.
    const uint32_t pixelDataOffset = PixelDataOffset();
    if (pixelDataOffset <= kFileHeaderSize || pixelDataOffset > m_fileLength ||
        pixelDataOffset - kFileHeaderSize >
            static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        return m_state.Refuse(*this, Damaged("the pixel data's offset lies outside the file"));
    }
    m_headerBlockLength = static_cast<int32_t>(pixelDataOffset - kFileHeaderSize);
    const auto blockLength = static_cast<std::size_t>(m_headerBlockLength);
    m_headerBlock.reset(new (std::nothrow) uint8_t[blockLength]);
    if (m_headerBlock == nullptr) {
        return m_state.Refuse(*this, Failure{kReasonOutOfMemory});
    }
    if (std::fseek(m_file, kFileHeaderSize, SEEK_SET) != 0 ||
        !ReadExactly(m_file, m_headerBlock.get(), blockLength)) {
        return m_state.Refuse(*this, Damaged(kEndsEarly));
    }
    const uint8_t* block = m_headerBlock.get();

    // Fields are read up to byte 12 of a core header and byte 20 of an info
    // header (its compression field); a shorter block would be read past its
    // end.
    if (blockLength < kCoreFieldsEnd) {
        return m_state.Refuse(*this, Damaged(kHeaderCut));
    }
    m_coreHeader = ReadLe32(block + kHeaderSizeField) == kCoreHeaderSize ? 1 : 0;
    if (m_coreHeader == 0 && blockLength < kInfoFieldsEnd) {
        return m_state.Refuse(*this, Damaged(kHeaderCut));
    }

    // One test for both kinds: for a core header these 32-bit values span
    // width and height, then planes and bits per pixel, so a core height of
    // 0x8000 or more fails it.
    if (ReadLe32Signed(block + kProbeFirstField) < 1 || ReadLe32(block + kProbeSecondField) == 0) {
        return m_state.Refuse(*this, Damaged("the header gives no width or no height"));
    }

    if (m_coreHeader == 1) {
        m_width = ReadLe16(block + kCoreWidthField);
        m_height = ReadLe16(block + kCoreHeightField);
        m_bottomUp = 1;
        m_compression = kCompressionNone;
        m_bitsPerPixel = ReadLe16(block + kCoreBitsPerPixelField);
    } else {
        const int32_t signedHeight = ReadLe32Signed(block + kInfoHeightField);
        // -2^31 has no 32-bit magnitude.
        if (signedHeight == std::numeric_limits<int32_t>::min()) {
            return m_state.Refuse(*this, Damaged("the header's height is out of range"));
        }
        m_width = ReadLe32Signed(block + kInfoWidthField);
        m_height = signedHeight < 0 ? -signedHeight : signedHeight;
        m_bottomUp = signedHeight >= 0 ? 1 : 0;
        m_compression = ReadLe32Signed(block + kInfoCompressionField);
        m_bitsPerPixel = ReadLe16(block + kInfoBitsPerPixelField);
    }

    // RLE8 and RLE4 (1 and 2) are refused whatever the depth field says.
    if (m_compression != kCompressionNone && m_compression != kCompressionBitFields) {
        return m_state.Refuse(*this, Unsupported(kVariantBmpCompression,
                                                 "compression " + std::to_string(m_compression)));
    }
    if (m_bitsPerPixel != kSupportedBitsPerPixel) {
        return m_state.Refuse(*this, Unsupported(kVariantBmpDepth, std::to_string(m_bitsPerPixel) +
                                                                       " bits per pixel"));
    }
    return m_state.Accept(image, callback);
}

int32_t BmpReader::Decode() {
    Failure failure{kReasonInternal};
    try {
        if (DecodeRows(failure)) {
            Close();
            return 1;
        }
    } catch (const std::bad_alloc&) {
        failure = Failure{kReasonOutOfMemory};
    } catch (...) {
        failure = Failure{kReasonInternal};
    }
    ReportProgress(m_state.Callback(), kDecoding, m_height - 1, m_height);
    return m_state.Fail(*this, failure);
}

// The profile a version 5 header embeds; nothing for any other header, a
// linked profile, or one that does not lie within the file.
std::vector<uint8_t> BmpReader::EmbeddedProfile() {
    const uint8_t* block = m_headerBlock.get();
    const auto blockLength = static_cast<std::size_t>(m_headerBlockLength);
    if (m_coreHeader != 0 || blockLength < kVersion5HeaderSize ||
        ReadLe32(block + kHeaderSizeField) < kVersion5HeaderSize ||
        ReadLe32(block + kInfoColourSpaceField) != kEmbeddedProfile) {
        return {};
    }
    const uint64_t offset = kFileHeaderSize + uint64_t{ReadLe32(block + kInfoProfileDataField)};
    const uint32_t size = ReadLe32(block + kInfoProfileSizeField);
    if (size == 0 || size > kMaxIccProfileBytes || offset + size > m_fileLength) {
        return {};
    }
    try {
        std::vector<uint8_t> profile(size);
        if (fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
            !ReadExactly(m_file, profile.data(), profile.size())) {
            return {};
        }
        return profile;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

bool BmpReader::DecodeRows(Failure& failure) {
    ImageBuffer* image = m_state.Image();
    if (!m_state.Opened() || image == nullptr) {
        return false;
    }
    const std::optional<uint32_t> rowLength = FileRowLength(m_width);
    if (!rowLength) {
        failure = Failure{kReasonTooLarge};
        return false;
    }
    // A file too short for its rows fails before a pixel store of the size
    // the header claims is made.
    const uint64_t pixelBytes = static_cast<uint64_t>(*rowLength) * static_cast<uint64_t>(m_height);
    if (PixelDataOffset() + pixelBytes > m_fileLength) {
        failure = Damaged(kEndsEarly);
        return false;
    }
    if (!image->Create(m_width, m_height, 24, 0)) {
        failure = ReaderState::CreateFailure(*image);
        return false;
    }
    image->SetIccProfile(EmbeddedProfile());
    // Rows are read a block at a time. A bottom-up file keeps its top row
    // last, so its blocks are read from the end of the file backwards: the
    // image still fills from the top, and each row can be handed on as soon
    // as it is there.
    const uint32_t blockRows = static_cast<uint32_t>(
        std::clamp<uint64_t>(kBlockBytes / *rowLength, 1, static_cast<uint64_t>(m_height)));
    std::unique_ptr<uint8_t[]> block(new (std::nothrow)
                                         uint8_t[static_cast<std::size_t>(blockRows) * *rowLength]);
    if (block == nullptr) {
        failure = Failure{kReasonOutOfMemory};
        return false;
    }
    const auto height = static_cast<uint32_t>(m_height);
    for (uint32_t top = 0; top < height; top += blockRows) {
        const uint32_t rows = std::min(blockRows, height - top);
        // The block's first row in file order.
        const uint32_t firstFileRow = m_bottomUp == 1 ? height - top - rows : top;
        const uint64_t offset =
            PixelDataOffset() + static_cast<uint64_t>(firstFileRow) * *rowLength;
        if (fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
            !ReadExactly(m_file, block.get(), static_cast<std::size_t>(rows) * *rowLength)) {
            failure = Damaged(kEndsEarly);
            return false;
        }
        for (uint32_t i = 0; i < rows; ++i) {
            const uint32_t y = top + i;
            const uint32_t inBlock = m_bottomUp == 1 ? rows - 1 - i : i;
            const uint8_t* in = block.get() + static_cast<std::size_t>(inBlock) * *rowLength;
            uint8_t* out = image->Row(static_cast<int32_t>(y));
            for (int32_t x = 0; x < m_width; ++x) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out += 3;
                in += 3;
            }
            if (!image->PublishRows(static_cast<int32_t>(y) + 1)) {
                failure = Failure{};  // the encoder gave up
                return false;
            }
            ReportProgress(m_state.Callback(), kDecoding, y, m_height);
        }
    }
    ReportProgress(m_state.Callback(), kDecoding, m_height - 1, m_height);
    return true;
}

}  // namespace tolvane
