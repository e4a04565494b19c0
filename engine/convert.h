#ifndef TOLVANE_ENGINE_CONVERT_H
#define TOLVANE_ENGINE_CONVERT_H

#include <stdint.h>

#if defined(__GNUC__)
#define TOLVANE_API __attribute__((visibility("default")))
#else
#define TOLVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of ConvertImage. */
enum {
    kConvertOk = 1,
    kConvertSourceMissing = -1,
    kConvertNotReadable = -3,
    kConvertWriteFailed = -4,
    kConvertInvalidArguments = -7
};

/* Reads the picture at `source` with whichever reader recognises it and writes
 * it to `destination` as a JPEG file, whatever the destination's name says.
 * `grayscale` == 1 writes a one-component JPEG; `quality` 1..100;
 * `optimize` non-zero builds optimal Huffman tables; `smoothing` 0..100.
 * Paths are bytes as the file system takes them (UTF-8 here).
 * The picture is encoded on a second thread while it is being decoded, so
 * one conversion keeps two cores busy.
 * Safe to call from several threads at once. */
TOLVANE_API int32_t ConvertImage(const char* source, const char* destination, int32_t grayscale,
                                 int32_t quality, int32_t optimize, int32_t smoothing);

/* Why a conversion ended as it did (ConvertOutcome's `reason`). The values
 * are the engine's own and stay as they are: callers may keep them. */
enum {
    kReasonNone = 0,               /* converted */
    kReasonSourceMissing = 1,      /* nothing at the source path */
    kReasonSourceUnreadable = 2,   /* the source could not be opened or read */
    kReasonUnknownFormat = 3,      /* no reader recognised the file */
    kReasonUnsupportedVariant = 4, /* a known format in a variant not read: see `variant` */
    kReasonDamaged = 5,            /* the file is damaged, or ends before its picture does */
    kReasonTooLarge = 6,           /* the picture is larger than a conversion takes */
    kReasonOutOfMemory = 7,        /* memory ran out */
    kReasonTempSpaceFull = 8,      /* no room for the pixels in the temporary folder */
    kReasonDestinationFolderMissing = 9,
    kReasonPermissionDenied = 10, /* the destination may not be written */
    kReasonDiskFull = 11,         /* no room (or quota) left while writing the JPEG */
    kReasonWriteFailed = 12,      /* writing the JPEG failed otherwise (I/O error, a closed pipe) */
    kReasonLargerThanAllowed = 13, /* the JPEG exceeds ConvertOptions.largestOutput */
    kReasonInvalidSettings = 14,   /* an argument is out of range: see `setting` */
    kReasonInternal = 15,          /* a failure the engine did not foresee */
    kReasonDoesNotFit = 16         /* no JPEG fits ConvertOptions.maxBytes, even at quality 1 */
};

/* The kind of file the reason is about (ConvertOutcome's `format`): the
 * format of the reader that recognised the source, 0 when none did. */
enum {
    kFormatNone = 0,
    kFormatJpeg = 1,
    kFormatBmp = 2,
    kFormatTiff = 3,
    kFormatPng = 4,
    kFormatPcx = 5,
    kFormatPhotoCd = 6,
    kFormatHeif = 7,
    kFormatWebp = 8
};

/* Which variant of a known format is not read (ConvertOutcome's `variant`,
 * with kReasonUnsupportedVariant); `detail` adds the particulars. */
enum {
    kVariantNone = 0,
    kVariantJpegCmyk = 1,         /* four components, CMYK */
    kVariantJpegYcck = 2,         /* four components, YCCK */
    kVariantJpegPrecision = 3,    /* samples of 12 or 16 bits */
    kVariantJpegComponents = 4,   /* another number of components */
    kVariantBmpCompression = 5,   /* a compression the BMP reader does not decode */
    kVariantBmpDepth = 6,         /* a depth the BMP reader does not decode */
    kVariantTiffLayout = 7,       /* a layout libtiff cannot render */
    kVariantTiffCompression = 8,  /* a compression this libtiff lacks */
    kVariantPcxLayout = 9,        /* bits per plane and planes other than 8 x 1 and 8 x 3 */
    kVariantPcxVersion = 10,      /* a version number no PCX writer used, in a layout not read */
    kVariantBmpEmbeddedJpeg = 11, /* a BMP that holds a JPEG stream */
    kVariantBmpEmbeddedPng = 12,  /* a BMP that holds a PNG stream */
    kVariantHeifCodec = 13,       /* a HEIF whose picture is coded with a codec not read */
    kVariantHeifSequence = 40,    /* a HEIF image sequence with no still picture to show */
    kVariantHeifFeature = 41      /* a HEIF that needs a feature libheif does not have */
};

/* Which argument is out of range (ConvertOutcome's `setting`, with
 * kReasonInvalidSettings). */
enum {
    kSettingNone = 0,
    kSettingSource = 1,      /* null */
    kSettingDestination = 2, /* null */
    kSettingQuality = 3,     /* not 1..100 */
    kSettingSmoothing = 4,   /* not 0..100 */
    kSettingLongEdge = 5,    /* ConvertOptions.longEdge below 0 */
    kSettingMaxBytes = 6     /* ConvertOptions.maxBytes below 0 */
};

/* What a warning is about (ConvertWarning's `kind`). A conversion with
 * warnings has succeeded; the picture may show what was wrong. */
enum {
    kWarningDataEndedEarly = 1, /* the file ends before the picture; the rest is filled in */
    kWarningCorruptData = 2,    /* damaged data was skipped or repaired */
    kWarningProfileIgnored = 3, /* the colour profile could not be used */
    kWarningTagIgnored = 4,     /* a tag, chunk or marker was ignored */
    kWarningOther = 5,
    kWarningMetadataLeftOut = 6 /* metadata to be kept (keepMetadata) was not, in part or whole */
};

enum {
    kConvertTextBytes = 256, /* of `detail` and of a warning's `text`, with the ending zero */
    kConvertMaxWarnings = 8
};

typedef struct ConvertWarning {
    int32_t kind;
    /* How often it was raised; the same text is kept once. */
    int32_t count;
    /* The library's own words (libjpeg's, libpng's, libtiff's) or the
     * engine's, UTF-8, zero-terminated. */
    char text[kConvertTextBytes];
} ConvertWarning;

/* How a conversion went, beyond its result code. */
typedef struct ConvertOutcome {
    int32_t reason;
    int32_t format;
    int32_t variant;
    int32_t setting;
    /* The system's error number behind the reason (errno), 0 when none. */
    int32_t systemError;
    /* The library's or the system's own words on the reason, UTF-8; empty
     * when there are none. */
    char detail[kConvertTextBytes];
    /* Distinct warnings raised; the first kConvertMaxWarnings are kept. */
    int32_t warningCount;
    ConvertWarning warnings[kConvertMaxWarnings];
} ConvertOutcome;

/* ConvertImageWith's result when the JPEG came out larger than
 * `largestOutput`: nothing was written, an existing destination is as it
 * was. */
enum { kConvertLargerThanAllowed = -8 };

/* ConvertImageWith's result when no JPEG fits in `maxBytes`, even at
 * quality 1 (reason kReasonDoesNotFit): nothing was written, an existing
 * destination is as it was. */
enum { kConvertDoesNotFit = -9 };

/* Choices beyond ConvertImage's arguments. Zero-initialised, they ask for
 * nothing ConvertImage does not do. */
typedef struct ConvertOptions {
    /* Non-zero: the whole picture is decoded, then encoded, on the calling
     * thread alone; for callers that already run one conversion per core. */
    int32_t oneThread;
    /* Above 0: the JPEG takes the destination's place only when it holds at
     * most this many bytes, else the result is kConvertLargerThanAllowed.
     * A device or a pipe takes the bytes as they are written, so there it
     * does not apply. */
    uint64_t largestOutput;
    /* Out: the bytes of the JPEG, written or not; 0 when none was made. */
    uint64_t outputBytes;
    /* Above 0: the picture, upright, is scaled down (Lanczos) so that its
     * longer side is at most this many pixels, keeping its proportions; a
     * picture that is not longer keeps its size. Below 0 is invalid
     * (kSettingLongEdge). */
    int32_t longEdge;
    /* Non-zero: the JPEG keeps the source's EXIF and XMP, but for its
     * location unless `keepLocation` is non-zero too, its thumbnail and its
     * maker notes, with the orientation, the sizes and the colour space
     * those of the new file (kWarningMetadataLeftOut for what could not be
     * kept). Zero: nothing but the pixels. */
    int32_t keepMetadata;
    int32_t keepLocation;
    /* Above 0: the JPEG is written at the highest quality, at most
     * `quality`, whose file holds at most this many bytes; the picture is
     * decoded once and encoded as often as the search needs, in memory.
     * When none fits the result is kConvertDoesNotFit. A device or a pipe
     * gets only the file chosen. Below 0 is invalid (kSettingMaxBytes). */
    int64_t maxBytes;
    /* Out: the quality of the JPEG made, written or not; 0 when none was
     * made. */
    int32_t qualityUsed;
    /* Out: why the conversion ended as it did, and its warnings. Filled in
     * whatever the result, one conversion's own: conversions on other
     * threads never see each other's messages. */
    ConvertOutcome outcome;
} ConvertOptions;

/* ConvertImage with `options` (null: none). */
TOLVANE_API int32_t ConvertImageWith(const char* source, const char* destination, int32_t grayscale,
                                     int32_t quality, int32_t optimize, int32_t smoothing,
                                     ConvertOptions* options);

/* For programs, once at start-up, before conversions run on other threads.
 * The libraries behind keepMetadata (exiv2) and longEdge (FFmpeg's
 * libswscale) each keep state for the whole process: a log that writes to
 * standard error, and in exiv2's case its XMP toolkit, set up on first use,
 * and HEIF reading, off until enabled. The engine never changes state of
 * the process, so conversions leave all of it as they find it; this call
 * turns both logs off, sets the toolkit up and enables HEIF reading. */
TOLVANE_API void ConvertSetUpLibraries(void);

#ifdef __cplusplus
}
#endif

#endif
