#include "engine/row_feed.h"

#include <algorithm>
#include <new>

#include "engine/image_buffer.h"

namespace tolvane {
namespace {

// Rows transformed at a time: libjpeg's own group of rows, which the encoder
// asks for at once.
constexpr int32_t kChunkRows = 16;

}  // namespace

RowFeed::RowFeed() = default;
RowFeed::~RowFeed() = default;

// On the decoding thread, at the first publication. The transform is built
// outside the lock; what the encoder reads under it is set under it.
void RowFeed::Prepare() {
    m_prepared = true;
    if (m_image == nullptr) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_window = m_image->Windowed() ? m_image->WindowRows() : 0;
        m_step = m_image->StepRows();
    }
    m_transform.Build(*m_image, &m_warnings);
    if (!m_transform.TransformsRows()) {
        return;
    }
    const int32_t height = m_image->Height();
    const int32_t count = (height + kChunkRows - 1) / kChunkRows;
    // Without room for the bookkeeping the picture goes out untransformed,
    // as if it had no profile.
    std::unique_ptr<Chunk[]> chunks(new (std::nothrow) Chunk[static_cast<std::size_t>(count)]());
    std::lock_guard lock(m_mutex);
    m_height = height;
    m_chunkCount = count;
    m_chunks = std::move(chunks);
    m_transforming = m_chunks != nullptr;
}

bool RowFeed::Complete(int32_t chunk) const {
    return std::min(m_height, (chunk + 1) * kChunkRows) <= m_final;
}

bool RowFeed::Publish(int32_t rows) {
    if (GivenUp()) {
        return false;
    }
    if (!m_prepared && rows > 0) {
        Prepare();
    }
    std::unique_lock lock(m_mutex);
    if (m_state != State::kDecoding || rows <= m_final) {
        return true;
    }
    m_final = rows;
    if (!m_transforming) {
        m_ready = m_final;
        if (m_final >= m_wanted) {
            m_changed.notify_one();
        }
    } else {
        ReaderTakesNewChunks(lock);
    }
    return MakeRoom(lock, rows);
}

// The reader's next step writes rows [rows, rows + step), which take the
// places of rows that many rows back: those must have been taken. The
// encoder takes rows as they are ready, and rows at least a chunk behind
// the reader's are (transformed by one side or the other), so with a window
// of the step and a few chunks more neither side waits for the other for
// long.
bool RowFeed::MakeRoom(std::unique_lock<std::mutex>& lock, int32_t rows) {
    if (m_window == 0) {
        return true;
    }
    const int64_t needed = static_cast<int64_t>(rows) + m_step - m_window;
    while (m_consumed < needed && !GivenUp()) {
        if (!m_drain) {
            m_readerWaiting = true;
            m_room.wait(lock);
            m_readerWaiting = false;
            continue;
        }
        const int32_t before = m_consumed;
        lock.unlock();
        const bool drained = m_drain();
        lock.lock();
        // Encoding failed, or took nothing although rows were ready: the
        // window's rows cannot be overwritten, so the reader stops.
        if (!drained || m_consumed == before) {
            m_givenUp.store(true, std::memory_order_relaxed);
        }
    }
    return !GivenUp();
}

void RowFeed::Consumed(int32_t rows) {
    std::lock_guard lock(m_mutex);
    if (rows > m_consumed) {
        m_consumed = rows;
        if (m_readerWaiting) {
            m_room.notify_one();
        }
    }
}

void RowFeed::GiveUp() {
    m_givenUp.store(true, std::memory_order_relaxed);
    std::lock_guard lock(m_mutex);
    m_room.notify_all();
}

// Each chunk that has just been decoded: the reader transforms it now,
// while it is in the cache, unless the encoder is right behind the reader
// and needs that chunk next. Then the reader is the slower side, and the
// encoder, which would only wait for the chunk, transforms it itself.
void RowFeed::ReaderTakesNewChunks(std::unique_lock<std::mutex>& lock) {
    while (m_seenChunks < m_chunkCount && Complete(m_seenChunks)) {
        const int32_t chunk = m_seenChunks++;
        if (chunk * kChunkRows < m_encoderAsked) {
            if (m_encoderWaiting) {
                m_changed.notify_one();
            }
        } else if (m_chunks[static_cast<std::size_t>(chunk)] == Chunk::kOpen) {
            m_chunks[static_cast<std::size_t>(chunk)] = Chunk::kClaimed;
            WorkOn(lock, chunk);
        }
    }
}

void RowFeed::Finish(bool decoded) {
    // A picture turned upright after decoding hands on nothing before this.
    if (decoded && !m_prepared) {
        Prepare();
    }
    std::unique_lock lock(m_mutex);
    if (m_state != State::kDecoding) {
        return;
    }
    if (!decoded) {
        m_state = State::kFailed;
        m_changed.notify_all();
        return;
    }
    m_state = State::kDecoded;
    if (m_image != nullptr) {
        m_final = std::max(m_final, m_image->Height());
    }
    if (!m_transforming) {
        m_ready = m_final;
        m_changed.notify_all();
        return;
    }
    m_seenChunks = m_chunkCount;
    m_changed.notify_all();
    for (int32_t chunk = NextOpenChunk(m_height); chunk >= 0; chunk = NextOpenChunk(m_height)) {
        WorkOn(lock, chunk);
    }
}

int32_t RowFeed::Published() {
    std::lock_guard lock(m_mutex);
    return m_state == State::kFailed ? kFailed : m_final;
}

int32_t RowFeed::WaitFor(int32_t rows) {
    std::unique_lock lock(m_mutex);
    // A chunk further on than what the encoder asks for is the reader's.
    m_encoderAsked = std::max(m_encoderAsked, std::min(rows, INT32_MAX - kChunkRows) + kChunkRows);
    for (;;) {
        if (m_state == State::kFailed) {
            return kFailed;
        }
        if (m_state == State::kDecoded && m_ready >= m_final) {
            return kAllRows;
        }
        if (m_ready >= rows) {
            return m_ready;
        }
        // Rows it needs are decoded but not transformed: the encoder does
        // it rather than wait.
        if (m_transforming) {
            const int32_t chunk = NextOpenChunk(rows);
            if (chunk >= 0) {
                WorkOn(lock, chunk);
                continue;
            }
        }
        // On one thread the reader is the caller's caller: what is ready is
        // all there is for now.
        if (m_drain) {
            return m_ready;
        }
        m_wanted = rows;
        m_encoderWaiting = true;
        m_changed.wait(lock);
        m_encoderWaiting = false;
        m_wanted = INT32_MAX;
    }
}

int32_t RowFeed::NextOpenChunk(int32_t limit) {
    while (m_openChunk < m_chunkCount &&
           m_chunks[static_cast<std::size_t>(m_openChunk)] != Chunk::kOpen) {
        ++m_openChunk;
    }
    for (int32_t chunk = m_openChunk;
         chunk < m_chunkCount && chunk * kChunkRows < limit && Complete(chunk); ++chunk) {
        if (m_chunks[static_cast<std::size_t>(chunk)] == Chunk::kOpen) {
            m_chunks[static_cast<std::size_t>(chunk)] = Chunk::kClaimed;
            return chunk;
        }
    }
    return -1;
}

void RowFeed::WorkOn(std::unique_lock<std::mutex>& lock, int32_t chunk) {
    const int32_t first = chunk * kChunkRows;
    lock.unlock();
    m_transform.TransformRows(*m_image, first, std::min(kChunkRows, m_height - first));
    lock.lock();
    m_chunks[static_cast<std::size_t>(chunk)] = Chunk::kDone;
    // Chunks may be done out of order; rows count as ready up to the first
    // that is not.
    while (m_doneChunks < m_chunkCount &&
           m_chunks[static_cast<std::size_t>(m_doneChunks)] == Chunk::kDone) {
        ++m_doneChunks;
    }
    m_ready = std::min(m_height, m_doneChunks * kChunkRows);
    if (m_ready >= m_wanted || (m_state == State::kDecoded && m_ready >= m_final)) {
        m_changed.notify_one();
    }
}

}  // namespace tolvane
