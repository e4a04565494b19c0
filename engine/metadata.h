#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/codecs/jpeg_writer.h"
#include "engine/modules.h"
#include "engine/outcome.h"

namespace tolvane {

// The metadata a JPEG keeps of its source: the source's EXIF and XMP, read
// with exiv2 from any file it reads (JPEG, PNG, TIFF, WebP, and HEIF when
// the program has enabled it), made true to the new file:
// - its location goes (EXIF's GPS directory; XMP's GPS and latitude,
//   longitude and altitude properties, and the place names of the IPTC and
//   Photoshop schemas) unless it is to be kept;
// - the orientation is 1, since the pixels are upright now; the sizes are
//   the new ones; the colour space is sRGB, which is what the pixels are;
//   colour descriptions of the old pixels go;
// - what describes the old file rather than the picture goes: its embedded
//   thumbnails, the layout of a TIFF (strips, tiles, samples, compression),
//   positions of subjects in the old pixels, and the maker notes, whose
//   formats are the cameras' own and may point anywhere in the old file.
// The EXIF goes into the JPEG as one APP1 segment, the XMP as another. What
// cannot be read or does not fit in a segment is left out with a warning;
// metadata never makes a conversion fail.
//
// exiv2 reports through a log shared by the whole process, which the engine
// leaves alone (ConvertSetUpLibraries sets it for programs), and its XMP
// toolkit is not safe on several threads at once: every use of exiv2 here
// holds one lock.
class KeptMetadata : public MetadataSource {
  public:
    // `keepLocation`: the location stays too.
    explicit KeptMetadata(bool keepLocation);
    ~KeptMetadata() override;
    KeptMetadata(const KeptMetadata&) = delete;
    KeptMetadata& operator=(const KeptMetadata&) = delete;

    // Reads the metadata of the file at `path`. A format without metadata,
    // or a file without any, gives none.
    void Read(const char* path) override;
    // The APP1 payloads ("Exif\0\0" and a TIFF structure; the XMP namespace
    // and packet) for a JPEG of `width` x `height`.
    const std::vector<std::vector<uint8_t>>& Segments(int32_t width, int32_t height) override;

    // What could not be kept.
    const Outcome& Warnings() const override { return m_warnings; }

  private:
    struct Source;
    void Make(int32_t width, int32_t height);

    std::unique_ptr<Source> m_source;
    bool m_keepLocation = false;
    bool m_made = false;
    int32_t m_width = 0;
    int32_t m_height = 0;
    std::vector<std::vector<uint8_t>> m_segments;
    Outcome m_warnings;
};

}  // namespace tolvane
