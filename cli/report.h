#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/batch_plan.h"

namespace tolvane::cli {

struct Totals {
    size_t converted = 0;
    size_t failed = 0;
    size_t skipped = 0;
    uint64_t bytesBefore = 0;  // of the converted files only
    uint64_t bytesAfter = 0;
};

Totals CountUp(const std::vector<BatchItem>& items);

// "files converted: N, failed: N, skipped: N; bytes before: N, after: N"
std::string SummaryLine(const Totals& totals);

// The whole batch as one JSON document:
// {"files": [{"source", "destination", "status", "reason", "bytes_before",
//   "bytes_after"}, ...], "summary": {"converted", "failed", "skipped",
//   "bytes_before", "bytes_after"}}
// A value that is not known is null. Bytes of a name that are not UTF-8
// show as U+FFFD, since JSON text is Unicode.
std::string JsonReport(const std::vector<BatchItem>& items, const Totals& totals);

}  // namespace tolvane::cli
