#include "engine/convert.h"

#include <exiv2/exiv2.hpp>

extern "C" {
#include <libavutil/log.h>
}

// A program's own choice, made once before any conversion: everything here
// is state of the whole process, which conversions never touch.
extern "C" void ConvertSetUpLibraries(void) {
    // exiv2's warnings about odd maker notes and its XMP toolkit's errors
    // would reach standard error; what matters comes back as the
    // conversion's warnings instead.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    try {
        // Set up here, before there are threads, rather than by the first
        // conversion that meets XMP.
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
    } catch (...) {
        // A toolkit that cannot be set up now is set up on first use.
    }
    av_log_set_level(AV_LOG_QUIET);
}
