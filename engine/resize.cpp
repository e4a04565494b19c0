#include "engine/resize.h"

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/codecs/reader_state.h"

namespace tolvane {
namespace {

// Lanczos with three lobes; full chroma resolution in and out, since the
// pictures are RGB and libswscale's own path goes through YCbCr, which it
// would otherwise subsample; and exact rounding.
constexpr int kScaleFlags =
    SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

// Band rows handed to libswscale at a time.
constexpr int32_t kBandRows = 16;
// How far libswscale's vector code reaches past the end of a row, and a
// row's alignment for it. Measured with guard pages on FFmpeg 5.1: reads
// reach under 64 bytes past the last row, writes 15 bytes past an output
// row.
constexpr std::size_t kRowAlignment = 32;
constexpr std::size_t kReach = 64;
// libswscale's slices fail on filters much wider than a sixteenth of the
// picture (at about 28 times on either side); a larger reduction is left
// in part to the block averages.
constexpr int64_t kLargestScaling = 16;
// Source rows the writer's thread waits for at a time: two of the reader's
// chunks, so that it is not woken for every few rows.
constexpr int32_t kSourceRowsPerWait = 32;

std::size_t AlignUp(std::size_t value, std::size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The smallest whole block that leaves at most kLargestScaling times for
// libswscale from `from` pixels to `to`.
int32_t BlockFor(int32_t from, int32_t to) {
    const int64_t limit = kLargestScaling * to;
    return static_cast<int32_t>(std::max<int64_t>(1, (from + limit - 1) / limit));
}

}  // namespace

PictureSize FitLongEdge(int32_t width, int32_t height, int32_t longEdge) {
    if (longEdge <= 0 || width < 1 || height < 1 || std::max(width, height) <= longEdge) {
        return {width, height};
    }
    const int64_t longer = std::max(width, height);
    const int64_t shorter = std::min(width, height);
    // Rounded to the nearest pixel, halves up, in whole numbers.
    const auto scaled = static_cast<int32_t>(
        std::max<int64_t>(1, (2 * shorter * longEdge + longer) / (2 * longer)));
    return width >= height ? PictureSize{longEdge, scaled} : PictureSize{scaled, longEdge};
}

Resampler::Resampler() = default;

Resampler::~Resampler() {
    Release();
}

void Resampler::Release() {
    if (m_context != nullptr) {
        sws_freeContext(m_context);
        m_context = nullptr;
    }
}

bool Resampler::Start(const ImageBuffer& source, PictureSize size, bool colour, ImageBuffer& output,
                      Outcome& outcome) {
    Release();
    m_output = &output;
    m_bits = colour ? 24 : 8;
    m_channels = colour ? 3 : 1;
    m_sourceWidth = source.Width();
    m_sourceHeight = source.Height();
    m_taken = 0;
    m_made = 0;
    m_bandFirst = 0;
    m_bandRows = 0;
    m_summedRows = 0;
    if (m_sourceWidth < 1 || m_sourceHeight < 1 || size.width < 1 || size.height < 1) {
        outcome.Fail(Failure{kReasonInternal, "no picture to scale"});
        return false;
    }
    m_blockWidth = BlockFor(m_sourceWidth, size.width);
    m_blockHeight = BlockFor(m_sourceHeight, size.height);
    m_bandWidth = (m_sourceWidth + m_blockWidth - 1) / m_blockWidth;
    const int32_t bandHeight = (m_sourceHeight + m_blockHeight - 1) / m_blockHeight;
    const std::size_t rowBytes =
        static_cast<std::size_t>(m_bandWidth) * static_cast<std::size_t>(m_channels);
    m_bandStride = AlignUp(rowBytes, kRowAlignment);

    if (!output.Create(size.width, size.height, m_bits, 0, kReach)) {
        outcome.Fail(ReaderState::CreateFailure(output));
        return false;
    }
    try {
        m_bandStore.assign(m_bandStride * kBandRows + kRowAlignment + kReach, 0);
        m_converted.assign(static_cast<std::size_t>(m_sourceWidth) * 3, 0);
        if (m_blockWidth > 1 || m_blockHeight > 1) {
            m_sums.assign(rowBytes, 0);
        }
    } catch (const std::bad_alloc&) {
        outcome.Fail(Failure{kReasonOutOfMemory});
        return false;
    }
    // The band starts on an aligned address inside its store.
    void* place = m_bandStore.data();
    std::size_t room = m_bandStore.size();
    m_band =
        static_cast<uint8_t*>(std::align(kRowAlignment, m_bandStride * kBandRows, place, room));

    const AVPixelFormat form = colour ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_GRAY8;
    m_context = sws_getContext(m_bandWidth, bandHeight, form, size.width, size.height, form,
                               kScaleFlags, nullptr, nullptr, nullptr);
    if (m_context == nullptr) {
        outcome.Fail(Failure{kReasonOutOfMemory, "libswscale could not be set up"});
        return false;
    }
    return true;
}

const uint8_t* Resampler::FormRow(const ImageBuffer& source, int32_t y) {
    const bool direct = m_bits == 24 ? source.BitsPerPixel() == 24
                                     : source.BitsPerPixel() == 8 && source.PaletteSize() == 0;
    if (direct) {
        return source.Row(y);
    }
    source.ConvertRow(y, m_bits, m_converted.data());
    return m_converted.data();
}

void Resampler::AddToBlocks(const uint8_t* row) {
    const int32_t channels = m_channels;
    for (int32_t x = 0; x < m_sourceWidth; ++x) {
        uint64_t* sum = &m_sums[static_cast<std::size_t>(x / m_blockWidth * channels)];
        for (int32_t c = 0; c < channels; ++c) {
            sum[c] += row[x * channels + c];
        }
    }
    ++m_summedRows;
}

void Resampler::FinishBlocks() {
    uint8_t* out = m_band + static_cast<std::size_t>(m_bandRows) * m_bandStride;
    for (int32_t bx = 0; bx < m_bandWidth; ++bx) {
        // Blocks at the right edge hold fewer columns.
        const int64_t columns = std::min(m_blockWidth, m_sourceWidth - bx * m_blockWidth);
        const uint64_t count = static_cast<uint64_t>(columns * m_summedRows);
        for (int32_t c = 0; c < m_channels; ++c) {
            uint64_t& sum = m_sums[static_cast<std::size_t>(bx * m_channels + c)];
            out[bx * m_channels + c] = static_cast<uint8_t>((sum + count / 2) / count);
            sum = 0;
        }
    }
    m_summedRows = 0;
    ++m_bandRows;
}

bool Resampler::ScaleBand() {
    if (m_bandRows == 0) {
        return true;
    }
    const uint8_t* const planes[4] = {m_band, nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(m_bandStride), 0, 0, 0};
    uint8_t* const outPlanes[4] = {m_output->Pixels(), nullptr, nullptr, nullptr};
    const int outStrides[4] = {m_output->Stride(), 0, 0, 0};
    const int made =
        sws_scale(m_context, planes, strides, m_bandFirst, m_bandRows, outPlanes, outStrides);
    if (made < 0 || made > m_output->Height() - m_made) {
        return false;
    }
    m_made += made;
    m_bandFirst += m_bandRows;
    m_bandRows = 0;
    return true;
}

bool Resampler::Take(const ImageBuffer& source, int32_t rows) {
    if (m_context == nullptr) {
        return false;
    }
    rows = std::min(rows, m_sourceHeight);
    const bool blocks = m_blockWidth > 1 || m_blockHeight > 1;
    const std::size_t rowBytes =
        static_cast<std::size_t>(m_bandWidth) * static_cast<std::size_t>(m_channels);
    for (; m_taken < rows; ++m_taken) {
        const uint8_t* row = FormRow(source, m_taken);
        if (!blocks) {
            std::memcpy(m_band + static_cast<std::size_t>(m_bandRows) * m_bandStride, row,
                        rowBytes);
            ++m_bandRows;
        } else {
            AddToBlocks(row);
            // A block row is complete after its rows, or at the bottom.
            if (m_summedRows == m_blockHeight || m_taken + 1 == m_sourceHeight) {
                FinishBlocks();
            }
        }
        if (m_bandRows == kBandRows && !ScaleBand()) {
            return false;
        }
    }
    // Whatever the band holds goes now: its rows are final, and the output
    // rows they allow are wanted.
    return ScaleBand();
}

ScaledFeed::ScaledFeed(RowSource& rows, int32_t longEdge, bool colour)
    : m_rows(rows), m_longEdge(longEdge), m_colour(colour) {}

ImageBuffer& ScaledFeed::Picture() {
    return m_state == State::kScaling ? m_output : m_rows.Picture();
}

bool ScaledFeed::Fail(const Failure& failure) {
    m_outcome.Fail(failure);
    m_state = State::kFailed;
    // The reader need not go on.
    m_rows.GiveUp();
    return false;
}

bool ScaledFeed::Begin(int32_t ready) {
    const ImageBuffer& source = m_rows.Picture();
    const PictureSize size = FitLongEdge(source.FullWidth(), source.FullHeight(), m_longEdge);
    if (size.width == source.Width() && size.height == source.Height()) {
        m_state = State::kHandingOn;
        return true;
    }
    // Grey pictures are scaled as grey even for a colour JPEG: the writer
    // turns the levels into colour as it would have.
    const bool grey = source.BitsPerPixel() == 8 && source.PaletteSize() == 0;
    if (!m_resampler.Start(source, size, m_colour && !grey, m_output, m_outcome)) {
        return Fail(Failure{});
    }
    m_state = State::kScaling;
    m_ready = ready;
    return true;
}

int32_t ScaledFeed::WaitFor(int32_t rows) {
    if (m_state == State::kWaiting) {
        const int32_t ready = m_rows.WaitFor(1);
        if (ready == kFailed || !Begin(ready)) {
            return kFailed;
        }
    }
    if (m_state == State::kHandingOn) {
        return m_rows.WaitFor(rows);
    }
    if (m_state == State::kFailed) {
        return kFailed;
    }
    ImageBuffer& source = m_rows.Picture();
    const int32_t height = m_output.Height();
    for (;;) {
        const int32_t available = m_ready == kAllRows ? source.Height() : m_ready;
        if (!m_resampler.Take(source, available)) {
            Fail(Failure{kReasonInternal, "libswscale failed"});
            return kFailed;
        }
        // libswscale has what it needs of the rows it took: they leave the
        // process's memory while later ones are being decoded.
        source.ReleaseRows(m_resampler.RowsTaken());
        const int32_t made = m_resampler.RowsMade();
        if (m_ready == kAllRows) {
            if (made != height) {
                Fail(Failure{kReasonInternal, "libswscale left rows unmade"});
                return kFailed;
            }
            return kAllRows;
        }
        if (made >= std::min(rows, height)) {
            return made;
        }
        // Another band's worth of source rows, or the rest.
        m_ready =
            m_rows.WaitFor(std::min(source.Height(), m_resampler.RowsTaken() + kSourceRowsPerWait));
        if (m_ready == kFailed) {
            m_state = State::kFailed;
            return kFailed;
        }
        // On one thread the feed never waits: no new rows means the reader
        // has yet to make them, and the encoder comes back later.
        if (m_ready != kAllRows && m_ready <= m_resampler.RowsTaken()) {
            return made;
        }
    }
}

namespace {

ScaledRows* MakeScaledFeed(RowSource& rows, int32_t longEdge, bool colour) {
    return new (std::nothrow) ScaledFeed(rows, longEdge, colour);
}

// libswscale's log is the whole process's: quiet only when the program
// asks (ConvertSetUpLibraries).
void SetUpResize() {
    av_log_set_level(AV_LOG_QUIET);
}

constexpr ResizeModule kResizeModule = {MakeScaledFeed, SetUpResize};

}  // namespace

}  // namespace tolvane

extern "C" TOLVANE_MODULE_ENTRY const tolvane::ResizeModule* TolvaneResizeModule() {
    return &tolvane::kResizeModule;
}
