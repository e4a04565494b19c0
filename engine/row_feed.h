#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/colour_profile.h"
#include "engine/outcome.h"

namespace tolvane {

class ImageBuffer;

// Where the writer takes the rows of the picture it encodes from: the
// reader's rows as they are decoded (RowFeed), or those rows scaled down
// (ScaledFeed).
class RowSource {
  public:
    virtual ~RowSource() = default;

    // Waits until at least `rows` rows of Picture() are final, or there will
    // be no more. Returns how many rows are final, kAllRows once every row
    // of the picture is, or kFailed.
    virtual int32_t WaitFor(int32_t rows) = 0;
    // The writer failed (a full disk, a closed pipe): the rows are no longer
    // wanted, and whoever makes them stops.
    virtual void GiveUp() = 0;
    // The picture whose rows are handed on. Its size and form are fixed from
    // the first time WaitFor returns rows, or kAllRows.
    virtual ImageBuffer& Picture() = 0;

    static constexpr int32_t kAllRows = INT32_MAX;
    static constexpr int32_t kFailed = -1;
};

// Hands the rows of one picture from the thread that decodes it to the thread
// that encodes it, as they become final. Readers fill the image from the top
// down; once they say the first n rows are final, those rows and the image's
// size, depth and palette stay as they are until the conversion ends, so the
// encoder may read them while later rows are still being decoded.
//
// A picture with a colour profile has its rows transformed on the way (see
// ColourTransform), in chunks of rows, each exactly once. The decoding
// thread transforms each chunk the moment it is decoded, while it is still
// in the cache, unless the encoder is right behind it and about to need that
// chunk: then decoding is the slower side, and the encoder, which would only
// wait, takes the chunk. After decoding, the decoding thread works through
// what is left alongside the encoder. The encoder only ever gets rows that
// are transformed. Without a transform rows are handed on as they are
// published.
class RowFeed : public RowSource {
  public:
    RowFeed();
    ~RowFeed();
    RowFeed(const RowFeed&) = delete;
    RowFeed& operator=(const RowFeed&) = delete;

    // The image whose rows are fed (ImageBuffer::SetFeed calls this). A feed
    // without one hands rows on untouched.
    void Attach(ImageBuffer* image) { m_image = image; }

    // Reader's side. Rows [0, rows) are final; a smaller count than before is
    // ignored, so a reader may repeat itself. The first publication fixes the
    // picture's form and profile, and builds the transform. False once the
    // encoder has given up: the reader stops.
    bool Publish(int32_t rows);
    // Decoding is over: with success every row of the image is final; after
    // a failure no row may be used, and the encoder gives up. After a success
    // this thread transforms what is left, alongside the encoder.
    void Finish(bool decoded);

    // Encoder's side. Waits until at least `rows` rows are final (and
    // transformed), or decoding is over. Returns how many rows are final,
    // every row of the image once decoding succeeded and every row is
    // transformed (kAllRows), or kFailed.
    int32_t WaitFor(int32_t rows) override;
    ImageBuffer& Picture() override { return *m_image; }

    // How many rows the reader has published, without waiting; -1 after a
    // failure.
    int32_t Published();

    // Encoder's side: encoding failed (a full disk, a closed pipe), so the
    // rows are no longer wanted; the reader stops at its next chunk.
    void GiveUp() override;
    bool GivenUp() const { return m_givenUp.load(std::memory_order_relaxed); }
    // Encoder's side: rows [0, rows) have been taken and will not be read
    // again. In a window (ImageBuffer::CreateStreaming) that makes room for
    // the reader's next rows.
    void Consumed(int32_t rows);

    // For a conversion on one thread: rather than wait for room in a
    // window, the reader's publication calls `drain`, which encodes what is
    // ready (false: encoding failed); and WaitFor never waits, it says how
    // many rows are ready now.
    void EncodeOnPublish(std::function<bool()> drain) { m_drain = std::move(drain); }

    // What became of the picture's colour profile; read once decoding and
    // encoding are over.
    const Outcome& Warnings() const { return m_warnings; }

  private:
    enum class State { kDecoding, kDecoded, kFailed };
    enum class Chunk : uint8_t { kOpen, kClaimed, kDone };

    void Prepare();
    bool Complete(int32_t chunk) const;
    // The first chunk below `limit` rows that is decoded and not taken yet,
    // or -1.
    int32_t NextOpenChunk(int32_t limit);
    // Transforms the chunk outside the lock, then records it.
    void WorkOn(std::unique_lock<std::mutex>& lock, int32_t chunk);
    void ReaderTakesNewChunks(std::unique_lock<std::mutex>& lock);
    // In a window: waits, or drains, until the encoder has taken the rows
    // that the reader's next step after `rows` will overwrite. False when
    // the encoder gave up.
    bool MakeRoom(std::unique_lock<std::mutex>& lock, int32_t rows);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // The reader waits here for room in a window.
    std::condition_variable m_room;
    bool m_readerWaiting = false;
    // Rows the encoder has taken; the window's rows, 0 when the store holds
    // the whole picture; the most rows a step of the reader writes.
    int32_t m_consumed = 0;
    int32_t m_window = 0;
    int32_t m_step = 0;
    std::function<bool()> m_drain;
    std::atomic<bool> m_givenUp{false};
    State m_state = State::kDecoding;
    // Rows the reader has published.
    int32_t m_final = 0;
    // [0, m_ready) may be encoded: decoded, and transformed when there is a
    // transform.
    int32_t m_ready = 0;
    // What the waiting encoder asked for: a publication below it wakes no
    // one, so a reader that finishes one row at a time does not cost a
    // thread switch per row.
    int32_t m_wanted = INT32_MAX;
    bool m_encoderWaiting = false;
    // Rows the encoder will ask for next: those it asked for last and one
    // chunk more.
    int32_t m_encoderAsked = 0;

    // With a transform: the state of each chunk; chunks below m_doneChunks
    // are all done, and none below m_openChunk is open; the reader has
    // looked at the chunks below m_seenChunks as they completed.
    std::unique_ptr<Chunk[]> m_chunks;
    int32_t m_chunkCount = 0;
    int32_t m_doneChunks = 0;
    int32_t m_openChunk = 0;
    int32_t m_seenChunks = 0;

    // Set up by the decoding thread at the first publication, before any row
    // is handed on: the transform, then under the lock whether there is one
    // and the picture's height.
    ImageBuffer* m_image = nullptr;
    bool m_prepared = false;
    ColourTransform m_transform;
    Outcome m_warnings;
    bool m_transforming = false;
    int32_t m_height = 0;
};

}  // namespace tolvane
