#include "engine/row_feed.h"

namespace tolvane {

void RowFeed::Publish(int32_t rows) {
    std::lock_guard lock(m_mutex);
    if (m_state != State::kDecoding || rows <= m_final) {
        return;
    }
    m_final = rows;
    if (m_final >= m_wanted) {
        m_changed.notify_one();
    }
}

void RowFeed::Finish(bool decoded) {
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::kDecoding) {
            return;
        }
        m_state = decoded ? State::kDecoded : State::kFailed;
    }
    m_changed.notify_all();
}

int32_t RowFeed::Published() {
    std::lock_guard lock(m_mutex);
    return m_state == State::kFailed ? kFailed : m_final;
}

int32_t RowFeed::WaitFor(int32_t rows) {
    std::unique_lock lock(m_mutex);
    m_wanted = rows;
    m_changed.wait(lock, [&] { return m_state != State::kDecoding || m_final >= rows; });
    m_wanted = INT32_MAX;
    switch (m_state) {
        case State::kDecoded:
            return kAllRows;
        case State::kFailed:
            return kFailed;
        case State::kDecoding:
            break;
    }
    return m_final;
}

}  // namespace tolvane
