#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/image_buffer.h"
#include "engine/modules.h"
#include "engine/outcome.h"
#include "engine/row_feed.h"

struct SwsContext;

namespace tolvane {

struct PictureSize {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size a width x height picture takes when its longer side is held to
// `longEdge` pixels: that side becomes `longEdge` long and the other keeps
// the proportions, rounded to the nearest pixel and at least 1. A picture
// that is not longer keeps its size (pictures are never enlarged), and so
// does every picture when `longEdge` is 0.
PictureSize FitLongEdge(int32_t width, int32_t height, int32_t longEdge);

// Scales a picture down with libswscale's Lanczos filter (three lobes), a
// band of rows at a time as they arrive, into an image of the new size
// whose rows are final as soon as they are made. Rows of another form
// (grey, palette, 16 or 32 bits) are turned into the output's form first,
// as the writer would turn them.
//
// libswscale is driven through its slice interface (sws_scale with the rows
// of each band in turn) and given rows of its own: its vector code reads a
// little past the end of a row and writes a little past the end of an
// output row, and its slices fail on filters much wider than a sixteenth
// of the picture's side. So the rows go through a band buffer with room
// around it, the output image has room after its last row, and where a side
// shrinks by more than 16 times the band first averages whole blocks of
// pixels (an area reduction by a whole factor, as thumbnailers do), leaving
// libswscale less than 16 times on each side.
class Resampler {
  public:
    Resampler();
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Prepares to scale `source` (its size and form are fixed) to `size`, in
    // colour (24 bits) or grey (8 bits), and creates `output` for it. False,
    // with the reason in `outcome`, when the output or libswscale cannot be
    // set up.
    bool Start(const ImageBuffer& source, PictureSize size, bool colour, ImageBuffer& output,
               Outcome& outcome);
    // Source rows [0, rows) are final: takes those not taken yet and makes
    // every output row they allow. False when libswscale fails.
    bool Take(const ImageBuffer& source, int32_t rows);

    // Source rows taken so far: they are not read again.
    int32_t RowsTaken() const { return m_taken; }
    // Output rows made so far, from the top: they are final.
    int32_t RowsMade() const { return m_made; }

  private:
    void Release();
    // Source row `y` in the output's form: straight from the image, or
    // converted into m_converted.
    const uint8_t* FormRow(const ImageBuffer& source, int32_t y);
    // Adds a source row to the block sums of the current band row.
    void AddToBlocks(const uint8_t* row);
    // Writes the averages of the block sums into the current band row.
    void FinishBlocks();
    bool ScaleBand();

    SwsContext* m_context = nullptr;
    ImageBuffer* m_output = nullptr;
    uint32_t m_bits = 24;
    int32_t m_channels = 3;
    int32_t m_sourceWidth = 0;
    int32_t m_sourceHeight = 0;
    // The area reduction before libswscale: blocks of m_blockWidth x
    // m_blockHeight source pixels make one pixel of a band row, which is
    // m_bandWidth pixels wide; the band holds rows m_bandFirst onwards of
    // the reduced picture, m_bandRows of them so far.
    int32_t m_blockWidth = 1;
    int32_t m_blockHeight = 1;
    int32_t m_bandWidth = 0;
    std::size_t m_bandStride = 0;
    std::vector<uint8_t> m_bandStore;
    uint8_t* m_band = nullptr;
    int32_t m_bandFirst = 0;
    int32_t m_bandRows = 0;
    // Source rows summed into the blocks of the band row being made.
    std::vector<uint64_t> m_sums;
    int32_t m_summedRows = 0;
    // One source row in the output's form.
    std::vector<uint8_t> m_converted;
    int32_t m_taken = 0;
    int32_t m_made = 0;
};

// Sits between the reader's rows and the writer when the picture is to be
// held to a long edge: hands the writer the rows of the picture scaled down,
// made from the reader's rows as they become final, on the writer's thread.
// A picture that already fits is handed on as it is.
class ScaledFeed : public ScaledRows {
  public:
    // `rows`: the decoded picture's rows; `colour`: the JPEG is written in
    // colour.
    ScaledFeed(RowSource& rows, int32_t longEdge, bool colour);

    int32_t WaitFor(int32_t rows) override;
    void GiveUp() override { m_rows.GiveUp(); }
    ImageBuffer& Picture() override;

    // Why scaling failed, when it did.
    const Outcome& GetOutcome() const override { return m_outcome; }

  private:
    enum class State { kWaiting, kHandingOn, kScaling, kFailed };

    // At the first rows: what the picture becomes.
    bool Begin(int32_t ready);
    bool Fail(const Failure& failure);

    RowSource& m_rows;
    int32_t m_longEdge;
    bool m_colour;
    State m_state = State::kWaiting;
    // Source rows final so far, or kAllRows.
    int32_t m_ready = 0;
    Resampler m_resampler;
    ImageBuffer m_output;
    Outcome m_outcome;
};

}  // namespace tolvane
