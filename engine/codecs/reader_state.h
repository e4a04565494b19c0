#pragma once

#include <cstdint>

#include "engine/image_buffer.h"
#include "engine/outcome.h"
#include "engine/progress.h"

namespace tolvane {

// What every reader keeps besides its format's own state, and the one way
// each of them refuses a file, accepts it or fails to decode it. A reader
// holds one as a member; its Close clears it but for the outcome, which the
// chain reads after Open and Decode.
//
// Refuse and Fail close the reader (Close is harmless on a closed reader),
// so that no path out of Open or Decode leaves a file or a library handle
// open, and give the 0 that Open and Decode answer.
class ReaderState {
  public:
    // A new Open: what an earlier file gave is forgotten.
    void Begin() { m_outcome.Clear(); }
    // Open's refusal of a file that is not of the reader's format: the chain
    // goes on to the next reader, and the reader has nothing to say.
    template <typename Reader>
    int32_t Refuse(Reader& reader) {
        reader.Close();
        return 0;
    }
    // Open's refusal of a file of the reader's format that it cannot read:
    // the chain still goes on, and says why if no later reader takes it.
    template <typename Reader>
    int32_t Refuse(Reader& reader, const Failure& failure) {
        m_outcome.Fail(failure);
        reader.Close();
        return 0;
    }
    // Open's acceptance: Decode fills `image`, reporting to `callback`.
    int32_t Accept(ImageBuffer* image, ProgressCallback callback) {
        m_image = image;
        m_callback = callback;
        m_opened = 1;
        return 1;
    }
    // Decode's failure.
    template <typename Reader>
    int32_t Fail(Reader& reader, const Failure& failure) {
        m_outcome.Fail(failure);
        reader.Close();
        return 0;
    }
    // The failure of making the image's pixel store.
    template <typename Reader>
    int32_t FailCreate(Reader& reader) {
        return Fail(reader,
                    m_image != nullptr ? CreateFailure(*m_image) : Failure{kReasonInternal});
    }

    // Everything but the outcome goes; Close calls this.
    void Clear() {
        m_image = nullptr;
        m_callback = nullptr;
        m_opened = 0;
    }

    // The file is of the reader's format (its signature matched), whatever
    // becomes of it.
    void Recognise(int32_t format) { m_outcome.SetFormat(format); }
    void Warn(int32_t kind, std::string_view text) { m_outcome.Warn(kind, text); }

    bool Opened() const { return m_opened == 1; }
    ImageBuffer* Image() const { return m_image; }
    ProgressCallback Callback() const { return m_callback; }
    Outcome& GetOutcome() { return m_outcome; }
    const Outcome& GetOutcome() const { return m_outcome; }

    // Why ImageBuffer::Create failed: a picture too large for a store, or
    // the system's refusal of one.
    static Failure CreateFailure(const ImageBuffer& image);

  private:
    ImageBuffer* m_image = nullptr;
    ProgressCallback m_callback = nullptr;
    int32_t m_opened = 0;
    Outcome m_outcome;
};

}  // namespace tolvane
