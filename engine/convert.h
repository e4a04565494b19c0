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

/* ConvertImageWith's result when the JPEG came out larger than
 * `largestOutput`: nothing was written, an existing destination is as it
 * was. */
enum { kConvertLargerThanAllowed = -8 };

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
} ConvertOptions;

/* ConvertImage with `options` (null: none). */
TOLVANE_API int32_t ConvertImageWith(const char* source, const char* destination, int32_t grayscale,
                                     int32_t quality, int32_t optimize, int32_t smoothing,
                                     ConvertOptions* options);

#ifdef __cplusplus
}
#endif

#endif
