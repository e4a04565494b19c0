/*
 * Turns a failed ImageBuffer::Create into the Failure that a reader reports.
 */
#include "engine/codecs/reader_state.h"

namespace tolvane {

Failure ReaderState::CreateFailure(const ImageBuffer& image) {
    // An error code of 0 means the store was refused for its size; any other code goes to
    // ScratchFailure.
    if (image.CreateError() == 0) {
        return Failure{kReasonTooLarge, "its pixels would take 4 GiB or more"};
    }
    return ScratchFailure(image.CreateError());
}

}  // namespace tolvane
