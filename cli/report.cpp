/*
 * Sums a finished batch and writes it out, either as a one-line summary or as a JSON document.
 * CountUp walks the items once to fill Totals, which both SummaryLine and JsonReport read.
 * JsonReport also walks the items itself to build the per-file entries. The helpers turn a missing
 * value, an empty string or a zero quality into JSON null.
 */
#include "cli/report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace tolvane::cli {

namespace {

// An item still pending is reported as failed, matching CountUp, which counts every status other
// than converted and skipped as failed.
const char* StatusName(Status status) {
    switch (status) {
        case Status::kConverted:
            return "converted";
        case Status::kSkipped:
            return "skipped";
        case Status::kFailed:
        case Status::kPending:
            break;
    }
    return "failed";
}

nlohmann::ordered_json OrNull(const std::optional<uint64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json OrNull(const std::optional<int32_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Quality 0 is the "none" value of Totals, so it becomes null.
nlohmann::ordered_json QualityOrNull(int32_t quality) {
    return quality > 0 ? nlohmann::ordered_json(quality) : nlohmann::ordered_json(nullptr);
}

// An empty destination becomes null rather than "".
nlohmann::ordered_json OrNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

}  // namespace

Totals CountUp(const std::vector<BatchItem>& items) {
    Totals totals;
    for (const BatchItem& item : items) {
        if (item.status == Status::kConverted) {
            ++totals.converted;
            // Warnings, bytes and qualities are counted for converted items only; a missing byte
            // count adds 0.
            totals.withWarnings += item.warnings.empty() ? 0 : 1;
            totals.bytesBefore += item.bytesBefore.value_or(0);
            totals.bytesAfter += item.bytesAfter.value_or(0);
            const int32_t quality = item.quality.value_or(0);
            if (quality > 0) {
                // 0 marks that no quality has been seen yet: qualities 85 then 70 give a lowest of
                // 85, then 70, and a highest of 85.
                totals.lowestQuality =
                    totals.lowestQuality == 0 ? quality : std::min(totals.lowestQuality, quality);
                totals.highestQuality = std::max(totals.highestQuality, quality);
            }
        } else if (item.status == Status::kSkipped) {
            ++totals.skipped;
        } else {
            ++totals.failed;
        }
    }
    return totals;
}

std::string SummaryLine(const Totals& totals, bool qualities) {
    const std::string warned = totals.withWarnings == 0
                                   ? std::string()
                                   : " (" + std::to_string(totals.withWarnings) + " with warnings)";
    std::string quality;
    // Printed only when asked for and when some converted file had a quality. A lowest of 70 and a
    // highest of 85 give "; quality: 70 to 85", while both at 85 give "; quality: 85".
    if (qualities && totals.lowestQuality > 0) {
        quality = "; quality: " + std::to_string(totals.lowestQuality);
        if (totals.highestQuality != totals.lowestQuality) {
            quality += " to " + std::to_string(totals.highestQuality);
        }
    }
    return "files converted: " + std::to_string(totals.converted) + warned +
           ", failed: " + std::to_string(totals.failed) +
           ", skipped: " + std::to_string(totals.skipped) +
           "; bytes before: " + std::to_string(totals.bytesBefore) +
           ", after: " + std::to_string(totals.bytesAfter) + quality;
}

std::string JsonReport(const std::vector<BatchItem>& items, const Totals& totals) {
    // ordered_json keeps keys in the order they are written, so every file object lists its fields
    // as below.
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const BatchItem& item : items) {
        nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
        for (const Warning& warning : item.warnings) {
            warnings.push_back(
                {{"code", warning.code}, {"text", warning.text}, {"count", warning.count}});
        }
        // Null when the reason text is empty; otherwise an object holding the reason's code and
        // text.
        const nlohmann::ordered_json reason =
            item.reason.empty()
                ? nlohmann::ordered_json(nullptr)
                : nlohmann::ordered_json{{"code", item.reasonCode}, {"text", item.reason}};
        files.push_back({
            {"source", item.source},
            {"destination", OrNull(item.destination)},
            {"status", StatusName(item.status)},
            {"reason", reason},
            {"warnings", std::move(warnings)},
            {"bytes_before", OrNull(item.bytesBefore)},
            {"bytes_after", OrNull(item.bytesAfter)},
            {"quality", OrNull(item.quality)},
        });
    }
    const nlohmann::ordered_json report = {
        {"files", std::move(files)},
        {"summary",
         {
             {"converted", totals.converted},
             {"with_warnings", totals.withWarnings},
             {"failed", totals.failed},
             {"skipped", totals.skipped},
             {"bytes_before", totals.bytesBefore},
             {"bytes_after", totals.bytesAfter},
             {"lowest_quality", QualityOrNull(totals.lowestQuality)},
             {"highest_quality", QualityOrNull(totals.highestQuality)},
         }},
    };
    return report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tolvane::cli
