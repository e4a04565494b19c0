#include "engine/codecs/bmp_reader.h"

#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cerrno>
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

// ---- the file's layout, little-endian throughout ----------------------------

// File header (the Windows BITMAPFILEHEADER).
constexpr std::size_t kPixelDataOffsetField = 10;

// Bitmap header, at the start of the header block. Its size says which kind
// it is: 12 the OS/2 core header, 16 to 39 and 64 the OS/2 second version
// (which writers may cut short after any field), every other size a Windows
// info header or one of its longer versions (52, 56, 108, 124).
constexpr std::size_t kHeaderSizeField = 0;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kOs2ShortHeaderSize = 16;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kOs2HeaderSize = 64;

constexpr std::size_t kCoreWidthField = 4;          // 16-bit unsigned
constexpr std::size_t kCoreHeightField = 6;         // 16-bit unsigned, rows bottom-up
constexpr std::size_t kCoreBitsPerPixelField = 10;  // 16-bit
constexpr std::size_t kCoreFieldsEnd = 12;
constexpr std::size_t kCorePaletteEntryBytes = 3;  // blue, green, red

// The probe reads 32-bit values at these offsets, whichever the header kind.
constexpr std::size_t kProbeFirstField = 4;
constexpr std::size_t kProbeSecondField = 8;

constexpr std::size_t kInfoWidthField = 4;          // 32-bit signed
constexpr std::size_t kInfoHeightField = 8;         // 32-bit signed, negative: top-down
constexpr std::size_t kInfoBitsPerPixelField = 14;  // 16-bit
constexpr std::size_t kInfoCompressionField = 16;   // 32-bit; absent from a 16-byte OS/2 header
constexpr std::size_t kInfoFieldsEnd = 20;
constexpr std::size_t kInfoColoursUsedField = 32;  // 32-bit, 0: one entry per index
constexpr std::size_t kInfoPaletteEntryBytes = 4;  // blue, green, red, unused

// Bit-field masks of red, green and blue: inside headers of 52 bytes and
// more, right after a 40-byte header, at the same offset either way. An
// alpha mask follows inside headers of 56 bytes and more, or after a 40-byte
// header when the compression names all four masks.
constexpr std::size_t kRedMaskField = 40;
constexpr std::size_t kAlphaMaskField = 52;
constexpr std::size_t kColourMasksEnd = 52;
constexpr std::size_t kAlphaMaskEnd = 56;

// The version 5 info header (124 bytes) may embed a colour profile: its
// colour space type says so, and two fields place the profile's bytes,
// counted from the start of the info header (usually after the pixels).
constexpr std::size_t kInfoColourSpaceField = 56;
constexpr std::size_t kInfoProfileDataField = 112;
constexpr std::size_t kInfoProfileSizeField = 116;
constexpr std::size_t kVersion5HeaderSize = 124;
constexpr uint32_t kEmbeddedProfile = 0x4D424544;  // 'MBED'

constexpr int32_t kCompressionNone = 0;
constexpr int32_t kCompressionRle8 = 1;
constexpr int32_t kCompressionRle4 = 2;
// Bit fields at 24 bits carry masks that change nothing: the triples are
// still blue, green, red.
constexpr int32_t kCompressionBitFields = 3;
constexpr int32_t kCompressionJpeg = 4;
constexpr int32_t kCompressionPng = 5;
// Windows CE's bit fields with an alpha mask after the colour masks.
constexpr int32_t kCompressionAlphaBitFields = 6;
// The same numbers mean other things in an OS/2 second-version header.
constexpr int32_t kOs2CompressionHuffman = 3;
constexpr int32_t kOs2CompressionRle24 = 4;

// Masks of 16- and 32-bit pixels without bit fields: 5-5-5 and 8-8-8.
constexpr uint32_t kDefaultMasks16[3] = {0x7C00, 0x03E0, 0x001F};
constexpr uint32_t kDefaultMasks32[3] = {0xFF0000, 0x00FF00, 0x0000FF};

// Run-length data: a count and a value; a count of 0 makes the value a code.
constexpr uint8_t kRunEndOfLine = 0;
constexpr uint8_t kRunEndOfPicture = 1;
constexpr uint8_t kRunDelta = 2;  // followed by a move right and a move up
constexpr std::size_t kRunLongestAbsolute = 255;

// Plain runs code at most 255 pixels in two bytes; only delta moves skip
// more. A run-length picture of more than 16 million pixels must have a byte
// of data for every 255 of them, or a header that claims gigapixels over a
// few bytes would have a pixel store of that size made.
constexpr uint64_t kRunLengthFreePixels = uint64_t{1} << 24;
constexpr uint64_t kMaxRunLengthExpansion = 255;

// Rows are read in blocks of about this size.
constexpr uint64_t kBlockBytes = 1 << 20;

constexpr const char* kEndsEarly = "the file ends before its pixels do";
constexpr const char* kHeaderCut = "the bitmap header is cut short";

int32_t ReadLe32Signed(const uint8_t* bytes) {
    return static_cast<int32_t>(ReadLe32(bytes));
}

// Every size the header implies is worked out in 64 bits from 32-bit
// fields, where no product of two of them can wrap, and used only when it
// fits in 32 bits.
std::optional<uint32_t> Fits32(uint64_t size) {
    if (size > std::numeric_limits<uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(size);
}

// Bytes of one stored row: width x depth bits, padded to a multiple of four
// bytes.
std::optional<uint32_t> FileRowLength(int32_t width, int32_t bitsPerPixel) {
    if (width < 0 || bitsPerPixel < 1) {
        return std::nullopt;
    }
    const uint64_t bits = static_cast<uint64_t>(width) * static_cast<uint64_t>(bitsPerPixel);
    return Fits32(((bits + 31) >> 5) << 2);
}

enum class HeaderKind { kCore, kOs2, kInfo };

HeaderKind KindOf(uint32_t headerSize) {
    if (headerSize == kCoreHeaderSize) {
        return HeaderKind::kCore;
    }
    if ((headerSize >= kOs2ShortHeaderSize && headerSize < kInfoHeaderSize) ||
        headerSize == kOs2HeaderSize) {
        return HeaderKind::kOs2;
    }
    return HeaderKind::kInfo;
}

bool IsPaletteDepth(int32_t bitsPerPixel) {
    return bitsPerPixel == 1 || bitsPerPixel == 2 || bitsPerPixel == 4 || bitsPerPixel == 8;
}

// The depths each compression this reader decodes goes with.
bool CompressionFitsDepth(int32_t compression, int32_t bitsPerPixel) {
    switch (compression) {
        case kCompressionNone:
            return IsPaletteDepth(bitsPerPixel) || bitsPerPixel == 16 || bitsPerPixel == 24 ||
                   bitsPerPixel == 32;
        case kCompressionRle8:
            return bitsPerPixel == 8;
        case kCompressionRle4:
            return bitsPerPixel == 4;
        case kCompressionBitFields:
            return bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
        case kCompressionAlphaBitFields:
            return bitsPerPixel == 16 || bitsPerPixel == 32;
        default:
            return false;
    }
}

// A mask's bits must lie next to each other, for them to be one number.
bool Contiguous(uint32_t mask) {
    const uint32_t bits = mask >> std::countr_zero(mask);
    return (bits & (bits + 1)) == 0;
}

// ---- 16- and 32-bit pixels --------------------------------------------------

// One channel's masked bits and the 8-bit level each value of them gives:
// value x 255 / largest value, rounded, so that a channel of any width
// spans 0 to 255. Channels wider than 16 bits keep their top 16 for the
// table's sake, well past what 8 bits can tell apart.
class ChannelLevels {
  public:
    ChannelLevels() = default;
    explicit ChannelLevels(const BmpReader::Channel& channel)
        : m_mask(channel.mask), m_shift(channel.shift) {
        const int bits = std::popcount(channel.mask);
        m_drop = static_cast<uint32_t>(std::max(bits - 16, 0));
        const uint32_t largest = (uint32_t{1} << (bits - static_cast<int>(m_drop))) - 1;
        m_levels.resize(static_cast<std::size_t>(largest) + 1);
        for (uint32_t value = 0; value <= largest; ++value) {
            m_levels[value] =
                largest == 0
                    ? 0
                    : static_cast<uint8_t>((uint64_t{value} * 255 + largest / 2) / largest);
        }
    }
    uint8_t Level(uint32_t pixel) const {
        return m_levels[((pixel & m_mask) >> m_shift) >> m_drop];
    }

  private:
    uint32_t m_mask = 0;
    uint32_t m_shift = 0;
    uint32_t m_drop = 0;
    std::vector<uint8_t> m_levels;
};

// A row of 16- or 32-bit pixels into red, green, blue, with alpha first
// when the picture keeps it.
void UnpackMaskedRow(const uint8_t* in, int32_t width, int32_t bitsPerPixel,
                     const ChannelLevels (&channels)[4], bool alpha, uint8_t* out) {
    const std::size_t step = bitsPerPixel == 16 ? 2 : 4;
    for (int32_t x = 0; x < width; ++x, in += step) {
        const uint32_t pixel = step == 2 ? ReadLe16(in) : ReadLe32(in);
        if (alpha) {
            *out++ = channels[3].Level(pixel);
        }
        out[0] = channels[0].Level(pixel);
        out[1] = channels[1].Level(pixel);
        out[2] = channels[2].Level(pixel);
        out += 3;
    }
}

// A row of 24-bit blue, green, red triples into red, green, blue.
void UnpackBgrRow(const uint8_t* in, int32_t width, uint8_t* out) {
    for (int32_t x = 0; x < width; ++x) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out += 3;
        in += 3;
    }
}

// A row of 1-, 2-, 4- or 8-bit indices, leftmost pixel in the high bits,
// one index a byte; gives the largest index.
uint32_t UnpackIndexRow(const uint8_t* in, int32_t width, int32_t bitsPerPixel, uint8_t* out) {
    if (bitsPerPixel == 8) {
        std::memcpy(out, in, static_cast<std::size_t>(width));
        return *std::max_element(out, out + width);
    }
    const int perByte = 8 / bitsPerPixel;
    const auto valueMask = static_cast<uint8_t>((1u << bitsPerPixel) - 1);
    uint8_t largest = 0;
    for (int32_t x = 0; x < width; ++x) {
        const int slot = x % perByte;
        const int shift = 8 - bitsPerPixel * (slot + 1);
        const auto index = static_cast<uint8_t>((in[x / perByte] >> shift) & valueMask);
        out[x] = index;
        largest = std::max(largest, index);
    }
    return largest;
}

// ---- run-length data --------------------------------------------------------

// The pixel data from where the file is, a byte at a time, read in blocks.
class ByteSource {
  public:
    ByteSource(std::FILE* file, uint64_t length) : m_file(file), m_left(length) {}

    bool Next(uint8_t& byte) {
        if (m_position == m_end && !Refill()) {
            return false;
        }
        byte = m_block[m_position++];
        return true;
    }
    bool Read(uint8_t* out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!Next(out[i])) {
                return false;
            }
        }
        return true;
    }
    // Whether reading stopped on a failure of the file rather than its end,
    // and the system's error number then.
    bool Failed() const { return m_error != 0; }
    int Error() const { return m_error; }

  private:
    static constexpr std::size_t kBlock = 64 * 1024;

    bool Refill() {
        if (m_left == 0) {
            return false;
        }
        if (m_block.empty()) {
            m_block.resize(kBlock);
        }
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(m_left, kBlock));
        errno = 0;
        m_end = std::fread(m_block.data(), 1, want, m_file);
        m_position = 0;
        m_left = m_end < want ? 0 : m_left - want;
        if (m_end < want && std::ferror(m_file) != 0) {
            m_error = errno != 0 ? errno : EIO;
        }
        return m_end > 0;
    }

    std::FILE* m_file;
    uint64_t m_left;
    std::vector<uint8_t> m_block;
    std::size_t m_position = 0;
    std::size_t m_end = 0;
    int m_error = 0;
};

// Where run-length data puts its pixels: a position in the picture that
// counts rows in the file's order, and what went wrong on the way. Pixels
// a run never reaches keep the store's zero, palette index 0.
class RunLengthCanvas {
  public:
    RunLengthCanvas(ImageBuffer& image, bool bottomUp, ProgressCallback callback)
        : m_image(image), m_bottomUp(bottomUp), m_callback(callback) {}

    bool InPicture() const { return m_fileRow < m_image.Height(); }
    // The last row's pixels are all there: nothing is missing, end marker
    // or not.
    bool Complete() const {
        return m_fileRow >= m_image.Height() ||
               (m_fileRow == m_image.Height() - 1 && m_x >= static_cast<uint32_t>(m_image.Width()));
    }

    // `count` pixels from the current position on, pixel i being
    // `pixel(i)`; those past the row's end are dropped.
    template <typename Pixel>
    void Put(uint32_t count, Pixel pixel) {
        const auto width = static_cast<uint32_t>(m_image.Width());
        const uint32_t fit = m_x >= width ? 0 : std::min(count, width - m_x);
        uint8_t* out = Row() + m_x;
        for (uint32_t i = 0; i < fit; ++i) {
            out[i] = pixel(i);
            m_largestIndex = std::max<uint32_t>(m_largestIndex, out[i]);
        }
        m_clipped = m_clipped || fit < count;
        m_x = std::min(m_x + count, width);
    }
    void EndOfLine() { MoveTo(0, m_fileRow + 1); }
    void Delta(uint32_t right, uint32_t up) {
        const auto width = static_cast<uint32_t>(m_image.Width());
        const int64_t row = int64_t{m_fileRow} + up;
        m_pastPicture = m_pastPicture || row >= m_image.Height();
        MoveTo(std::min(m_x + right, width), row);
    }
    // Reports every row not reported yet.
    void Finish() { ReportRowsBefore(m_image.Height()); }
    // The encoder failed: the picture is no longer wanted.
    bool GivenUp() const { return m_image.GivenUp(); }

    bool Clipped() const { return m_clipped; }
    bool PastPicture() const { return m_pastPicture; }
    uint32_t LargestIndex() const { return m_largestIndex; }

  private:
    uint8_t* Row() const {
        const int32_t height = m_image.Height();
        return m_image.Row(m_bottomUp ? height - 1 - m_fileRow : m_fileRow);
    }
    void MoveTo(uint32_t x, int64_t fileRow) {
        const int32_t row = static_cast<int32_t>(std::min<int64_t>(fileRow, m_image.Height()));
        ReportRowsBefore(row);
        m_fileRow = row;
        m_x = x;
    }
    void ReportRowsBefore(int32_t fileRow) {
        for (; m_reported < fileRow; ++m_reported) {
            ReportProgress(m_callback, kDecoding, m_reported, m_image.Height());
        }
    }

    ImageBuffer& m_image;
    bool m_bottomUp;
    ProgressCallback m_callback;
    int32_t m_fileRow = 0;
    uint32_t m_x = 0;
    int32_t m_reported = 0;
    uint32_t m_largestIndex = 0;
    bool m_clipped = false;
    bool m_pastPicture = false;
};

// Index i of a run of two alternating 4-bit values, high one first.
uint8_t Nibble(uint8_t pair, uint32_t i) {
    return static_cast<uint8_t>(i % 2 == 0 ? pair >> 4 : pair & 0x0F);
}

enum class RunLengthEnd { kMarker, kPictureFull, kDataEnded, kGivenUp };

// Decodes RLE8 or RLE4 data onto the canvas, up to the end-of-picture code,
// the end of the last row, or the end of the data.
RunLengthEnd DecodeRuns(ByteSource& source, bool fourBits, RunLengthCanvas& canvas) {
    uint8_t absolute[kRunLongestAbsolute + 1];
    while (canvas.InPicture()) {
        uint8_t count = 0;
        uint8_t value = 0;
        if (!source.Next(count) || !source.Next(value)) {
            return RunLengthEnd::kDataEnded;
        }
        if (count > 0) {
            if (fourBits) {
                canvas.Put(count, [value](uint32_t i) { return Nibble(value, i); });
            } else {
                canvas.Put(count, [value](uint32_t) { return value; });
            }
            continue;
        }
        switch (value) {
            case kRunEndOfLine:
                canvas.EndOfLine();
                if (canvas.GivenUp()) {
                    return RunLengthEnd::kGivenUp;
                }
                break;
            case kRunEndOfPicture:
                return RunLengthEnd::kMarker;
            case kRunDelta: {
                uint8_t move[2];
                if (!source.Read(move, sizeof move)) {
                    return RunLengthEnd::kDataEnded;
                }
                canvas.Delta(move[0], move[1]);
                if (canvas.GivenUp()) {
                    return RunLengthEnd::kGivenUp;
                }
                break;
            }
            default: {
                // Absolute: `value` pixels stored as they are, padded to an
                // even number of bytes.
                const std::size_t bytes = fourBits ? (value + 1u) / 2 : value;
                if (!source.Read(absolute, bytes + bytes % 2)) {
                    return RunLengthEnd::kDataEnded;
                }
                if (fourBits) {
                    canvas.Put(value, [&](uint32_t i) { return Nibble(absolute[i / 2], i); });
                } else {
                    canvas.Put(value, [&](uint32_t i) { return absolute[i]; });
                }
                break;
            }
        }
    }
    return RunLengthEnd::kPictureFull;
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
    m_headerSize = 0;
    m_bitsPerPixel = 0;
    m_coreHeader = -1;
    m_bottomUp = -1;
    m_compression = -1;
    m_width = 0;
    m_height = 0;
    m_channels = {};
    m_alpha = false;
    m_palette = std::vector<PaletteEntry>();
    m_why = std::string();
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

bool BmpReader::IsRunLength() const {
    return m_compression == kCompressionRle8 || m_compression == kCompressionRle4;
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
    // Bitmaps may exceed what a 32-bit size holds.
    if (!platform::StreamFileSize(m_file, m_fileLength) ||
        !ReadExactly(m_file, m_fileHeader.data(), m_fileHeader.size())) {
        return m_state.Refuse(*this);
    }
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
    Failure failure;
    try {
        if (!ReadHeaders(failure) || !ReadMasks(failure) || !ReadPalette(failure)) {
            return m_state.Refuse(*this, failure);
        }
    } catch (const std::bad_alloc&) {
        return m_state.Refuse(*this, Failure{kReasonOutOfMemory});
    }
    return m_state.Accept(image, callback);
}

// The picture's size, depth and compression, and whether this reader reads
// that kind of bitmap.
bool BmpReader::ReadHeaders(Failure& failure) {
    const uint8_t* block = m_headerBlock.get();
    const auto blockLength = static_cast<std::size_t>(m_headerBlockLength);

    // Fields are read up to byte 12 of a core header, byte 16 of a short
    // OS/2 header and byte 20 of the others (their compression field); a
    // shorter block would be read past its end.
    if (blockLength < kCoreFieldsEnd) {
        failure = Damaged(kHeaderCut);
        return false;
    }
    m_headerSize = ReadLe32(block + kHeaderSizeField);
    const HeaderKind kind = KindOf(m_headerSize);
    const bool hasCompression = kind == HeaderKind::kInfo || m_headerSize >= kInfoFieldsEnd;
    m_coreHeader = kind == HeaderKind::kCore ? 1 : 0;
    if (m_coreHeader == 0 &&
        blockLength < (hasCompression ? kInfoFieldsEnd : kOs2ShortHeaderSize)) {
        failure = Damaged(kHeaderCut);
        return false;
    }

    // One test for both kinds: for a core header these 32-bit values span
    // width and height, then planes and bits per pixel, so a core height of
    // 0x8000 or more fails it.
    if (ReadLe32Signed(block + kProbeFirstField) < 1 || ReadLe32(block + kProbeSecondField) == 0) {
        failure = Damaged("the header gives no width or no height");
        return false;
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
            failure = Damaged("the header's height is out of range");
            return false;
        }
        m_width = ReadLe32Signed(block + kInfoWidthField);
        m_height = signedHeight < 0 ? -signedHeight : signedHeight;
        m_bottomUp = signedHeight >= 0 ? 1 : 0;
        m_compression =
            hasCompression ? ReadLe32Signed(block + kInfoCompressionField) : kCompressionNone;
        m_bitsPerPixel = ReadLe16(block + kInfoBitsPerPixelField);
    }

    if (kind == HeaderKind::kOs2 && m_compression == kOs2CompressionHuffman) {
        failure = Unsupported(kVariantBmpCompression, "OS/2 Huffman compression");
        return false;
    }
    if (kind == HeaderKind::kOs2 && m_compression == kOs2CompressionRle24) {
        failure = Unsupported(kVariantBmpCompression, "OS/2 24-bit run-length compression");
        return false;
    }
    switch (m_compression) {
        case kCompressionJpeg:
            failure = Unsupported(kVariantBmpEmbeddedJpeg, "the pixels are a JPEG stream");
            return false;
        case kCompressionPng:
            failure = Unsupported(kVariantBmpEmbeddedPng, "the pixels are a PNG stream");
            return false;
        case kCompressionNone:
        case kCompressionRle8:
        case kCompressionRle4:
        case kCompressionBitFields:
        case kCompressionAlphaBitFields:
            break;
        default:
            m_why = "compression " + std::to_string(static_cast<uint32_t>(m_compression));
            failure = Unsupported(kVariantBmpCompression, m_why);
            return false;
    }
    if (!CompressionFitsDepth(m_compression, m_bitsPerPixel)) {
        m_why = std::to_string(m_bitsPerPixel) + " bits per pixel";
        if (m_compression == kCompressionNone) {
            failure = Unsupported(kVariantBmpDepth, m_why);
            return false;
        }
        // A compression that cannot go with the depth: one of the two fields
        // is wrong, and there is no telling which.
        m_why = "compression " + std::to_string(m_compression) + " with " + m_why;
        failure = Damaged(m_why);
        return false;
    }
    return true;
}

// Where each channel of a 16- or 32-bit pixel lies.
bool BmpReader::ReadMasks(Failure& failure) {
    if (m_bitsPerPixel != 16 && m_bitsPerPixel != 32) {
        return true;
    }
    const uint8_t* block = m_headerBlock.get();
    const auto blockLength = static_cast<std::size_t>(m_headerBlockLength);
    uint32_t masks[4] = {};
    const uint32_t* defaults = m_bitsPerPixel == 16 ? kDefaultMasks16 : kDefaultMasks32;
    std::copy(defaults, defaults + 3, masks);
    if (m_compression == kCompressionBitFields || m_compression == kCompressionAlphaBitFields) {
        const bool alphaField =
            m_headerSize >= kAlphaMaskEnd || m_compression == kCompressionAlphaBitFields;
        if (blockLength < (alphaField ? kAlphaMaskEnd : kColourMasksEnd)) {
            failure = Damaged("the colour masks are cut short");
            return false;
        }
        uint32_t given[4] = {};
        for (std::size_t i = 0; i < 3; ++i) {
            given[i] = ReadLe32(block + kRedMaskField + 4 * i);
        }
        given[3] = alphaField ? ReadLe32(block + kAlphaMaskField) : 0;
        // Masks of nothing at all stand for the usual layout.
        if ((given[0] | given[1] | given[2]) != 0) {
            std::copy(given, given + 4, masks);
        }
    }
    const uint64_t pixelBits = (uint64_t{1} << m_bitsPerPixel) - 1;
    for (std::size_t i = 0; i < 4; ++i) {
        if (masks[i] == 0) {
            continue;
        }
        if (masks[i] > pixelBits || !Contiguous(masks[i])) {
            failure = Damaged("a colour mask is not one run of the pixel's bits");
            return false;
        }
        m_channels[i] = Channel{masks[i], static_cast<uint32_t>(std::countr_zero(masks[i]))};
    }
    m_alpha = masks[3] != 0;
    return true;
}

// The palette of a palette depth: after the header, one entry per index
// unless the header counts fewer. Entries the file has no room for are
// missing, and pixels that use them show black.
bool BmpReader::ReadPalette(Failure& failure) {
    if (!IsPalette()) {
        return true;
    }
    const uint8_t* block = m_headerBlock.get();
    const auto blockLength = static_cast<std::size_t>(m_headerBlockLength);
    // Info headers of fewer than 16 bytes are not headers anyone wrote; with
    // one, there is no telling where the palette starts.
    if (m_coreHeader == 0 && m_headerSize < kOs2ShortHeaderSize) {
        m_why = "a header of " + std::to_string(m_headerSize) + " bytes";
        failure = Damaged(m_why);
        return false;
    }
    const std::size_t entryBytes =
        m_coreHeader == 1 ? kCorePaletteEntryBytes : kInfoPaletteEntryBytes;
    const std::size_t start = m_coreHeader == 1 ? kCoreHeaderSize : m_headerSize;
    const uint32_t perIndex = uint32_t{1} << m_bitsPerPixel;
    uint32_t claimed = perIndex;
    if (m_coreHeader == 0 && m_headerSize >= kInfoColoursUsedField + 4 &&
        blockLength >= kInfoColoursUsedField + 4) {
        const uint32_t used = ReadLe32(block + kInfoColoursUsedField);
        claimed = used == 0 ? perIndex : used;
    }
    const std::size_t room = start < blockLength ? (blockLength - start) / entryBytes : 0;
    // More entries than indices is harmless when the file holds them (the
    // rest go unused); a count that neither the depth nor the file backs is
    // a damaged header.
    if (claimed > perIndex && claimed > room) {
        m_why = "the palette claims " + std::to_string(claimed) + " entries";
        failure = Damaged(m_why);
        return false;
    }
    const std::size_t count = std::min<std::size_t>({claimed, perIndex, room});
    if (count == 0) {
        failure = Damaged("the bitmap has no palette");
        return false;
    }
    m_palette.resize(count);
    const uint8_t* entry = block + start;
    for (PaletteEntry& colour : m_palette) {
        colour = PaletteEntry{entry[2], entry[1], entry[0]};
        entry += entryBytes;
    }
    return true;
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

// The image in the form the pixels need, with its palette and profile, before
// any row is handed on.
bool BmpReader::CreateImage(ImageBuffer& image, bool rowByRow, Failure& failure) {
    const uint32_t bits = IsPalette() ? 8 : (m_alpha ? 32 : 24);
    const int32_t paletteSize = IsPalette() ? static_cast<int32_t>(m_palette.size()) : 0;
    const bool created = rowByRow ? image.CreateStreaming(m_width, m_height, bits, paletteSize, 1)
                                  : image.Create(m_width, m_height, bits, paletteSize);
    if (!created) {
        failure = ReaderState::CreateFailure(image);
        return false;
    }
    if (IsPalette()) {
        std::copy(m_palette.begin(), m_palette.end(), image.PaletteEntries());
    }
    image.SetIccProfile(EmbeddedProfile());
    return true;
}

void BmpReader::WarnOfMissingEntries(uint32_t largestIndex) {
    if (IsPalette() && largestIndex >= m_palette.size()) {
        m_state.Warn(kWarningCorruptData,
                     "pixels use palette entries the file does not have; they are black");
    }
}

bool BmpReader::DecodeRows(Failure& failure) {
    ImageBuffer* image = m_state.Image();
    if (!m_state.Opened() || image == nullptr) {
        return false;
    }
    return IsRunLength() ? DecodeRunLength(*image, failure) : DecodeStoredRows(*image, failure);
}

bool BmpReader::DecodeStoredRows(ImageBuffer& image, Failure& failure) {
    const std::optional<uint32_t> rowLength = FileRowLength(m_width, m_bitsPerPixel);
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
    // Stored rows come out one at a time, top row first.
    if (!CreateImage(image, true, failure)) {
        return false;
    }
    ChannelLevels channels[4];
    if (m_bitsPerPixel == 16 || m_bitsPerPixel == 32) {
        for (std::size_t i = 0; i < 4; ++i) {
            channels[i] = ChannelLevels(m_channels[i]);
        }
    }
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
    uint32_t largestIndex = 0;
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
            uint8_t* out = image.Row(static_cast<int32_t>(y));
            if (IsPalette()) {
                largestIndex =
                    std::max(largestIndex, UnpackIndexRow(in, m_width, m_bitsPerPixel, out));
            } else if (m_bitsPerPixel == 24) {
                UnpackBgrRow(in, m_width, out);
            } else {
                UnpackMaskedRow(in, m_width, m_bitsPerPixel, channels, m_alpha, out);
            }
            if (!image.PublishRows(static_cast<int32_t>(y) + 1)) {
                failure = Failure{};  // the encoder gave up
                return false;
            }
            ReportProgress(m_state.Callback(), kDecoding, y, m_height);
        }
    }
    WarnOfMissingEntries(largestIndex);
    ReportProgress(m_state.Callback(), kDecoding, m_height - 1, m_height);
    return true;
}

// Run-length rows may be left, skipped or clipped in any order, so the
// picture is decoded whole into the image, then handed on.
bool BmpReader::DecodeRunLength(ImageBuffer& image, Failure& failure) {
    const uint64_t dataLength = m_fileLength - PixelDataOffset();
    const uint64_t pixels = static_cast<uint64_t>(m_width) * static_cast<uint64_t>(m_height);
    if (pixels > kRunLengthFreePixels && pixels / kMaxRunLengthExpansion > dataLength) {
        failure = Damaged("the run-length data is far too short for the picture's size");
        return false;
    }
    if (!CreateImage(image, false, failure)) {
        return false;
    }
    if (fseeko(m_file, static_cast<off_t>(PixelDataOffset()), SEEK_SET) != 0) {
        failure = Damaged(kEndsEarly);
        return false;
    }
    ByteSource source(m_file, dataLength);
    RunLengthCanvas canvas(image, m_bottomUp == 1, m_state.Callback());
    const RunLengthEnd end = DecodeRuns(source, m_compression == kCompressionRle4, canvas);
    if (end == RunLengthEnd::kGivenUp) {
        failure = Failure{};  // the encoder gave up
        return false;
    }
    if (source.Failed()) {
        failure = ReadingFailure(source.Error());
        return false;
    }
    if (canvas.Clipped()) {
        m_state.Warn(kWarningCorruptData,
                     "a run goes past the end of its row; the rest is dropped");
    }
    if (canvas.PastPicture()) {
        m_state.Warn(kWarningCorruptData, "a delta moves past the picture's last row");
    }
    if (end == RunLengthEnd::kDataEnded && !canvas.Complete()) {
        m_state.Warn(kWarningDataEndedEarly,
                     "the run-length data ends before the picture does; the rest is left at the "
                     "palette's first colour");
    }
    WarnOfMissingEntries(canvas.LargestIndex());
    canvas.Finish();
    ReportProgress(m_state.Callback(), kDecoding, m_height - 1, m_height);
    if (!image.PublishRows(m_height)) {
        failure = Failure{};  // the encoder gave up
        return false;
    }
    return true;
}

}  // namespace tolvane
