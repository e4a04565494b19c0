#pragma once

#include <cstdint>
#include <memory>

#include "engine/codecs/jpeg_writer.h"
#include "engine/image_buffer.h"
#include "engine/outcome.h"
#include "engine/progress.h"
#include "engine/row_feed.h"

// The parts of the engine that bring large libraries with them live in
// modules of their own: the HEIF reader (libheif and its codecs), the
// scaling to a long edge (libswscale and libavutil) and the metadata kept
// (exiv2). A program loads them the first time a conversion needs one, so
// that converting a JPEG, a PNG or a TIFF never maps those libraries or
// runs their start-up code. The tests, the fuzz targets and the benchmarks
// link them in.
namespace tolvane {

// The rows of a picture held to a long edge (resize.h).
class ScaledRows : public RowSource {
  public:
    // Why scaling failed, when it did.
    virtual const Outcome& GetOutcome() const = 0;
};

// The metadata a JPEG keeps of its source (metadata.h).
class MetadataSource : public JpegSegments {
  public:
    // Reads the metadata of the file at `path`.
    virtual void Read(const char* path) = 0;
    // What could not be kept.
    virtual const Outcome& Warnings() const = 0;
};

// What each module offers, through the one function it exports.
struct ResizeModule {
    // Null when there is no memory for it.
    ScaledRows* (*make)(RowSource& rows, int32_t longEdge, bool colour);
    // The program's choice for libswscale's process-wide log.
    void (*setUp)();
};

struct MetadataModule {
    MetadataSource* (*make)(bool keepLocation);
    // The program's choice for exiv2's process-wide log and XMP toolkit.
    void (*setUp)();
};

class HeifReader;
struct HeifModule {
    HeifReader* (*make)();
    void (*destroy)(HeifReader* reader);
    int32_t (*open)(HeifReader& reader, const char* path, ImageBuffer* image,
                    ProgressCallback callback);
    int32_t (*decode)(HeifReader& reader);
    int32_t (*close)(HeifReader& reader);
    const Outcome& (*outcome)(const HeifReader& reader);
};

// The modules' tables, loaded at the first call; null when a module cannot
// be loaded (a damaged installation). Safe on any thread.
const ResizeModule* Resize();
const MetadataModule* Metadata();
const HeifModule* Heif();

// A program's set-up of the modules' libraries (ConvertSetUpLibraries):
// applied to each module as it is loaded.
void SetUpModuleLibraries();

// The reason a conversion fails when a module it needs is missing.
Failure ModuleMissing();

// The HEIF reader as the chain calls it: Open refuses at once what is no
// ISO media file, and loads the module only for what may be one.
class LoadedHeifReader {
  public:
    LoadedHeifReader() = default;
    ~LoadedHeifReader();
    LoadedHeifReader(const LoadedHeifReader&) = delete;
    LoadedHeifReader& operator=(const LoadedHeifReader&) = delete;

    int32_t Open(const char* path, ImageBuffer* image, ProgressCallback callback);
    int32_t Decode();
    int32_t Close();
    const Outcome& GetOutcome() const;

  private:
    const HeifModule* m_module = nullptr;
    HeifReader* m_reader = nullptr;
    Outcome m_outcome;
};

}  // namespace tolvane

// The function each module exports: its table.
#define TOLVANE_MODULE_ENTRY __attribute__((visibility("default")))
extern "C" {
TOLVANE_MODULE_ENTRY const tolvane::ResizeModule* TolvaneResizeModule();
TOLVANE_MODULE_ENTRY const tolvane::MetadataModule* TolvaneMetadataModule();
TOLVANE_MODULE_ENTRY const tolvane::HeifModule* TolvaneHeifModule();
}
