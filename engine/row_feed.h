#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/colour_profile.h"

namespace tolvane {

class ImageBuffer;

// Hands the rows of one picture from the thread that decodes it to the thread
// that encodes it, as they become final. Readers fill the image from the top
// down; once they say the first n rows are final, those rows and the image's
// size, depth and palette stay as they are until the conversion ends, so the
// encoder may read them while later rows are still being decoded.
//
// A picture with a colour profile has its rows transformed on the way (see
// ColourTransform), in chunks, each exactly once, by whichever side gets to
// it first: the encoder when it needs rows that are decoded but not yet
// transformed, the reader when such rows pile up behind a slower encoder,
// and the decoding thread once more after decoding, before it waits for the
// encoder. The encoder only ever gets rows that are transformed. Without a
// transform rows are handed on as they are published.
class RowFeed {
  public:
    // The image whose rows are fed (ImageBuffer::SetFeed calls this). A feed
    // without one hands rows on untouched.
    void Attach(ImageBuffer* image) { m_image = image; }

    // Reader's side. Rows [0, rows) are final; a smaller count than before is
    // ignored, so a reader may repeat itself. The first publication fixes the
    // picture's form and profile, and builds the transform.
    void Publish(int32_t rows);
    // Decoding is over: with success every row of the image is final; after
    // a failure no row may be used, and the encoder gives up. After a success
    // this thread transforms what is left, alongside the encoder.
    void Finish(bool decoded);

    // Encoder's side. Waits until at least `rows` rows are final (and
    // transformed), or decoding is over. Returns how many rows are final,
    // every row of the image once decoding succeeded and every row is
    // transformed (kAllRows), or kFailed.
    int32_t WaitFor(int32_t rows);

    // How many rows the reader has published, without waiting; -1 after a
    // failure.
    int32_t Published();

    static constexpr int32_t kAllRows = INT32_MAX;
    static constexpr int32_t kFailed = -1;

  private:
    enum class State { kDecoding, kDecoded, kFailed };

    // Rows [first, end) being transformed by one thread.
    struct Claim {
        int32_t first = 0;
        int32_t end = 0;
        bool done = false;
        bool used = false;
    };

    void Prepare();
    // Takes the next rows to transform, up to `limit`, for this thread.
    bool TakeClaim(int32_t limit, Claim*& claim);
    // Transforms the claimed rows outside the lock and records them.
    void WorkOn(std::unique_lock<std::mutex>& lock, Claim& claim);
    void ReaderHelps(std::unique_lock<std::mutex>& lock, int32_t pile);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::kDecoding;
    // Rows the reader has published.
    int32_t m_final = 0;
    // Rows taken for transforming by some thread, and rows transformed:
    // [0, m_ready) may be encoded. Without a transform both follow m_final.
    int32_t m_claimed = 0;
    int32_t m_ready = 0;
    // At most the decoding and the encoding thread work at once.
    std::array<Claim, 2> m_claims{};
    // What the waiting encoder asked for: a publication below it wakes no
    // one, so a reader that finishes one row at a time does not cost a
    // thread switch per row.
    int32_t m_wanted = INT32_MAX;

    // Set up by the decoding thread at the first publication, before any row
    // is handed on, and only read afterwards.
    ImageBuffer* m_image = nullptr;
    bool m_prepared = false;
    bool m_transforming = false;
    ColourTransform m_transform;
};

}  // namespace tolvane
