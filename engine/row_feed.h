#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolvane {

// Hands the rows of one picture from the thread that decodes it to the thread
// that encodes it, as they become final. Readers fill the image from the top
// down; once they say the first n rows are final, those rows and the image's
// size, depth and palette stay as they are until the conversion ends, so the
// encoder may read them while later rows are still being decoded.
class RowFeed {
  public:
    // Reader's side. Rows [0, rows) are final; a smaller count than before is
    // ignored, so a reader may repeat itself.
    void Publish(int32_t rows);
    // Decoding is over: with success every row of the image is final; after
    // a failure no row may be used, and the encoder gives up.
    void Finish(bool decoded);

    // Encoder's side. Waits until at least `rows` rows are final, or decoding
    // is over. Returns how many rows are final, every row of the image once
    // decoding succeeded (kAllRows), or kFailed.
    int32_t WaitFor(int32_t rows);

    // How many rows are final now, without waiting; -1 after a failure.
    int32_t Published();

    static constexpr int32_t kAllRows = INT32_MAX;
    static constexpr int32_t kFailed = -1;

  private:
    enum class State { kDecoding, kDecoded, kFailed };

    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::kDecoding;
    int32_t m_final = 0;
    // What the waiting encoder asked for: a publication below it wakes no
    // one, so a reader that finishes one row at a time does not cost a
    // thread switch per row.
    int32_t m_wanted = INT32_MAX;
};

}  // namespace tolvane
