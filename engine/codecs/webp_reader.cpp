#include "engine/codecs/webp_reader.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "engine/colour_profile.h"
#include "engine/platform/file_system.h"

namespace tolvane {
namespace {

// The RIFF header: "RIFF", the size of what follows, "WEBP"; then chunks of
// a four-character code, a payload size and the payload, padded to even.
constexpr std::size_t kRiffHeader = 12;
constexpr std::size_t kChunkHeader = 8;
// VP8X: a flags byte, three reserved, the canvas's width and height less
// one, 24 bits each.
constexpr std::size_t kVp8xPayload = 10;
constexpr uint8_t kAlphaFlag = 0x10;
// The bitstream headers that give the picture's size: VP8's frame header
// (10 bytes) or VP8L's (5), after the chunk header, with room to spare.
constexpr std::size_t kBitstreamHeaderRead = 64;
// The incremental decoder is given the picture's data a piece at a time,
// and hands on the rows each piece completes. Lossy decoding goes on where
// it stopped, so small pieces cost nothing and hand rows on early; lossless
// decoding takes up again further back, costing three times the decoder's
// time at 4 KiB pieces, and hands on nothing before its end anyway.
constexpr std::size_t kLossyPieceBytes = 4096;
constexpr std::size_t kLosslessPieceBytes = 256 * 1024;

// What libwebp's animation decoder holds: two canvases and a frame, 4 bytes
// a pixel each, within the budget the other readers give their libraries.
// A VP8X chunk of a few bytes can declare a canvas of 2^48 pixels.
constexpr uint64_t kDecoderMemoryBudget = uint64_t{2} << 30;
constexpr uint64_t kAnimationCanvases = 3;

constexpr const char kEndsEarly[] = "the file ends before its picture does";

uint32_t Little24(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
}

uint32_t Little32(const uint8_t* p) {
    return Little24(p) | (uint32_t{p[3]} << 24);
}

bool IsChunk(const uint8_t* header, const char (&code)[5]) {
    return std::memcmp(header, code, 4) == 0;
}

// What a status of libwebp's decoder means for the user. libwebp has no
// messages of its own, only these.
Failure WebpFailure(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY:
            return Failure{kReasonOutOfMemory, "libwebp ran out of memory"};
        case VP8_STATUS_NOT_ENOUGH_DATA:
        case VP8_STATUS_SUSPENDED:
            return Damaged(kEndsEarly);
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return Damaged("libwebp: the bitstream uses a feature it does not know");
        case VP8_STATUS_INVALID_PARAM:
            return Damaged("libwebp: the picture does not fit its own header");
        default:
            return Damaged("libwebp: the image data is damaged");
    }
}

struct IncrementalDecoderDelete {
    void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};
struct AnimationDecoderDelete {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

}  // namespace

WebpReader::WebpReader() = default;

WebpReader::~WebpReader() {
    Close();
}

int32_t WebpReader::Close() {
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_state.Clear();
    m_end = 0;
    m_pictureOffset = 0;
    m_pictureEnd = 0;
    m_firstFrameEnd = 0;
    m_profileOffset = 0;
    m_profileSize = 0;
    m_extended = false;
    m_flags = 0;
    m_canvasWidth = 0;
    m_canvasHeight = 0;
    m_alphaChunk = false;
    m_cutShort = false;
    m_animated = false;
    m_lossless = false;
    m_alpha = false;
    m_width = 0;
    m_height = 0;
    return 1;
}

int32_t WebpReader::Open(const char* path, ImageBuffer* image, ProgressCallback callback) {
    Close();
    m_state.Begin();
    if (path == nullptr || image == nullptr) {
        return m_state.Refuse(*this);
    }
    m_file = platform::OpenForReading(path);
    uint8_t header[kRiffHeader] = {};
    uint64_t fileSize = 0;
    if (m_file == nullptr || platform::ReadAt(m_file, 0, header, sizeof header) != sizeof header ||
        std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WEBP", 4) != 0 ||
        !platform::StreamFileSize(m_file, fileSize)) {
        return m_state.Refuse(*this);
    }
    m_state.Recognise(kFormatWebp);
    const uint64_t riffEnd = uint64_t{8} + Little32(header + 4);
    m_end = std::min(fileSize, riffEnd);
    m_cutShort = fileSize < riffEnd;
    Failure failure = ReadLayout();
    if (failure.reason == kReasonNone) {
        failure = m_animated ? Failure{} : ReadStillHeader();
    }
    if (failure.reason != kReasonNone) {
        return m_state.Refuse(*this, failure);
    }
    const uint32_t bits = m_alpha ? 32 : 24;
    if (PixelStoreSize(m_width, m_height, bits) == 0) {
        return m_state.Refuse(*this,
                              Failure{kReasonTooLarge, "its pixels would take 4 GiB or more"});
    }
    if (m_animated && static_cast<uint64_t>(m_width) * static_cast<uint64_t>(m_height) * 4 >
                          kDecoderMemoryBudget / kAnimationCanvases) {
        return m_state.Refuse(
            *this, Failure{kReasonTooLarge, "decoding it would take more than 2 GiB of memory"});
    }
    return m_state.Accept(image, callback);
}

// Walks the chunks up to the picture: VP8X's flags and canvas, the ICCP
// profile's place, and where the picture's own chunks start, or where an
// animation's first frame ends. Chunks of other kinds are passed over.
Failure WebpReader::ReadLayout() {
    uint64_t offset = kRiffHeader;
    while (offset + kChunkHeader <= m_end) {
        uint8_t chunk[kChunkHeader] = {};
        if (platform::ReadAt(m_file, offset, chunk, sizeof chunk) != sizeof chunk) {
            return Damaged(kEndsEarly);
        }
        const uint64_t payload = offset + kChunkHeader;
        const uint32_t size = Little32(chunk + 4);
        const uint64_t next = payload + size + (size & 1u);
        if (IsChunk(chunk, "ALPH") || IsChunk(chunk, "VP8 ") || IsChunk(chunk, "VP8L")) {
            m_pictureOffset = offset;
            m_alphaChunk = IsChunk(chunk, "ALPH");
            return Failure{};
        }
        if (IsChunk(chunk, "ANMF")) {
            if (!m_extended) {
                return Damaged("an animation frame without the extended header");
            }
            if (payload + size > m_end) {
                return Damaged(kEndsEarly);
            }
            m_animated = true;
            m_firstFrameEnd = payload + size;
            m_width = m_canvasWidth;
            m_height = m_canvasHeight;
            m_alpha = true;
            return Failure{};
        }
        if (IsChunk(chunk, "VP8X") && !m_extended) {
            uint8_t fields[kVp8xPayload] = {};
            if (size < kVp8xPayload ||
                platform::ReadAt(m_file, payload, fields, sizeof fields) != sizeof fields) {
                return Damaged("the extended header is cut short");
            }
            m_extended = true;
            m_flags = fields[0];
            m_canvasWidth = static_cast<int32_t>(Little24(fields + 4) + 1);
            m_canvasHeight = static_cast<int32_t>(Little24(fields + 7) + 1);
        } else if (IsChunk(chunk, "ICCP") && m_profileSize == 0) {
            m_profileOffset = payload;
            m_profileSize = size;
        }
        offset = next;
    }
    return Damaged(m_cutShort ? kEndsEarly : "the file holds no picture");
}

// The size, alpha and kind of a still picture, from its bitstream's header:
// past an ALPH chunk, the VP8 chunk's.
Failure WebpReader::ReadStillHeader() {
    uint64_t offset = m_pictureOffset;
    std::array<uint8_t, kBitstreamHeaderRead> bytes{};
    for (;;) {
        if (offset + kChunkHeader > m_end ||
            platform::ReadAt(m_file, offset, bytes.data(), kChunkHeader) != kChunkHeader) {
            return Damaged(kEndsEarly);
        }
        if (IsChunk(bytes.data(), "VP8 ") || IsChunk(bytes.data(), "VP8L")) {
            m_pictureEnd = std::min(m_end, offset + kChunkHeader + Little32(bytes.data() + 4));
            break;
        }
        const uint32_t size = Little32(bytes.data() + 4);
        offset += kChunkHeader + size + (size & 1u);
    }
    const std::size_t got = offset < m_end
                                ? platform::ReadAt(m_file, offset, bytes.data(),
                                                   std::min<uint64_t>(bytes.size(), m_end - offset))
                                : 0;
    WebPBitstreamFeatures features{};
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), got, &features);
    if (status != VP8_STATUS_OK) {
        return WebpFailure(status);
    }
    if (m_alphaChunk && !IsChunk(bytes.data(), "VP8 ")) {
        return Damaged("an alpha chunk before something other than lossy data");
    }
    if (features.width < 1 || features.height < 1 ||
        (m_extended && (features.width != m_canvasWidth || features.height != m_canvasHeight))) {
        return Damaged("the picture's size is not that of its canvas");
    }
    m_width = features.width;
    m_height = features.height;
    m_lossless = features.format == 2;
    m_alpha = m_alphaChunk || features.has_alpha != 0 || (m_extended && (m_flags & kAlphaFlag));
    return Failure{};
}

// The ICCP chunk's profile; nothing, with a warning, when it cannot be had.
std::vector<uint8_t> WebpReader::ColourProfile() {
    if (m_profileSize == 0) {
        return {};
    }
    if (m_profileSize > kMaxIccProfileBytes) {
        m_state.Warn(kWarningProfileIgnored, "the colour profile is too large");
        return {};
    }
    try {
        std::vector<uint8_t> profile(static_cast<std::size_t>(m_profileSize));
        if (platform::ReadAt(m_file, m_profileOffset, profile.data(), profile.size()) !=
            profile.size()) {
            m_state.Warn(kWarningProfileIgnored, "the colour profile is cut short");
            return {};
        }
        return profile;
    } catch (const std::bad_alloc&) {
        m_state.Warn(kWarningProfileIgnored, "there was no memory to read the colour profile");
        return {};
    }
}

void WebpReader::ReportEnd() {
    if (m_height > 0) {
        ReportProgress(m_state.Callback(), kDecoding, m_height - 1, m_height);
    }
}

int32_t WebpReader::Fail(const Failure& failure) {
    ReportEnd();
    return m_state.Fail(*this, failure);
}

int32_t WebpReader::Decode() {
    if (!m_state.Opened() || m_state.Image() == nullptr) {
        return Fail(Failure{kReasonInternal});
    }
    ImageBuffer& image = *m_state.Image();
    if (!image.Create(m_width, m_height, m_alpha ? 32 : 24, 0)) {
        return Fail(ReaderState::CreateFailure(image));
    }
    image.SetIccProfile(ColourProfile());
    const int32_t result = m_animated ? DecodeFirstFrame() : DecodeStill();
    if (result != 1) {
        return result;
    }
    ReportEnd();
    Close();
    return 1;
}

// Reads the picture's chunks into memory a piece at a time, and after each
// lets the incremental decoder go on with what is there. It keeps its place
// in that memory rather than a copy of its own, and writes the rows
// straight into the image.
int32_t WebpReader::DecodeStill() {
    ImageBuffer& image = *m_state.Image();
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
        return Fail(Failure{kReasonInternal});
    }
    config.output.colorspace = m_alpha ? MODE_ARGB : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.Pixels();
    config.output.u.RGBA.stride = image.Stride();
    config.output.u.RGBA.size =
        static_cast<std::size_t>(image.Stride()) * static_cast<std::size_t>(m_height);
    std::vector<uint8_t> data;
    try {
        data.resize(static_cast<std::size_t>(m_pictureEnd - m_pictureOffset));
    } catch (const std::bad_alloc&) {
        return Fail(Failure{kReasonOutOfMemory});
    }
    const std::unique_ptr<WebPIDecoder, IncrementalDecoderDelete> decoder(
        WebPIDecode(nullptr, 0, &config));
    if (decoder == nullptr) {
        return Fail(Failure{kReasonOutOfMemory});
    }
    const std::size_t pieceBytes = m_lossless ? kLosslessPieceBytes : kLossyPieceBytes;
    std::size_t filled = 0;
    int32_t reported = 0;
    VP8StatusCode status = VP8_STATUS_SUSPENDED;
    while (status == VP8_STATUS_SUSPENDED && filled < data.size()) {
        const std::size_t got =
            platform::ReadAt(m_file, m_pictureOffset + filled, data.data() + filled,
                             std::min(pieceBytes, data.size() - filled));
        if (got == 0) {
            break;
        }
        filled += got;
        status = WebPIUpdate(decoder.get(), data.data(), filled);
        int lastRow = 0;
        if (WebPIDecGetRGB(decoder.get(), &lastRow, nullptr, nullptr, nullptr) == nullptr) {
            lastRow = 0;
        }
        const int32_t done = std::clamp<int32_t>(lastRow, 0, m_height);
        // Lossless rows are known only once they are all there: they are
        // handed on whole at the end, and until then only whether anyone
        // still wants them is asked.
        const bool wanted = m_lossless ? !image.GivenUp() : image.PublishRows(done);
        if (!wanted) {
            return Fail(Failure{});
        }
        for (; reported < done; ++reported) {
            ReportProgress(m_state.Callback(), kDecoding, reported, m_height);
        }
    }
    if (status == VP8_STATUS_OK && reported == m_height) {
        return 1;
    }
    return Fail(WebpFailure(status));
}

// libwebp's animation decoder reads the whole of what it is given, so it
// gets the file up to the end of the first frame, its RIFF size made to
// match: an animation of one frame. Its first canvas is the frame composed
// on a transparent canvas.
int32_t WebpReader::DecodeFirstFrame() {
    ImageBuffer& image = *m_state.Image();
    if (m_firstFrameEnd > m_end) {
        return Fail(Damaged(kEndsEarly));
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(m_firstFrameEnd));
    } catch (const std::bad_alloc&) {
        return Fail(Failure{kReasonOutOfMemory});
    }
    if (platform::ReadAt(m_file, 0, bytes.data(), bytes.size()) != bytes.size()) {
        return Fail(Damaged(kEndsEarly));
    }
    const uint64_t riffSize = bytes.size() - 8;
    for (int i = 0; i < 4; ++i) {
        bytes[4 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(riffSize >> (8 * i));
    }
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) {
        return Fail(Failure{kReasonInternal});
    }
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data = {bytes.data(), bytes.size()};
    const std::unique_ptr<WebPAnimDecoder, AnimationDecoderDelete> decoder(
        WebPAnimDecoderNew(&data, &options));
    WebPAnimInfo info{};
    if (decoder == nullptr || !WebPAnimDecoderGetInfo(decoder.get(), &info) ||
        info.canvas_width != static_cast<uint32_t>(m_width) ||
        info.canvas_height != static_cast<uint32_t>(m_height)) {
        return Fail(Damaged("libwebp cannot read the animation's first frame"));
    }
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr) {
        return Fail(Damaged("the animation's first frame is damaged"));
    }
    for (int32_t y = 0; y < m_height; ++y) {
        const uint8_t* in =
            canvas + static_cast<std::size_t>(y) * static_cast<std::size_t>(m_width) * 4;
        uint8_t* out = image.Row(y);
        for (int32_t x = 0; x < m_width; ++x, in += 4, out += 4) {
            out[0] = in[3];
            out[1] = in[0];
            out[2] = in[1];
            out[3] = in[2];
        }
        if (!image.PublishRows(y + 1)) {
            return Fail(Failure{});
        }
        ReportProgress(m_state.Callback(), kDecoding, y, m_height);
    }
    return 1;
}

}  // namespace tolvane
