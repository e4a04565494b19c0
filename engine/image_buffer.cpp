/*
 * Holds a decoded picture's pixels at 8, 16, 24 or 32 bits per pixel, with an optional palette and
 * ICC profile, and turns them into 24-bit colour or 8-bit grey rows. Pixels live in m_store, sized
 * through PixelStoreSize; when a RowFeed is attached and windowing is allowed, CreateStreaming
 * sizes it as a power-of-two window of rows rather than the whole picture. The writer announces
 * rows through PublishRows, finished rows come back through ReleaseRows, and GivenUp tells the
 * writer the consumer stopped. SetFeed must precede CreateStreaming for a window to be chosen.
 */
#include "engine/image_buffer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "engine/row_feed.h"

namespace tolvane {
namespace {

// 0 for any other depth makes PixelStoreSize, and with it every Create, reject that depth.
uint32_t BytesPerPixel(uint32_t bitsPerPixel) {
    switch (bitsPerPixel) {
        case 8:
        case 16:
        case 24:
        case 32:
            return bitsPerPixel / 8;
        default:
            return 0;
    }
}

// A 16-bit word holds red in bits 15-11, green 10-6, blue 5-1; each channel
// lands in the top five bits of its byte.
void Unpack16(const uint8_t* pixel, uint8_t& red, uint8_t& green, uint8_t& blue) {
    // Low byte first: the word is little-endian.
    const uint32_t word = static_cast<uint32_t>(pixel[0]) | (static_cast<uint32_t>(pixel[1]) << 8);
    red = static_cast<uint8_t>((word >> 8) & 0xF8);
    green = static_cast<uint8_t>((word >> 3) & 0xF8);
    blue = static_cast<uint8_t>((word << 2) & 0xF8);
}

// One row of `width` pixels of `bytes` bytes each, written as red, green,
// blue or as grey levels. The depth is chosen once per row, not per pixel.
template <typename ColourOf>
void FillRow(const uint8_t* in, int32_t width, std::size_t bytes, bool toColour, uint8_t* out,
             ColourOf colourOf) {
    for (int32_t x = 0; x < width; ++x, in += bytes) {
        uint8_t red = 0;
        uint8_t green = 0;
        uint8_t blue = 0;
        colourOf(in, red, green, blue);
        if (toColour) {
            out[0] = red;
            out[1] = green;
            out[2] = blue;
            out += 3;
        } else {
            *out++ = GrayLevel(red, green, blue);
        }
    }
}

}  // namespace

uint32_t PixelStoreSize(int32_t width, int32_t height, uint32_t bitsPerPixel) {
    const uint32_t bytesPerPixel = BytesPerPixel(bitsPerPixel);
    if (width < 1 || height < 1 || bytesPerPixel == 0) {
        return 0;
    }
    // The stride is a signed 32-bit quantity too: one very wide row must not
    // pass just because the picture is one row high.
    const uint64_t stride = static_cast<uint64_t>(width) * bytesPerPixel;
    // Example: 40000 x 40000 at 24 bits is 4.8e9 bytes, past UINT32_MAX, so 0; 600000000 pixels
    // wide at 32 bits is a 2.4e9-byte stride, past INT32_MAX, so 0 even at height 1.
    const uint64_t count = stride * static_cast<uint64_t>(height);
    return stride > INT32_MAX || count > UINT32_MAX ? 0 : static_cast<uint32_t>(count);
}

ImageBuffer::~ImageBuffer() {
    Reset();
}

ImageBuffer::ImageBuffer(ImageBuffer&& other) noexcept {
    *this = std::move(other);
}

ImageBuffer& ImageBuffer::operator=(ImageBuffer&& other) noexcept {
    if (this != &other) {
        // This buffer's own store and palette are freed before the other's are taken.
        Reset();
        // Each value is taken and the source's left as Reset would leave it, kWholeStore mask
        // included.
        m_width = std::exchange(other.m_width, 0);
        m_height = std::exchange(other.m_height, 0);
        m_bitsPerPixel = std::exchange(other.m_bitsPerPixel, 0);
        m_pixels = std::exchange(other.m_pixels, nullptr);
        m_paletteSize = std::exchange(other.m_paletteSize, 0);
        m_store = std::move(other.m_store);
        m_palette = std::move(other.m_palette);
        m_iccProfile = std::exchange(other.m_iccProfile, {});
        m_iccGreyLevels = std::exchange(other.m_iccGreyLevels, false);
        m_rowMask = std::exchange(other.m_rowMask, kWholeStore);
        m_stepRows = std::exchange(other.m_stepRows, 0);
    }
    return *this;
}

bool ImageBuffer::Create(int32_t width, int32_t height, uint32_t bitsPerPixel, int32_t paletteSize,
                         uint32_t slack) {
    // The store holds every row, so the row mask stays kWholeStore.
    return MakeStore(width, height, bitsPerPixel, paletteSize, height, slack);
}

bool ImageBuffer::CreateStreaming(int32_t width, int32_t height, uint32_t bitsPerPixel,
                                  int32_t paletteSize, int32_t stepRows) {
    // Room for the step being written, for what the encoder and the colour
    // transform take at a time (chunks of 16 rows) and some slack so that
    // neither side waits on the other at every step.
    constexpr int32_t kSlackRows = 64;
    int32_t window = 16;
    // The window doubles from 16 until it covers stepRows plus 64 rows: stepRows 16 needs 80, so
    // 16, 32, 64, 128 gives 128 rows. It stays a power of two, capped at 1 << 24.
    while (window < stepRows + kSlackRows && window < (1 << 24)) {
        window *= 2;
    }
    // Without a feed no consumer frees rows, and a window not smaller than the picture gains
    // nothing, so both cases store the whole picture.
    const bool windowed = m_windowAllowed && m_feed != nullptr && window < height;
    if (!MakeStore(width, height, bitsPerPixel, paletteSize, windowed ? window : height, 0)) {
        return false;
    }
    m_stepRows = stepRows;
    return true;
}

bool ImageBuffer::MakeStore(int32_t width, int32_t height, uint32_t bitsPerPixel,
                            int32_t paletteSize, int32_t storeRows, uint32_t slack) {
    // Resetting first means a failed call leaves an empty buffer and a successful one never keeps
    // old pixels.
    Reset();
    m_createError = 0;
    // The whole picture's size is checked even when a window holds it.
    const uint32_t wholeCount = PixelStoreSize(width, height, bitsPerPixel);
    const uint32_t byteCount = PixelStoreSize(width, storeRows, bitsPerPixel);
    // The slack test keeps byteCount + slack from wrapping past UINT32_MAX.
    if (wholeCount == 0 || byteCount == 0 || byteCount > UINT32_MAX - slack) {
        return false;
    }
    // A negative palette size for 8 bits is refused with EINVAL; size 0 means grey levels, as
    // ConvertRow reads them.
    if (bitsPerPixel == 8 && paletteSize < 0) {
        m_createError = EINVAL;
        return false;
    }
    if (!m_store.Allocate(byteCount + slack, kTempPrefix)) {
        m_createError = m_store.Error();
        Reset();
        return false;
    }
    if (bitsPerPixel == 8 && paletteSize > 0) {
        m_palette.reset(new (std::nothrow) PaletteEntry[static_cast<size_t>(paletteSize)]);
        if (!m_palette) {
            m_createError = ENOMEM;
            Reset();
            return false;
        }
    } else {
        // Other depths, and 8 bits without a palette, record paletteSize 0.
        paletteSize = 0;
    }
    m_width = width;
    m_height = height;
    m_bitsPerPixel = bitsPerPixel;
    m_pixels = m_store.Data();
    m_paletteSize = paletteSize;
    // storeRows - 1 works as a mask because CreateStreaming's window is a power of two; a
    // whole-picture store uses kWholeStore.
    m_rowMask = storeRows < height ? storeRows - 1 : kWholeStore;
    return true;
}

void ImageBuffer::Reset() {
    m_store.Release(true);
    m_palette.reset();
    // A fresh vector, unlike clear(), gives the profile's memory back.
    m_iccProfile = std::vector<uint8_t>();
    m_iccGreyLevels = false;
    m_width = 0;
    m_height = 0;
    m_bitsPerPixel = 0;
    m_pixels = nullptr;
    m_paletteSize = 0;
    m_rowMask = kWholeStore;
    m_stepRows = 0;
}

int32_t ImageBuffer::Stride() const {
    // Fits in int32_t because PixelStoreSize refused strides above INT32_MAX.
    return m_width * static_cast<int32_t>(BytesPerPixel(m_bitsPerPixel));
}

bool ImageBuffer::ConvertTo(ImageBuffer& destination, uint32_t bitsPerPixel) const {
    // Converting into itself is refused: Create would reset the source before it is read.
    if (m_width < 1 || m_height < 1 || &destination == this) {
        return false;
    }
    if (bitsPerPixel != 24 && bitsPerPixel != 8) {
        return false;
    }
    // The destination gets no palette, so 8-bit output is grey levels.
    if (!destination.Create(m_width, m_height, bitsPerPixel, 0)) {
        return false;
    }
    const bool toColour = bitsPerPixel == 24;
    const bool sameForm =
        toColour ? m_bitsPerPixel == 24 : (m_bitsPerPixel == 8 && m_paletteSize == 0);
    // Same form: one copy of all rows instead of a pass per row.
    if (sameForm) {
        std::memcpy(destination.Pixels(), m_pixels,
                    static_cast<std::size_t>(Stride()) * static_cast<std::size_t>(m_height));
        destination.Flush();
        return true;
    }
    for (int32_t y = 0; y < m_height; ++y) {
        ConvertRow(y, bitsPerPixel, destination.Row(y));
    }
    destination.Flush();
    return true;
}

void ImageBuffer::ConvertRow(int32_t y, uint32_t bitsPerPixel, uint8_t* out) const {
    const bool toColour = bitsPerPixel == 24;
    const uint8_t* in = Row(y);
    // Same form (grey to grey included): the row as it is.
    if (toColour ? m_bitsPerPixel == 24 : (m_bitsPerPixel == 8 && m_paletteSize == 0)) {
        std::memcpy(out, in, static_cast<size_t>(Stride()));
        return;
    }
    switch (m_bitsPerPixel) {
        case 8:
            if (m_paletteSize > 0) {
                FillRow(in, m_width, 1, toColour, out,
                        [this](const uint8_t* pixel, uint8_t& red, uint8_t& green, uint8_t& blue) {
                            // Files may use indices past their palette; those
                            // pixels are black rather than a read out of bounds.
                            static constexpr PaletteEntry kBlack{0, 0, 0};
                            // Example: with 16 palette entries, index 200 gives black.
                            const PaletteEntry& entry =
                                pixel[0] < m_paletteSize ? m_palette[pixel[0]] : kBlack;
                            red = entry.red;
                            green = entry.green;
                            blue = entry.blue;
                        });
            } else {
                FillRow(in, m_width, 1, toColour, out,
                        [](const uint8_t* pixel, uint8_t& red, uint8_t& green, uint8_t& blue) {
                            red = green = blue = pixel[0];
                        });
            }
            break;
        case 16:
            // Each channel's low three bits stay 0, so white 0xFFFF gives 248, 248, 248.
            FillRow(in, m_width, 2, toColour, out, Unpack16);
            break;
        case 24:
            FillRow(in, m_width, 3, toColour, out,
                    [](const uint8_t* pixel, uint8_t& red, uint8_t& green, uint8_t& blue) {
                        red = pixel[0];
                        green = pixel[1];
                        blue = pixel[2];
                    });
            break;
        default:  // 32: alpha first, carried and never blended
            FillRow(in, m_width, 4, toColour, out,
                    [](const uint8_t* pixel, uint8_t& red, uint8_t& green, uint8_t& blue) {
                        red = pixel[1];
                        green = pixel[2];
                        blue = pixel[3];
                    });
            break;
    }
}

void ImageBuffer::SetIccProfile(std::vector<uint8_t> profile, bool greyLevels) {
    m_iccProfile = std::move(profile);
    m_iccGreyLevels = greyLevels;
}

void ImageBuffer::SetFeed(RowFeed* feed) {
    // SetFeed has to come before CreateStreaming, whose window choice tests m_feed; Attach hands
    // the feed this buffer.
    m_feed = feed;
    if (feed != nullptr) {
        feed->Attach(this);
    }
}

bool ImageBuffer::PublishRows(int32_t rows) const {
    // No feed: every publish succeeds.
    return m_feed == nullptr || m_feed->Publish(rows);
}

bool ImageBuffer::GivenUp() const {
    // No feed: the consumer never gives up.
    return m_feed != nullptr && m_feed->GivenUp();
}

void ImageBuffer::ReleaseRows(int32_t rows) {
    if (rows <= 0 || m_pixels == nullptr) {
        return;
    }
    if (m_feed != nullptr) {
        // The feed hears of consumed rows before any pages are given back.
        m_feed->Consumed(rows);
    }
    // A window's rows are taken by later rows instead.
    if (!Windowed()) {
        // Capped at the height, so releasing more rows than exist asks for no more than the
        // store's rows.
        const uint64_t bytes =
            static_cast<uint64_t>(std::min(rows, m_height)) * static_cast<uint64_t>(Stride());
        m_store.ReleasePages(static_cast<uint32_t>(bytes));
    }
}

void ImageBuffer::Flush() {
    m_store.Flush();
}

}  // namespace tolvane
