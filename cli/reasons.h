#pragma once

#include <cstdint>
#include <string>

#include "engine/convert.h"

namespace tolvane::cli {

// The command line's words for the engine's reasons and warnings, in one
// table each. The codes are for scripts (--json) and never change; the
// texts are for people.

// "source-missing", "damaged", ...; "none" for a conversion that succeeded.
const char* ReasonCode(int32_t reason);
// "data-ended-early", "corrupt-data", ...
const char* WarningCode(int32_t kind);

// Why a conversion failed, in a few words, with the library's or the
// system's own words where there are any; `destination` names the file a
// failed write was for.
std::string DescribeFailure(const ConvertOutcome& outcome, const std::string& destination);

// What a warning means for the JPEG that was written.
std::string DescribeWarning(const ConvertWarning& warning, int32_t format);

}  // namespace tolvane::cli
