/*
 * Turns the engine's numeric reasons, warning kinds, formats, variants and setting codes into
 * words. ReasonCode gets its stable code by searching a fixed table, and WarningCode gets its code
 * from a switch. DescribeFailure and DescribeWarning build sentences from an outcome or a warning.
 * They call the helpers for a format name, variant or setting, and add the library's detail in
 * parentheses when there is any. Each lookup has a fallback for a value it does not list, so an
 * unknown code still yields text.
 */
#include "cli/reasons.h"

#include <cerrno>
#include <string_view>

namespace tolvane::cli {
namespace {

struct ReasonEntry {
    int32_t reason;
    const char* code;
};

// ReasonCode searches this table in order, so a reason missing from it is reported as "internal",
// and a reason listed twice gets its first code.
constexpr ReasonEntry kReasonCodes[] = {
    {kReasonNone, "none"},
    {kReasonSourceMissing, "source-missing"},
    {kReasonSourceUnreadable, "source-unreadable"},
    {kReasonUnknownFormat, "unknown-format"},
    {kReasonUnsupportedVariant, "unsupported-variant"},
    {kReasonDamaged, "damaged"},
    {kReasonTooLarge, "too-large"},
    {kReasonOutOfMemory, "out-of-memory"},
    {kReasonTempSpaceFull, "temporary-space-full"},
    {kReasonDestinationFolderMissing, "destination-folder-missing"},
    {kReasonPermissionDenied, "permission-denied"},
    {kReasonDiskFull, "disk-full"},
    {kReasonWriteFailed, "write-failed"},
    {kReasonLargerThanAllowed, "larger-than-allowed"},
    {kReasonInvalidSettings, "invalid-settings"},
    {kReasonInternal, "internal"},
    {kReasonDoesNotFit, "does-not-fit"},
};

// Names the format in the damaged-file message; an unlisted format gives "damaged picture file".
const char* FormatName(int32_t format) {
    switch (format) {
        case kFormatJpeg:
            return "JPEG";
        case kFormatBmp:
            return "BMP";
        case kFormatTiff:
            return "TIFF";
        case kFormatPng:
            return "PNG";
        case kFormatPcx:
            return "PCX";
        case kFormatPhotoCd:
            return "Photo CD";
        case kFormatHeif:
            return "HEIF";
        case kFormatWebp:
            return "WebP";
        default:
            return "picture";
    }
}

// Each text starts with an article because DescribeFailure follows it with ", which is not read",
// as in "a CMYK JPEG, which is not read". An unlisted variant reads "a variant of the format,
// which is not read".
std::string VariantText(int32_t variant) {
    switch (variant) {
        case kVariantJpegCmyk:
            return "a CMYK JPEG";
        case kVariantJpegYcck:
            return "a YCCK JPEG";
        case kVariantJpegPrecision:
            return "a JPEG of 12 or 16 bits per sample";
        case kVariantJpegComponents:
            return "a JPEG of an unusual colour space";
        case kVariantBmpCompression:
            return "a BMP compression";
        case kVariantBmpDepth:
            return "a BMP depth";
        case kVariantBmpEmbeddedJpeg:
            return "a BMP holding a JPEG stream";
        case kVariantBmpEmbeddedPng:
            return "a BMP holding a PNG stream";
        case kVariantTiffLayout:
            return "a TIFF layout";
        case kVariantTiffCompression:
            return "a TIFF compression";
        case kVariantPcxLayout:
            return "a PCX layout";
        case kVariantPcxVersion:
            return "a PCX of an unknown version";
        case kVariantHeifCodec:
            return "a HEIF codec";
        case kVariantHeifSequence:
            return "a HEIF image sequence without a still picture";
        case kVariantHeifFeature:
            return "a HEIF that needs a feature libheif lacks";
        default:
            return "a variant of the format";
    }
}

// Words for the setting the engine found out of range, placed after "invalid settings: ". An
// unlisted setting gives the general "a setting is out of range".
std::string SettingText(int32_t setting) {
    switch (setting) {
        case kSettingQuality:
            return "the quality must be 1 to 100";
        case kSettingSmoothing:
            return "the smoothing must be 0 to 100";
        case kSettingSource:
            return "no source was given";
        case kSettingDestination:
            return "no destination was given";
        case kSettingLongEdge:
            return "the long edge cannot be negative";
        case kSettingMaxBytes:
            return "the byte budget cannot be negative";
        default:
            return "a setting is out of range";
    }
}

// " (words)" when there are words.
std::string InParentheses(std::string_view words) {
    // For "x" this gives " (x)" and for "" it gives "", so callers can append it unconditionally
    // and an empty detail leaves no empty parentheses.
    return words.empty() ? std::string() : " (" + std::string(words) + ")";
}

}  // namespace

const char* ReasonCode(int32_t reason) {
    for (const ReasonEntry& entry : kReasonCodes) {
        if (entry.reason == reason) {
            return entry.code;
        }
    }
    // An unlisted reason shares the code of kReasonInternal, so the result is always one of the
    // table's codes.
    return "internal";
}

const char* WarningCode(int32_t kind) {
    switch (kind) {
        case kWarningDataEndedEarly:
            return "data-ended-early";
        case kWarningCorruptData:
            return "corrupt-data";
        case kWarningProfileIgnored:
            return "profile-ignored";
        case kWarningTagIgnored:
            return "tag-ignored";
        case kWarningMetadataLeftOut:
            return "metadata-left-out";
        // Any kind not listed here, kWarningOther among them, reports "other".
        default:
            return "other";
    }
}

std::string DescribeFailure(const ConvertOutcome& outcome, const std::string& destination) {
    // Detail from the library or the system, possibly empty; many cases add it through
    // InParentheses.
    const std::string_view detail = outcome.detail;
    // The destination in single quotes, used by the messages about writing it.
    const std::string quoted = "'" + destination + "'";
    switch (outcome.reason) {
        case kReasonSourceMissing:
            return "source file not found";
        case kReasonSourceUnreadable:
            return "cannot read the file" + InParentheses(detail);
        case kReasonUnknownFormat:
            return "not a picture of a format read here";
        case kReasonUnsupportedVariant:
            return VariantText(outcome.variant) + ", which is not read" + InParentheses(detail);
        case kReasonDamaged:
            // Here the detail follows a colon rather than parentheses; a PNG with empty detail
            // gives "damaged PNG file".
            return std::string("damaged ") + FormatName(outcome.format) + " file" +
                   (detail.empty() ? std::string() : ": " + std::string(detail));
        case kReasonTooLarge:
            return "the picture is too large to convert" + InParentheses(detail);
        case kReasonOutOfMemory:
            return "out of memory";
        case kReasonTempSpaceFull:
            // These errno values mean the space ran out, whether on disk, in a quota or at a file
            // size limit; any other error gets the more general wording.
            if (outcome.systemError == ENOSPC || outcome.systemError == EDQUOT ||
                outcome.systemError == EFBIG) {
                return "no room left in the temporary folder for the picture" +
                       InParentheses(detail);
            }
            return "the temporary folder cannot hold the picture" + InParentheses(detail);
        case kReasonDestinationFolderMissing:
            return "the folder of " + quoted + " does not exist";
        case kReasonPermissionDenied:
            return "not allowed to write " + quoted + InParentheses(detail);
        case kReasonDiskFull:
            return "no room left on the disk for " + quoted + InParentheses(detail);
        case kReasonWriteFailed:
            return "could not write the JPEG file " + quoted + InParentheses(detail);
        case kReasonLargerThanAllowed:
            return "its JPEG would be larger than allowed";
        case kReasonInvalidSettings:
            return "invalid settings: " + SettingText(outcome.setting);
        case kReasonDoesNotFit:
            return "no JPEG of it fits in the bytes allowed, not even at quality 1" +
                   InParentheses(detail);
        // kReasonNone, kReasonInternal and any reason not listed above end here.
        default:
            return "unexpected failure" + InParentheses(detail);
    }
}

std::string DescribeWarning(const ConvertWarning& warning, int32_t format) {
    const std::string_view text = warning.text;
    std::string words;
    switch (warning.kind) {
        case kWarningDataEndedEarly:
            // For a JPEG, the text says the missing part is grey and the library's text is
            // dropped; other formats keep the library's text in parentheses.
            words = format == kFormatJpeg ? "the file ends early; the missing part is grey"
                                          : "the file ends early" + InParentheses(text);
            break;
        case kWarningCorruptData:
            words = "damaged data was skipped" + InParentheses(text);
            break;
        case kWarningProfileIgnored:
            words = "the colour profile was ignored" + InParentheses(text);
            break;
        case kWarningTagIgnored:
            words = "something in the file was ignored" + InParentheses(text);
            break;
        case kWarningMetadataLeftOut:
            words = "its metadata was not kept in full" + InParentheses(text);
            break;
        default:
            words = "the reader warned" + InParentheses(text);
            break;
    }
    // Repeats are folded into one warning with a count; a count of 3 adds " (3 times)" after any
    // detail.
    if (warning.count > 1) {
        words += " (" + std::to_string(warning.count) + " times)";
    }
    return words;
}

}  // namespace tolvane::cli
