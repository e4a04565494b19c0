#include "engine/metadata.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "engine/platform/file_system.h"

namespace tolvane {
namespace {

// exiv2's XMP toolkit keeps process-wide state that it sets up on first use
// and is not safe on two threads at once; every conversion's use of exiv2
// goes through this one lock. The work under it takes a millisecond or two.
std::mutex& ExivLock() {
    static std::mutex lock;
    return lock;
}

constexpr std::string_view kExifSignature{"Exif\0\0", 6};
constexpr std::string_view kXmpSignature{"http://ns.adobe.com/xap/1.0/\0", 29};
// A marker segment's payload: 65535 bytes less the length field.
constexpr std::size_t kLargestPayload = 65533;

// The EXIF directories kept: IFD0, the EXIF and interoperability
// directories, and GPS. Not the thumbnail's IFD1, the maker notes' own
// directories, nor the other pages and sub-images of a TIFF.
constexpr std::array<std::string_view, 4> kKeptGroups = {"Image", "Photo", "Iop", "GPSInfo"};
constexpr std::string_view kLocationGroup = "GPSInfo";

// Tags of the kept directories that describe the old file rather than the
// photograph: a TIFF's layout and encoding, embedded packets the JPEG
// carries in segments of its own, the colours of the old pixels, subjects'
// positions in them, and the maker note.
constexpr std::string_view kOldFileTags[] = {
    "Exif.Image.NewSubfileType",
    "Exif.Image.SubfileType",
    "Exif.Image.BitsPerSample",
    "Exif.Image.Compression",
    "Exif.Image.PhotometricInterpretation",
    "Exif.Image.FillOrder",
    "Exif.Image.StripOffsets",
    "Exif.Image.SamplesPerPixel",
    "Exif.Image.RowsPerStrip",
    "Exif.Image.StripByteCounts",
    "Exif.Image.PlanarConfiguration",
    "Exif.Image.Predictor",
    "Exif.Image.ColorMap",
    "Exif.Image.TileWidth",
    "Exif.Image.TileLength",
    "Exif.Image.TileOffsets",
    "Exif.Image.TileByteCounts",
    "Exif.Image.SubIFDs",
    "Exif.Image.ExtraSamples",
    "Exif.Image.SampleFormat",
    "Exif.Image.JPEGTables",
    "Exif.Image.JPEGInterchangeFormat",
    "Exif.Image.JPEGInterchangeFormatLength",
    "Exif.Image.YCbCrSubSampling",
    "Exif.Image.ReferenceBlackWhite",
    "Exif.Image.XMLPacket",
    "Exif.Image.InterColorProfile",
    "Exif.Image.IPTCNAA",
    "Exif.Image.ImageResources",
    "Exif.Image.WhitePoint",
    "Exif.Image.PrimaryChromaticities",
    "Exif.Image.TransferFunction",
    "Exif.Photo.MakerNote",
    "Exif.Photo.SubjectArea",
    "Exif.Photo.SubjectLocation",
    "Exif.Photo.CompressedBitsPerPixel",
    "Exif.Photo.Gamma",
};

// The same in XMP, and its thumbnails.
constexpr std::string_view kOldFileProperties[] = {
    "Xmp.xmp.Thumbnails",
    "Xmp.tiff.BitsPerSample",
    "Xmp.tiff.Compression",
    "Xmp.tiff.PhotometricInterpretation",
    "Xmp.tiff.SamplesPerPixel",
    "Xmp.tiff.PlanarConfiguration",
    "Xmp.tiff.YCbCrSubSampling",
    "Xmp.tiff.ReferenceBlackWhite",
    "Xmp.tiff.WhitePoint",
    "Xmp.tiff.PrimaryChromaticities",
    "Xmp.tiff.TransferFunction",
    "Xmp.tiff.NativeDigest",
    "Xmp.exif.NativeDigest",
    "Xmp.exif.SubjectArea",
    "Xmp.exif.SubjectLocation",
    "Xmp.exif.CompressedBitsPerPixel",
    "Xmp.exif.Gamma",
    "Xmp.photoshop.ICCProfile",
};

// XMP properties that name a place, by their own names: the IPTC core's
// and extension's, Photoshop's.
constexpr std::string_view kPlaceProperties[] = {
    "City",        "State",         "Country",     "CountryCode",     "CountryName",   "Location",
    "Sublocation", "ProvinceState", "WorldRegion", "LocationCreated", "LocationShown",
};
// Parts of property names that give a position, in any schema (EXIF's
// GPSLatitude, a drone's GpsLongitude or AbsoluteAltitude).
constexpr std::string_view kPositionWords[] = {"gps", "latitude", "longitude", "altitude"};

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

bool IsLocation(const Exiv2::Xmpdatum& datum) {
    // The property at the top of a path such as
    // "LocationCreated[1]/Iptc4xmpExt:City".
    const std::string path = datum.tagName();
    const std::string_view top = std::string_view(path).substr(0, path.find_first_of("[/"));
    if (std::find(std::begin(kPlaceProperties), std::end(kPlaceProperties), top) !=
        std::end(kPlaceProperties)) {
        return true;
    }
    const std::string lower = Lower(top);
    return std::any_of(
        std::begin(kPositionWords), std::end(kPositionWords),
        [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

template <typename Container>
bool Has(const Container& names, std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

void KeepTrueExif(Exiv2::ExifData& exif, int32_t width, int32_t height, bool keepLocation) {
    for (auto it = exif.begin(); it != exif.end();) {
        const std::string group = it->groupName();
        const bool dropped =
            !Has(kKeptGroups, group) || (!keepLocation && group == kLocationGroup) ||
            Has(kOldFileTags, it->key()) || (!keepLocation && it->key() == "Exif.Image.GPSTag");
        it = dropped ? exif.erase(it) : std::next(it);
    }
    if (exif.empty()) {
        return;
    }
    exif["Exif.Image.Orientation"] = static_cast<uint16_t>(1);
    exif["Exif.Photo.PixelXDimension"] = static_cast<uint32_t>(width);
    exif["Exif.Photo.PixelYDimension"] = static_cast<uint32_t>(height);
    // sRGB: the colours were turned into it, and the JPEG has no profile.
    exif["Exif.Photo.ColorSpace"] = static_cast<uint16_t>(1);
    const auto setWhereSet = [&exif](const char* key, const auto& value) {
        const auto found = exif.findKey(Exiv2::ExifKey(key));
        if (found != exif.end()) {
            *found = value;
        }
    };
    setWhereSet("Exif.Image.ImageWidth", static_cast<uint32_t>(width));
    setWhereSet("Exif.Image.ImageLength", static_cast<uint32_t>(height));
    setWhereSet("Exif.Iop.RelatedImageWidth", static_cast<uint32_t>(width));
    setWhereSet("Exif.Iop.RelatedImageLength", static_cast<uint32_t>(height));
    // The design rule's index of an sRGB file ("R03" names Adobe RGB).
    setWhereSet("Exif.Iop.InteroperabilityIndex", std::string("R98"));
}

void KeepTrueXmp(Exiv2::XmpData& xmp, int32_t width, int32_t height, bool keepLocation) {
    for (auto it = xmp.begin(); it != xmp.end();) {
        const bool dropped =
            Has(kOldFileProperties, it->key()) || (!keepLocation && IsLocation(*it));
        it = dropped ? xmp.erase(it) : std::next(it);
    }
    const auto setWhereSet = [&xmp](const char* key, const std::string& value) {
        const auto found = xmp.findKey(Exiv2::XmpKey(key));
        if (found != xmp.end()) {
            *found = value;
        }
    };
    setWhereSet("Xmp.tiff.Orientation", "1");
    setWhereSet("Xmp.tiff.ImageWidth", std::to_string(width));
    setWhereSet("Xmp.tiff.ImageLength", std::to_string(height));
    setWhereSet("Xmp.exif.PixelXDimension", std::to_string(width));
    setWhereSet("Xmp.exif.PixelYDimension", std::to_string(height));
    setWhereSet("Xmp.exif.ColorSpace", "1");
}

std::vector<uint8_t> Payload(std::string_view signature, const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> payload(signature.begin(), signature.end());
    payload.insert(payload.end(), data, data + size);
    return payload;
}

// The source file, mapped for exiv2 to read in place.
class MappedSource {
  public:
    explicit MappedSource(const char* path) {
        m_data = platform::MapForReading(path, m_size, m_error);
    }
    ~MappedSource() { platform::Unmap(const_cast<uint8_t*>(m_data), m_size); }
    MappedSource(const MappedSource&) = delete;
    MappedSource& operator=(const MappedSource&) = delete;

    const uint8_t* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }
    int Error() const { return m_error; }

  private:
    const uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    int m_error = 0;
};

}  // namespace

struct KeptMetadata::Source {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    Exiv2::ByteOrder byteOrder = Exiv2::littleEndian;
};

KeptMetadata::KeptMetadata(bool keepLocation) : m_keepLocation(keepLocation) {}
KeptMetadata::~KeptMetadata() = default;

void KeptMetadata::Read(const char* path) {
    m_made = false;
    m_source.reset();
    if (path == nullptr) {
        return;
    }
    const MappedSource file(path);
    if (file.Data() == nullptr) {
        // An empty file has no metadata to lose; the readers say the rest.
        if (file.Error() != ENODATA) {
            m_warnings.Warn(kWarningMetadataLeftOut,
                            std::string("the metadata could not be read: ") +
                                platform::ErrorText(file.Error()));
        }
        return;
    }
    std::lock_guard lock(ExivLock());
    try {
        auto image = Exiv2::ImageFactory::open(file.Data(), static_cast<long>(file.Size()));
        image->readMetadata();
        auto source = std::make_unique<Source>();
        source->exif = image->exifData();
        source->xmp = image->xmpData();
        if (image->byteOrder() == Exiv2::bigEndian) {
            source->byteOrder = Exiv2::bigEndian;
        }
        if (source->xmp.empty() && !image->xmpPacket().empty()) {
            m_warnings.Warn(kWarningMetadataLeftOut, "the XMP could not be read");
        }
        m_source = std::move(source);
    } catch (const Exiv2::AnyError& error) {
        // Formats exiv2 does not know (BMP, PCX, Photo CD) hold none.
        const int code = error.code();
        if (code != Exiv2::kerMemoryContainsUnknownImageType &&
            code != Exiv2::kerFileContainsUnknownImageType) {
            m_warnings.Warn(kWarningMetadataLeftOut,
                            std::string("the metadata could not be read: ") + error.what());
        }
    } catch (const std::exception& error) {
        m_warnings.Warn(kWarningMetadataLeftOut,
                        std::string("the metadata could not be read: ") + error.what());
    } catch (...) {
        m_warnings.Warn(kWarningMetadataLeftOut, "the metadata could not be read");
    }
}

const std::vector<std::vector<uint8_t>>& KeptMetadata::Segments(int32_t width, int32_t height) {
    if (!m_made || width != m_width || height != m_height) {
        Make(width, height);
    }
    return m_segments;
}

void KeptMetadata::Make(int32_t width, int32_t height) {
    m_made = true;
    m_width = width;
    m_height = height;
    m_segments.clear();
    if (m_source == nullptr) {
        return;
    }
    std::lock_guard lock(ExivLock());
    try {
        Exiv2::ExifData exif = m_source->exif;
        KeepTrueExif(exif, width, height, m_keepLocation);
        if (!exif.empty()) {
            Exiv2::Blob blob;
            Exiv2::ExifParser::encode(blob, m_source->byteOrder, exif);
            if (kExifSignature.size() + blob.size() <= kLargestPayload) {
                m_segments.push_back(Payload(kExifSignature, blob.data(), blob.size()));
            } else {
                m_warnings.Warn(kWarningMetadataLeftOut,
                                "the EXIF is larger than a JPEG segment holds");
            }
        }
        Exiv2::XmpData xmp = m_source->xmp;
        KeepTrueXmp(xmp, width, height, m_keepLocation);
        std::string packet;
        if (xmp.empty()) {
            // Nothing to carry.
        } else if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) != 0) {
            m_warnings.Warn(kWarningMetadataLeftOut, "the XMP could not be written");
        } else if (kXmpSignature.size() + packet.size() > kLargestPayload) {
            m_warnings.Warn(kWarningMetadataLeftOut, "the XMP is larger than a JPEG segment holds");
        } else {
            m_segments.push_back(Payload(
                kXmpSignature, reinterpret_cast<const uint8_t*>(packet.data()), packet.size()));
        }
    } catch (const std::exception& error) {
        m_segments.clear();
        m_warnings.Warn(kWarningMetadataLeftOut,
                        std::string("the metadata could not be written: ") + error.what());
    } catch (...) {
        m_segments.clear();
        m_warnings.Warn(kWarningMetadataLeftOut, "the metadata could not be written");
    }
}

namespace {

MetadataSource* MakeKeptMetadata(bool keepLocation) {
    return new (std::nothrow) KeptMetadata(keepLocation);
}

// A program's own choice, made before its first conversion: exiv2's log and
// its XMP toolkit belong to the whole process.
void SetUpExiv2() {
    // exiv2's warnings about odd maker notes and its XMP toolkit's errors
    // would reach standard error; what matters comes back as the
    // conversion's warnings instead.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    try {
        // Set up here, before the module serves any conversion, rather than
        // by the first conversion that meets XMP.
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
    } catch (...) {
        // A toolkit that cannot be set up now is set up on first use.
    }
}

constexpr MetadataModule kMetadataModule = {MakeKeptMetadata, SetUpExiv2};

}  // namespace

}  // namespace tolvane

extern "C" TOLVANE_MODULE_ENTRY const tolvane::MetadataModule* TolvaneMetadataModule() {
    return &tolvane::kMetadataModule;
}
