#include "engine/row_feed.h"

#include <algorithm>

#include "engine/image_buffer.h"

namespace tolvane {
namespace {

// Rows transformed at a time: libjpeg's own group of rows, so the encoder
// seldom waits for a chunk that the reader is still working on.
constexpr int32_t kChunkRows = 16;
// The reader leaves the transform to the encoder until this many rows wait
// behind it: then the encoder is the slower side and the reader has time.
constexpr int32_t kPileRows = 4 * kChunkRows;

}  // namespace

// On the decoding thread, before the lock first hands anything on.
void RowFeed::Prepare() {
    m_prepared = true;
    if (m_image != nullptr) {
        m_transform.Build(*m_image);
        m_transforming = m_transform.TransformsRows();
    }
}

void RowFeed::Publish(int32_t rows) {
    if (!m_prepared && rows > 0) {
        Prepare();
    }
    std::unique_lock lock(m_mutex);
    if (m_state != State::kDecoding || rows <= m_final) {
        return;
    }
    m_final = rows;
    if (!m_transforming) {
        m_claimed = m_final;
        m_ready = m_final;
    }
    if (m_final >= m_wanted) {
        m_changed.notify_one();
    }
    if (m_transforming) {
        ReaderHelps(lock, kPileRows);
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
        m_claimed = m_final;
        m_ready = m_final;
    }
    m_changed.notify_all();
    ReaderHelps(lock, 0);
}

int32_t RowFeed::Published() {
    std::lock_guard lock(m_mutex);
    return m_state == State::kFailed ? kFailed : m_final;
}

int32_t RowFeed::WaitFor(int32_t rows) {
    std::unique_lock lock(m_mutex);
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
        Claim* claim = nullptr;
        if (m_claimed < rows && TakeClaim(m_final, claim)) {
            WorkOn(lock, *claim);
            continue;
        }
        m_wanted = rows;
        m_changed.wait(lock);
        m_wanted = INT32_MAX;
    }
}

bool RowFeed::TakeClaim(int32_t limit, Claim*& claim) {
    const int32_t end = std::min(limit, m_final);
    if (m_claimed >= end) {
        return false;
    }
    for (Claim& slot : m_claims) {
        if (!slot.used) {
            slot = Claim{m_claimed, std::min(end, m_claimed + kChunkRows), false, true};
            m_claimed = slot.end;
            claim = &slot;
            return true;
        }
    }
    return false;
}

void RowFeed::WorkOn(std::unique_lock<std::mutex>& lock, Claim& claim) {
    lock.unlock();
    m_transform.TransformRows(*m_image, claim.first, claim.end - claim.first);
    lock.lock();
    claim.done = true;
    // Chunks may finish out of order; rows count as ready up to the first
    // gap.
    for (bool advanced = true; advanced;) {
        advanced = false;
        for (Claim& slot : m_claims) {
            if (slot.used && slot.done && slot.first == m_ready) {
                m_ready = slot.end;
                slot.used = false;
                advanced = true;
            }
        }
    }
    if (m_ready >= m_wanted || (m_state == State::kDecoded && m_ready >= m_final)) {
        m_changed.notify_one();
    }
}

// The decoding thread transforms chunks while more than `pile` rows wait.
void RowFeed::ReaderHelps(std::unique_lock<std::mutex>& lock, int32_t pile) {
    Claim* claim = nullptr;
    while (m_state != State::kFailed && m_final - m_claimed > pile && TakeClaim(m_final, claim)) {
        WorkOn(lock, *claim);
    }
}

}  // namespace tolvane
