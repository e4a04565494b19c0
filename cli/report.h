#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/batch_plan.h"

namespace tolvane::cli {

struct Totals {
    size_t converted = 0;
    size_t withWarnings = 0;  // of the converted files
    size_t failed = 0;
    size_t skipped = 0;
    uint64_t bytesBefore = 0;  // of the converted files only
    uint64_t bytesAfter = 0;
    // The lowest and highest quality of the converted files; 0 when none.
    int32_t lowestQuality = 0;
    int32_t highestQuality = 0;
};

Totals CountUp(const std::vector<BatchItem>& items);

// "files converted: N (N with warnings), failed: N, skipped: N; bytes
// before: N, after: N"; the part in parentheses only when there are some.
// With `qualities`, when files converted: "; quality: Q", or "; quality: L
// to H" when they differ.
std::string SummaryLine(const Totals& totals, bool qualities = false);

// The whole batch as one JSON document:
// {"files": [{"source", "destination", "status", "reason": {"code", "text"},
//   "warnings": [{"code", "text", "count"}], "bytes_before", "bytes_after",
//   "quality"}, ...], "summary": {"converted", "with_warnings", "failed",
//   "skipped", "bytes_before", "bytes_after", "lowest_quality",
//   "highest_quality"}}
// A value that is not known is null, as is the reason of a file that
// converted. Bytes of a name that are not UTF-8 show as U+FFFD, since JSON
// text is Unicode.
std::string JsonReport(const std::vector<BatchItem>& items, const Totals& totals);

}  // namespace tolvane::cli
