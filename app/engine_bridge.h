#pragma once

#include <cstdint>
#include <string>

#include "handlers.h"

namespace tolvane::runtime {
class QtRuntime;
}

namespace tolvane::app {

// ConvertImage for the window's texts, with the engine's account of how it
// went: the paths are the file system's bytes and go to the engine as they
// are.
Conversion ConvertWithEngine(const std::string& source, const std::string& destination,
                             int32_t grayscale, int32_t quality, int32_t optimize,
                             int32_t smoothing);

// The window's converter: each conversion runs off the GUI thread while the
// window keeps painting and the user's input waits for the run's next pump
// (QtRuntime::RunWhilePainting). The run itself goes on as before: a pass
// still waits for its file.
Converter ConvertWhilePainting(runtime::QtRuntime& runtime, Converter convert = ConvertWithEngine);

}  // namespace tolvane::app
