#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tiffio.h>

#include "engine/codecs/reader_state.h"
#include "engine/image_buffer.h"
#include "engine/mapped_temp_file.h"
#include "engine/progress.h"

namespace tolvane {

// What libtiff says while one file is read, collected by the handle's own
// handlers: its first error, every error (warnings when decoding carries on
// past them), and where its warnings go.
struct TiffMessages {
    char error[kConvertTextBytes];
    Outcome errors;
    Outcome* warnings;
};

// The file as libtiff reads it: mapped whole, so that strips are decoded
// straight from the mapping, and the pages the decoder has gone past can
// leave the process's memory while the rest is decoded.
struct TiffFileView {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;
    // Pages below this offset have been let go.
    uint64_t released = 0;
};

// Reads the first image of any TIFF file that libtiff can render as RGBA into
// a 24-bit image buffer; alpha is dropped. libtiff interprets the file
// (photometric kind, depth, compression, planar layout, colour map) on its
// own, and none of its messages reach the user. Rows are delivered top down
// as they are decoded, with the pixels libtiff's whole-picture RGBA
// rendering gives; a picture stored turned a quarter (orientations 5 to 8)
// is turned upright first and delivered whole. The file's colour profile is
// handed on with the picture.
class TiffReader {
  public:
    TiffReader();
    ~TiffReader();
    TiffReader(const TiffReader&) = delete;
    TiffReader& operator=(const TiffReader&) = delete;

    // 1 when libtiff opens the file and its first image has a width and a
    // height whose RGBA raster fits in 32 bits; 0 otherwise.
    int32_t Open(const char* path, ImageBuffer* image, ProgressCallback callback);
    // 1 when the image buffer holds the picture, 0 on failure; closes the
    // reader either way.
    int32_t Decode();
    // Always 1; harmless on a closed reader.
    int32_t Close();

    // Why Open refused or Decode failed, and libtiff's warnings.
    const Outcome& GetOutcome() const { return m_state.GetOutcome(); }

  private:
    void Reset();
    int32_t FailDecode(const Failure& failure);
    std::optional<Failure> CheckLayout(uint32_t rasterBytes);
    bool PrepareDestination();
    std::vector<uint8_t> EmbeddedProfile() const;
    bool HoldsGreyLevels() const;
    bool DecodeRows();
    bool ReadStoredRows();
    bool BeginRendering(int stopOnError);
    bool HandOn(uint32_t rows);
    bool ScanlinesMatchRendering() const;
    bool ReadScanlines();
    bool ReadRowByRow();
    void PutScanline(const uint8_t* source, uint32_t y, uint16_t samples);
    // How the rows are read: 8-bit RGB and grey straight from their
    // scanlines, row by row or a strip at a time; anything else through
    // libtiff's renderer, in bands or the whole picture at once.
    enum class Way { kRows, kStrips, kBands, kWhole };
    Way ChooseWay() const;
    bool RowsMatchStrips() const;
    uint32_t StepRows() const;
    uint32_t StripRows() const;
    bool ReadBands();
    bool ReadWholeRaster(uint32_t firstRow);
    uint32_t BandRows() const;
    bool PutRasterRows(const uint32_t* raster, uint32_t firstRow, uint32_t rows);
    void EndRendering();
    void ReleaseFileBefore(uint64_t offset);
    void ReleaseRowsRead(uint32_t rows);

    ReaderState m_state;
    TIFF* m_tiff = nullptr;
    TiffMessages m_messages{};
    TiffFileView m_file;
    // Words of a refusal that outlive the call that made them.
    std::string m_detail;
    std::string m_fileName;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    // Orientation 5 to 8, which the reader turns itself; 0 otherwise.
    int m_quarterTurn = 0;
    Way m_way = Way::kWhole;

    // Working storage of Decode only: libtiff's RGBA renderer, and the
    // raster it renders into, one band of rows at a time (or the whole
    // picture, where rendering in bands cannot give the same pixels), or
    // the strip that plain files are decoded into.
    TIFFRGBAImage m_rendering{};
    bool m_renderingBegun = false;
    MappedTempFile m_raster;
};

}  // namespace tolvane
