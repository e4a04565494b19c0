#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::cli {

inline constexpr const char* kProgramName = "tolvane-convert";
inline constexpr int kExitUsage = 2;
// --to with --keep-dates: the JPEG was written, but its times could not be
// set. No result code of the engine has this magnitude.
inline constexpr int kExitDatesNotKept = 5;

// The engine's settings, as ConvertImage takes them, and the choices of
// ConvertImageWith's options that apply to every file.
struct Settings {
    int32_t grayscale = 0;
    int32_t quality = 60;
    int32_t optimize = 1;
    int32_t smoothing = 0;
    int32_t longEdge = 0;       // the picture's longer side at most this; 0: as it is
    bool keepMetadata = false;  // EXIF and XMP, but for the location
    bool keepLocation = false;  // ... and with it
    int64_t maxBytes = 0;       // the highest quality up to `quality` that fits; 0: none
};

struct Options {
    Settings settings;
    // The one SOURCE with --to, else the batch's FILEs (files or folders) in
    // the order given.
    std::vector<std::string> files;
    std::optional<std::string> destination;   // --to: single mode
    std::optional<std::string> outputFolder;  // -o: batch mode
    bool skipLarger = false;                  // no JPEG larger than its source
    bool keepDates = false;                   // the source's access and modification times
    unsigned jobs = 1;
    // The rest are for batches only.
    std::optional<std::string> filesFrom;  // more FILEs, one a line; "-" is stdin
    bool nullSeparated = false;            // ... or separated by NUL bytes
    bool recursive = false;                // folders: their subfolders too
    bool json = false;                     // a JSON report in place of the summary line
};

// Options to run with, or the exit status when the command line was already
// answered (help, version) or refused (usage error).
struct ParseResult {
    std::optional<Options> options;
    int exitStatus = 0;
};

// Help and version go to `out`, usage errors to `err`.
ParseResult ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err);

// "--to -" writes the JPEG to standard output.
inline constexpr const char* kStandardOutput = "-";

// The path the engine writes DEST to: standard output's descriptor path for
// "-", else DEST itself. A descriptor path is written through, so the JPEG
// lands where the caller's redirection points.
std::string OutputPath(const std::string& destination);

// The part of the path after its last "/"; the whole path when it has none.
std::string FileName(const std::string& path);

// The window's rule: the folder of the first file, its trailing "/" kept (""
// when it has none), followed by the automatic folder's name.
std::string AutomaticOutputFolder(const std::string& firstFile);

// The folder, a "/" when it is not empty and lacks one, then the name.
std::string DestinationIn(const std::string& folder, const std::string& name);

// The output folder of a folder given as FILE: the folder itself followed by
// the automatic folder's name.
std::string FolderOutputFolder(const std::string& folder);

// True when a name found in a folder is taken as a picture: it ends in one of
// the extensions of the formats read, in any case.
bool IsPictureName(const std::string& name);

// The entries of a file list: the text cut at every `separator`, empty
// entries left out. A name may hold any byte but the separator.
std::vector<std::string> SplitFileList(const std::string& text, char separator);

// "PROGRAM: 'source': " before a file's failure or warning.
std::string FileLinePrefix(const std::string& source);

// 0 for success, else the code's magnitude, so scripts can tell reasons apart.
int ExitStatusFor(int32_t code);

// A size in bytes as --max-bytes takes it: a whole number of bytes, or of
// kibibytes or mebibytes with K or M after it ("500K", "2M"; K = 1024), at
// least 1. Nothing for anything else.
std::optional<int64_t> ParseByteSize(const std::string& text);

}  // namespace tolvane::cli
