/*
 * Turns the command line into Options with CLI11 and supplies the small path, list and size
 * helpers that batch planning and the runs share. ParseCommandLine declares every option, lets
 * CLI11 enforce the exclusions and dependencies between them, and then applies the checks CLI11
 * cannot express: exactly one SOURCE with --to, something to do at all, and a valid --max-bytes.
 * Helpers that build paths work on strings only and never touch the file system. ExitStatusFor
 * maps an engine result code to the process's exit status.
 */
#include "cli/convert_tool.h"

#include <CLI/CLI.hpp>

#include <limits>
#include <memory>
#include <ostream>
#include <string_view>
#include <thread>

#include "engine/convert.h"
#include "engine/path_parts.h"

namespace tolvane::cli {

namespace {

// Printed below the options by --help, as the footer.
constexpr const char* kModes =
    "Modes:\n"
    "  tolvane-convert [OPTIONS] --to DEST SOURCE\n"
    "      convert SOURCE into the JPEG file DEST\n"
    "  tolvane-convert [OPTIONS] FILE...\n"
    "      write each FILE as JPEG under its own name into the output folder;\n"
    "      a folder converts the pictures in it (.jpg .jpeg .jpe .png .bmp .tif\n"
    "      .tiff .pcx .pcd .heic .heif .avif .webp, any case) into its own\n"
    "      缩小后图/, or under -o DIR, keeping their paths below the folder\n"
    "\n"
    "Example: shrink a folder of photos for sharing, keeping their capture\n"
    "dates and cameras but not where they were taken, each under 1 MiB:\n"
    "  tolvane-convert -r --long-edge 2048 --keep-metadata --max-bytes 1M -o shared/ Photos/\n"
    "\n"
    "Exit status: 0 when everything converted (skipped files are no failure),\n"
    "2 on a usage error; with --to: 1 source missing, 3 not readable,\n"
    "4 writing failed, 5 written but its dates not kept, 7 invalid settings,\n"
    "9 no JPEG fits in --max-bytes; batch: 1 when any file failed.\n";

// Every refusal ends with the same hint to run --help, whether CLI11 or the checks after parsing
// produced it.
std::string UsageMessage(const std::string& what) {
    return std::string(kProgramName) + ": " + what + "\nRun with --help for more information.\n";
}

// CLI11's help with the "Excludes:" and "Needs:" notes left out: the texts
// and the grouping say the same in fewer words.
class HelpFormatter : public CLI::Formatter {
  public:
    // Builds what follows an option's names in the help: its type name, "=default" when one was
    // captured, and " ..." when it takes any number of values. Flags take no value, so they get
    // nothing. For -q this gives " N=60".
    std::string make_option_opts(const CLI::Option* option) const override {
        std::string text;
        if (option->get_type_size() != 0) {
            if (!option->get_type_name().empty()) {
                text += " " + option->get_type_name();
            }
            if (!option->get_default_str().empty()) {
                text += "=" + option->get_default_str();
            }
            if (option->get_expected_max() == CLI::detail::expected_max_vector_size) {
                text += " ...";
            }
        }
        return text;
    }
};

// hardware_concurrency may return 0 when the count is unknown, and a job count of 0 would run
// nothing.
unsigned DefaultJobs() {
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

}  // namespace

ParseResult ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err) {
    Options options;
    options.jobs = DefaultJobs();
    std::string destination;
    std::string outputFolder;
    std::string filesFromPath;
    std::string maxBytes;
    bool gray = false;

    CLI::App app{"Decodes picture files and writes them again as JPEG.", kProgramName};
    app.formatter(std::make_shared<HelpFormatter>());
    app.footer(kModes);
    app.set_version_flag("--version", TOLVANE_VERSION);
    // Every CLI11 parse error is worded through UsageMessage, so its messages look like the ones
    // written after parsing.
    app.failure_message(
        [](const CLI::App*, const CLI::Error& e) { return UsageMessage(e.what()); });

    // Validators' own descriptions are left out of the help: the texts say it.
    app.add_option("FILE", options.files,
                   "pictures or folders to convert (the one SOURCE with --to)")
        ->type_name("");
    CLI::Option* to =
        app.add_option("--to", destination,
                       "convert one SOURCE into this JPEG file (- for standard output)")
            ->type_name("DEST");
    app.add_option("-q,--quality", options.settings.quality, "JPEG quality, 1 to 100")
        ->type_name("N")
        ->capture_default_str();
    app.add_flag("--gray", gray, "write grey JPEG files");
    app.add_option("--optimize", options.settings.optimize, "optimized Huffman tables")
        ->type_name("0|1")
        ->capture_default_str()
        ->check(CLI::Range(0, 1).description(""));
    app.add_option("--smoothing", options.settings.smoothing, "smoothing factor, 0 to 100")
        ->type_name("N")
        ->capture_default_str();
    app.add_flag("--skip-larger", options.skipLarger,
                 "write no JPEG larger than its source; an existing one stays");
    app.add_flag("--keep-dates", options.keepDates,
                 "give each JPEG its source's modification and access times");
    // The range starts at 1 because 0, the default, means no scaling and cannot be asked for
    // explicitly.
    app.add_option("--long-edge", options.settings.longEdge,
                   "scale each picture down (Lanczos), upright, so that its longer\n"
                   "side is at most N pixels; smaller ones keep their size")
        ->type_name("N")
        ->check(CLI::Range(1, std::numeric_limits<int32_t>::max()).description(""));
    CLI::Option* keepMetadata =
        app.add_flag("--keep-metadata", options.settings.keepMetadata,
                     "keep the source's EXIF and XMP (dates, camera, ...) but not\n"
                     "where it was taken, its thumbnail or its maker notes");
    // CLI11 refuses --keep-location when --keep-metadata is absent.
    app.add_flag("--keep-location", options.settings.keepLocation,
                 "with --keep-metadata: keep the location (GPS) too")
        ->needs(keepMetadata);
    // Read as text and turned into bytes by ParseByteSize after parsing, so that a bad size gets
    // its own message.
    CLI::Option* maxBytesOption =
        app.add_option("--max-bytes", maxBytes,
                       "write each JPEG at the highest quality, at most -q, whose file\n"
                       "fits in SIZE bytes (500K, 2M: K = 1024); none fits: a failure")
            ->type_name("SIZE");

    // Each of these makes sense only for a batch, and is refused with --to.
    const std::string batch = "Batch options";
    CLI::Option* output = app.add_option("-o,--output", outputFolder,
                                         "output folder, created when the first JPEG goes into it\n"
                                         "(default: the first FILE's folder + 缩小后图/;\n"
                                         "for a folder, the folder + 缩小后图/)")
                              ->type_name("DIR")
                              ->group(batch);
    CLI::Option* jobs =
        app.add_option("-j,--jobs", options.jobs, "conversions at once (default: number of cores)")
            ->type_name("N")
            ->check(CLI::Range(1u, std::numeric_limits<unsigned>::max()).description(""))
            ->group(batch);
    CLI::Option* recursive =
        app.add_flag("-r,--recursive", options.recursive, "folders: their subfolders too")
            ->group(batch);
    CLI::Option* filesFrom =
        app.add_option("--files-from", filesFromPath,
                       "more FILEs from this list, one a line (- for standard input)")
            ->type_name("LIST")
            ->group(batch);
    app.add_flag("-0,--null", options.nullSeparated,
                 "names in the list end in NUL bytes, as find -print0 writes them")
        ->needs(filesFrom)
        ->group(batch);
    CLI::Option* json =
        app.add_flag("--json", options.json, "a JSON report on stdout instead of the summary line")
            ->group(batch);
    // CLI11 refuses any of these together with --to. -0 needs --files-from, which is one of them,
    // so -0 is refused with --to as well.
    for (CLI::Option* batchOnly : {output, jobs, recursive, filesFrom, json}) {
        batchOnly->excludes(to);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version answer with 0; every refusal is a usage error.
        int status = app.exit(e, out, err);
        // CLI11's exit for help or version is 0. Any other status is replaced by kExitUsage.
        return {std::nullopt, status == 0 ? 0 : kExitUsage};
    }

    // Single mode needs exactly one SOURCE. For example, "--to out.jpg a.png b.png" is refused.
    if (to->count() > 0) {
        if (options.files.size() != 1) {
            err << UsageMessage("--to takes exactly one SOURCE");
            return {std::nullopt, kExitUsage};
        }
        options.destination = destination;
    } else if (options.files.empty() && filesFrom->count() == 0) {
        err << UsageMessage("nothing to do: give FILE..., --files-from LIST or --to DEST SOURCE");
        return {std::nullopt, kExitUsage};
    }
    if (maxBytesOption->count() > 0) {
        const std::optional<int64_t> size = ParseByteSize(maxBytes);
        if (!size) {
            err << UsageMessage("--max-bytes: '" + maxBytes +
                                "' is not a size: give bytes, or a number followed by K or M "
                                "(K = 1024)");
            return {std::nullopt, kExitUsage};
        }
        options.settings.maxBytes = *size;
    }
    // The engine takes grayscale as an integer, 1 or 0.
    options.settings.grayscale = gray ? 1 : 0;
    // Left empty when -o was not given, so that the batch planning falls back to the automatic
    // output folders.
    if (output->count() > 0) {
        options.outputFolder = outputFolder;
    }
    if (filesFrom->count() > 0) {
        options.filesFrom = filesFromPath;
    }
    return {std::move(options), 0};
}

// A real DEST is passed through unchanged, so only the exact string "-" means standard output.
std::string OutputPath(const std::string& destination) {
    return destination == kStandardOutput ? "/dev/stdout" : destination;
}

std::string FileName(const std::string& path) {
    return std::string(SplitPath(path).name);
}

std::string AutomaticOutputFolder(const std::string& firstFile) {
    return std::string(SplitPath(firstFile).folder) + std::string(kAutomaticFolderName);
}

// The string "" stands for the current folder. ("", "a.jpg") gives "a.jpg", ("out/", "a.jpg")
// gives "out/a.jpg", and ("out", "a.jpg") gives "out/a.jpg".
std::string DestinationIn(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

std::string FolderOutputFolder(const std::string& folder) {
    return DestinationIn(folder, std::string(kAutomaticFolderName));
}

// Only ASCII letters are lowered, so "IMG.JPG" matches ".jpg". Any name ending in an extension
// counts, even one that is nothing but ".png".
bool IsPictureName(const std::string& name) {
    static constexpr std::string_view kExtensions[] = {".jpg",  ".jpeg", ".jpe", ".png", ".bmp",
                                                       ".tif",  ".tiff", ".pcx", ".pcd", ".heic",
                                                       ".heif", ".avif", ".webp"};
    std::string lower = name;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (std::string_view extension : kExtensions) {
        if (lower.ends_with(extension)) {
            return true;
        }
    }
    return false;
}

// Runs of separators and a separator at the end yield no empty entry. With '\n', "a\n\nb\n" gives
// {"a", "b"}. Nothing is trimmed, so spaces stay part of a name.
std::vector<std::string> SplitFileList(const std::string& text, char separator) {
    std::vector<std::string> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            entries.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return entries;
}

std::string FileLinePrefix(const std::string& source) {
    return std::string(kProgramName) + ": '" + source + "': ";
}

// Reads digits, then at most one unit letter as the last character. "500K" gives 512000 and "2M"
// gives 2097152. "", "K", "1.5M", "2KB" and "0" all give nothing.
std::optional<int64_t> ParseByteSize(const std::string& text) {
    int64_t value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Checked before the value is multiplied by 10 and the digit added, so the value can never
        // overflow int64_t.
        if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    if (i == 0) {
        return std::nullopt;
    }
    int64_t unit = 1;
    if (i + 1 == text.size()) {
        switch (text[i]) {
            case 'K':
            case 'k':
                unit = int64_t{1} << 10;
                break;
            case 'M':
            case 'm':
                unit = int64_t{1} << 20;
                break;
            default:
                return std::nullopt;
        }
    } else if (i != text.size()) {
        return std::nullopt;
    }
    // The second test keeps value * unit within int64_t. For example, a count of mebibytes above
    // max / 2^20 is refused.
    if (value < 1 || value > std::numeric_limits<int64_t>::max() / unit) {
        return std::nullopt;
    }
    return value * unit;
}

// Engine failure codes are negative. A code from -1 to -125 becomes its magnitude, so -9 exits
// with 9. Any other code, positive or below -125, exits with 1.
int ExitStatusFor(int32_t code) {
    if (code == kConvertOk) {
        return 0;
    }
    // Exit statuses above 125 mean something else to the shell.
    return code < 0 && code >= -125 ? -code : 1;
}

}  // namespace tolvane::cli
