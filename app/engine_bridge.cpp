/*
 * Turns the engine's conversion call into the window's Converter, and wraps any Converter so each
 * call runs inside QtRuntime::RunWhilePainting.
 */
#include "engine_bridge.h"

#include <utility>

#include "engine/convert.h"
#include "runtime/qt_runtime.h"

namespace tolvane::app {

Conversion ConvertWithEngine(const std::string& source, const std::string& destination,
                             int32_t grayscale, int32_t quality, int32_t optimize,
                             int32_t smoothing) {
    ConvertOptions options{};
    Conversion conversion;
    // The engine writes its account into the zeroed options during the call, so the outcome is
    // copied only afterwards.
    conversion.result = ConvertImageWith(source.c_str(), destination.c_str(), grayscale, quality,
                                         optimize, smoothing, &options);
    conversion.outcome = options.outcome;
    return conversion;
}

Converter ConvertWhilePainting(runtime::QtRuntime& runtime, Converter convert) {
    // The runtime is held by reference and must outlive the returned converter.
    return [&runtime, convert = std::move(convert)](
               const std::string& source, const std::string& destination, int32_t grayscale,
               int32_t quality, int32_t optimize, int32_t smoothing) {
        Conversion conversion;
        // The lambda captures by reference, so it must have finished by the time RunWhilePainting
        // returns.
        runtime.RunWhilePainting([&] {
            conversion = convert(source, destination, grayscale, quality, optimize, smoothing);
        });
        return conversion;
    };
}

}  // namespace tolvane::app
