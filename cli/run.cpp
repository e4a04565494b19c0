#include "cli/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/batch_plan.h"
#include "cli/output_files.h"
#include "cli/reasons.h"
#include "cli/report.h"
#include "engine/convert.h"

namespace tolvane::cli {

namespace {

// A bar redrawn in place on stderr; only worth it when a person watches.
// While folders are searched it counts the files found instead.
class ProgressBar {
  public:
    ProgressBar() : m_shown(isatty(STDERR_FILENO) == 1) {}

    // Redrawn a few times a second at most: a walk finds files faster than
    // a terminal shows them.
    void Searching(size_t found) {
        const auto now = std::chrono::steady_clock::now();
        if (!m_shown || now - m_lastSearchDraw < std::chrono::milliseconds(100)) {
            return;
        }
        m_lastSearchDraw = now;
        std::cerr << "\rsearching folders: " << found << " files\x1b[K" << std::flush;
    }

    void Start(size_t total) {
        m_total = total;
        Draw();
    }

    void Advance() {
        std::lock_guard lock(m_mutex);
        ++m_done;
        Draw();
    }

    void Clear() {
        if (m_shown) {
            std::cerr << "\r\x1b[K" << std::flush;
        }
    }

  private:
    static constexpr size_t kWidth = 30;

    void Draw() {
        if (!m_shown || m_total == 0) {
            return;
        }
        size_t filled = m_done * kWidth / m_total;
        std::cerr << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, '-') << "] "
                  << m_done << '/' << m_total << "\x1b[K" << std::flush;
    }

    std::mutex m_mutex;
    size_t m_total = 0;
    size_t m_done = 0;
    bool m_shown;
    std::chrono::steady_clock::time_point m_lastSearchDraw;
};

// Runs work(0) .. work(count - 1) on up to `workers` threads, the calling one
// included; a worker takes the next index as soon as it is free.
void RunPool(size_t count, unsigned workers, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    auto loop = [&] {
        for (size_t i = next++; i < count; i = next++) {
            work(i);
        }
    };
    std::vector<std::jthread> threads;
    for (unsigned w = 1; w < workers && w < count; ++w) {
        try {
            threads.emplace_back(loop);
        } catch (const std::system_error&) {
            break;  // fewer threads still get through every index
        }
    }
    loop();
}

// The whole list, from a file or from standard input ("-").
bool ReadFileList(const std::string& path, std::string& text, std::string& reason) {
    const int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::generic_category().message(errno);
        return false;
    }
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno != EINTR) {
            reason = std::generic_category().message(errno);
            break;
        }
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    if (fd != STDIN_FILENO) {
        close(fd);
    }
    return got == 0;
}

// Why a file was skipped under --skip-larger.
std::string LargerReason(uint64_t jpegBytes, uint64_t sourceBytes) {
    return "its JPEG would be larger than the source (" + std::to_string(jpegBytes) + " > " +
           std::to_string(sourceBytes) + " bytes)";
}

const char* const kDatesNotKept = "the source's dates could not be kept: ";

std::vector<Warning> WarningsOf(const ConvertOutcome& outcome) {
    std::vector<Warning> warnings;
    const int32_t kept = std::min<int32_t>(outcome.warningCount, kConvertMaxWarnings);
    for (int32_t i = 0; i < kept; ++i) {
        const ConvertWarning& warning = outcome.warnings[i];
        Warning described{WarningCode(warning.kind), DescribeWarning(warning, outcome.format),
                          warning.count};
        // Two library messages may come to the same words for a user (the
        // end of a JPEG file, then the end of its data): once is enough.
        const bool said = std::any_of(warnings.begin(), warnings.end(), [&](const Warning& w) {
            return w.code == described.code && w.text == described.text;
        });
        if (!said) {
            warnings.push_back(std::move(described));
        }
    }
    if (outcome.warningCount > kept) {
        warnings.push_back({WarningCode(kWarningOther),
                            std::to_string(outcome.warningCount - kept) + " more warnings", 1});
    }
    return warnings;
}

// One line per warning of a file that converted all the same.
void PrintWarnings(const std::string& source, const std::vector<Warning>& warnings) {
    for (const Warning& warning : warnings) {
        std::cerr << FileLinePrefix(source) << "converted, but " << warning.text << '\n';
    }
}

// Converts one file of the batch and records how it went.
void ConvertItem(BatchItem& item, const Options& options, bool oneThread, OutputFolders& folders) {
    const SourceFacts facts = ReadSourceFacts(item.source);
    if (facts.known) {
        item.bytesBefore = facts.size;
    }
    // The engine keeps a JPEG larger than its source from the destination.
    const uint64_t largest = options.skipLarger && facts.known ? facts.size : 0;
    const std::string folder = DestinationIn(item.outputFolder, item.subfolder);
    Conversion result;
    std::string datesFailure;
    for (int attempt = 0;; ++attempt) {
        std::string failure;
        if (!folders.Enter(item.outputFolder, item.subfolder, failure)) {
            item.status = Status::kFailed;
            item.reasonCode = "output-folder-failed";
            item.reason = failure;
            return;
        }
        const std::optional<FolderStamp> entered = StampOf(folder);
        result = Convert(item.source, item.destination, options.settings, oneThread, largest);
        const bool wrote = result.code == kConvertOk;
        if (wrote && options.keepDates) {
            KeepDates(item.destination, facts, datesFailure);
        }
        // Another run writing into the same new output folder may have taken
        // it away, empty, while this one read its picture (and a third may
        // have made it again since): write into the folder there now.
        const bool replaced =
            result.code == kConvertWriteFailed && attempt < 2 && StampOf(folder) != entered;
        folders.Leave(item.outputFolder, item.subfolder, wrote);
        if (!replaced) {
            break;
        }
    }

    item.warnings = WarningsOf(result.outcome);
    if (result.code == kConvertLargerThanAllowed) {
        item.status = Status::kSkipped;
        item.reasonCode = ReasonCode(kReasonLargerThanAllowed);
        item.reason = LargerReason(result.jpegBytes, facts.size);
    } else if (result.code != kConvertOk) {
        item.status = Status::kFailed;
        item.reasonCode = ReasonCode(result.outcome.reason);
        item.reason = DescribeFailure(result.outcome, item.destination);
    } else if (!datesFailure.empty()) {
        item.status = Status::kFailed;
        item.reasonCode = "dates-not-kept";
        item.reason = kDatesNotKept + datesFailure;
        item.bytesAfter = result.jpegBytes;  // written all the same
        item.quality = result.quality;
    } else {
        item.status = Status::kConverted;
        item.bytesAfter = result.jpegBytes;
        item.quality = result.quality;
    }
}

}  // namespace

int RunSingle(const Options& options) {
    const std::string& source = options.files.front();
    const std::string& named = *options.destination;
    // "-" is standard output.
    const std::string destination = OutputPath(named);
    // Read before the source is, as in a batch.
    const SourceFacts facts = ReadSourceFacts(source);
    const uint64_t largest = options.skipLarger && facts.known ? facts.size : 0;
    const Conversion result = Convert(source, destination, options.settings, false, largest);
    if (result.code == kConvertLargerThanAllowed) {
        // Not written, and no failure: a batch counts such a file as skipped.
        std::cerr << kProgramName << ": '" << source
                  << "' skipped: " << LargerReason(result.jpegBytes, facts.size) << '\n';
        return 0;
    }
    if (result.code != kConvertOk) {
        std::cerr << FileLinePrefix(source) << DescribeFailure(result.outcome, named) << '\n';
        return ExitStatusFor(result.code);
    }
    PrintWarnings(source, WarningsOf(result.outcome));
    std::string datesFailure;
    if (options.keepDates && !KeepDates(destination, facts, datesFailure)) {
        std::cerr << kProgramName << ": '" << source << "': " << kDatesNotKept << datesFailure
                  << '\n';
        return kExitDatesNotKept;
    }
    return 0;
}

int RunBatch(const Options& options) {
    std::vector<std::string> files = options.files;
    if (options.filesFrom) {
        std::string text;
        std::string reason;
        if (!ReadFileList(*options.filesFrom, text, reason)) {
            std::cerr << kProgramName << ": cannot read the file list '" << *options.filesFrom
                      << "': " << reason << '\n';
            return 1;
        }
        std::vector<std::string> listed = SplitFileList(text, options.nullSeparated ? '\0' : '\n');
        files.insert(files.end(), listed.begin(), listed.end());
    }

    ProgressBar progress;
    std::vector<BatchItem> items = PlanBatch(files, options.outputFolder, options.recursive,
                                             [&](size_t found) { progress.Searching(found); });

    // Files of the same name would overwrite each other in an order the
    // threads pick; the later one wins, as in the window.
    std::unordered_map<std::string, size_t> lastWriter;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].status == Status::kPending) {
            lastWriter[items[i].destination] = i;
        }
    }
    std::vector<size_t> work;
    for (size_t i = 0; i < items.size(); ++i) {
        BatchItem& item = items[i];
        if (item.status != Status::kPending) {
            continue;
        }
        const size_t last = lastWriter[item.destination];
        if (last != i) {
            item.status = Status::kSkipped;
            item.reasonCode = "same-destination";
            item.reason =
                "'" + items[last].source + "' is written to the same '" + item.destination + "'";
            progress.Clear();
            std::cerr << kProgramName << ": '" << item.source << "' skipped: " << item.reason
                      << '\n';
        } else {
            work.push_back(i);
        }
    }

    progress.Start(work.size());
    OutputFolders folders;
    // With more files than cores, the batch's own workers keep the cores
    // busy: each conversion then runs on its one worker. Otherwise a
    // conversion decodes and encodes at once on two.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const bool oneThreadEach = options.jobs > 1 && work.size() > cores;
    RunPool(work.size(), options.jobs, [&](size_t k) {
        ConvertItem(items[work[k]], options, oneThreadEach, folders);
        progress.Advance();
    });
    progress.Clear();

    for (size_t i : work) {
        const BatchItem& item = items[i];
        if (item.status == Status::kSkipped) {
            std::cerr << kProgramName << ": '" << item.source << "' skipped: " << item.reason
                      << '\n';
        }
    }
    for (const BatchItem& item : items) {
        if (item.status == Status::kConverted) {
            PrintWarnings(item.source, item.warnings);
        }
        if (item.status == Status::kFailed) {
            std::cerr << FileLinePrefix(item.source) << item.reason << '\n';
        }
    }
    const Totals totals = CountUp(items);
    if (options.json) {
        std::cout << JsonReport(items, totals) << '\n';
    } else {
        // The qualities chosen are news only when a byte budget chose them.
        std::cout << SummaryLine(totals, options.settings.maxBytes > 0) << '\n';
    }
    return totals.failed == 0 ? 0 : 1;
}

}  // namespace tolvane::cli
