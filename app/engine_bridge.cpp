#include "engine_bridge.h"

#include <utility>

#include "engine/convert.h"
#include "runtime/qt_runtime.h"

namespace tolvane::app {

int32_t ConvertWithEngine(const std::string& source, const std::string& destination,
                          int32_t grayscale, int32_t quality, int32_t optimize, int32_t smoothing) {
    return ConvertImage(source.c_str(), destination.c_str(), grayscale, quality, optimize,
                        smoothing);
}

Converter ConvertWhilePainting(runtime::QtRuntime& runtime, Converter convert) {
    return [&runtime, convert = std::move(convert)](
               const std::string& source, const std::string& destination, int32_t grayscale,
               int32_t quality, int32_t optimize, int32_t smoothing) {
        int32_t result = 0;
        runtime.RunWhilePainting([&] {
            result = convert(source, destination, grayscale, quality, optimize, smoothing);
        });
        return result;
    };
}

}  // namespace tolvane::app
