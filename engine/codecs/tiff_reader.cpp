#include "engine/codecs/tiff_reader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <new>
#include <optional>
#include <vector>

#include "engine/colour_profile.h"
#include "engine/file_helpers.h"
#include "engine/image_orientation.h"
#include "engine/platform/file_system.h"

namespace tolvane {

namespace {

// TIFFReadRGBAImage packs every pixel into one 32-bit word.
constexpr uint32_t kRasterBytesPerPixel = 4;
constexpr uint32_t kImageBitsPerPixel = 24;
// Asks TIFFReadRGBAImage to carry on past a damaged strip or tile, so a file
// with one bad strip still gives the rest of its picture.
constexpr int kContinueOnError = 0;
constexpr int kStopOnError = 1;
constexpr const char* kReadMode = "r";
// Largest single block libtiff may ask for. A picture that passes Open has a
// raster below 4 GiB, while a file of a few hundred bytes can declare strips
// of hundreds of gigabytes; without a bound, libtiff zero-fills whatever the
// system grants.
constexpr tmsize_t kLibtiffLargestAllocation = tmsize_t{1} << 32;
// libtiff decodes one strip or tile at a time into a buffer of its own. Real
// pictures need a few samples per pixel; a header claiming thousands of
// samples, or tiles far wider than the picture, would have libtiff allocate
// and fill gigabytes for a small picture. A piece may take up to 64 bytes
// per raster pixel, and any picture may use pieces of 16 MiB.
constexpr uint64_t kPieceBytesPerRasterByte = 16;
constexpr uint64_t kPieceFloor = uint64_t{16} << 20;
// Rows rendered per call of the renderer, when strips or tiles are smaller.
constexpr uint32_t kBandRowsWanted = 64;

// Product of two sizes, or nothing when it does not fit in 32 bits.
std::optional<uint32_t> CheckedProduct(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return std::nullopt;
    }
    return product;
}

struct RasterSizes {
    uint32_t rowBytes = 0;
    uint32_t rasterBytes = 0;
};

// The scratch raster and its row are addressed with 32-bit sizes; a picture
// whose raster does not fit is refused before any memory exists. Both sides
// then stay below 2^30, so they also fit the image buffer's signed sizes.
std::optional<RasterSizes> RasterSizesFor(uint32_t width, uint32_t height) {
    const std::optional<uint32_t> rowBytes = CheckedProduct(width, kRasterBytesPerPixel);
    if (!rowBytes) {
        return std::nullopt;
    }
    const std::optional<uint32_t> rasterBytes = CheckedProduct(*rowBytes, height);
    if (!rasterBytes) {
        return std::nullopt;
    }
    return RasterSizes{*rowBytes, *rasterBytes};
}

// "module: message", as libtiff's own handlers print it.
void FormatTiffMessage(const char* module, const char* format, va_list arguments, char* out,
                       std::size_t size) {
    int used = 0;
    if (module != nullptr && *module != '\0') {
        used = std::snprintf(out, size, "%s: ", module);
        if (used < 0 || static_cast<std::size_t>(used) >= size) {
            used = 0;
        }
    }
    std::vsnprintf(out + used, size - static_cast<std::size_t>(used), format, arguments);
}

int32_t TiffWarningKind(std::string_view message) {
    if (message.find("tag") != std::string_view::npos ||
        message.find("field") != std::string_view::npos) {
        return kWarningTagIgnored;
    }
    if (message.find("ICC") != std::string_view::npos) {
        return kWarningProfileIgnored;
    }
    return kWarningOther;
}

// Returning 1 tells libtiff that the message is handled, so the handle's
// messages never reach the process-wide handlers. Errors are kept for the
// reason, or, where decoding carries on past them, become warnings.
extern "C" int CollectTiffError(TIFF*, void* userData, const char* module, const char* format,
                                va_list arguments) {
    auto* messages = static_cast<TiffMessages*>(userData);
    char text[kConvertTextBytes];
    FormatTiffMessage(module, format, arguments, text, sizeof text);
    if (messages->error[0] == '\0') {
        CopyText(text, messages->error, sizeof messages->error);
    }
    messages->errors.Warn(kWarningCorruptData, text);
    return 1;
}

extern "C" int CollectTiffWarning(TIFF*, void* userData, const char* module, const char* format,
                                  va_list arguments) {
    auto* messages = static_cast<TiffMessages*>(userData);
    char text[kConvertTextBytes];
    FormatTiffMessage(module, format, arguments, text, sizeof text);
    messages->warnings->Warn(TiffWarningKind(text), text);
    return 1;
}

// The four byte orders and versions a TIFF file may start with: classic
// and BigTIFF, little- and big-endian.
bool HasTiffSignature(const char* path) {
    uint8_t head[4] = {};
    const bool read = ReadFileHead(path, head, sizeof head);
    const bool little =
        head[0] == 'I' && head[1] == 'I' && head[3] == 0 && (head[2] == 42 || head[2] == 43);
    const bool big =
        head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
    return read && (little || big);
}

// libtiff's view of a mapped file: reads copy from the mapping, and the
// mapping itself is offered for strips to be decoded from where they lie.
extern "C" tmsize_t ReadView(thandle_t handle, void* buffer, tmsize_t size) {
    auto* view = static_cast<TiffFileView*>(handle);
    if (size <= 0 || view->position >= view->size) {
        return 0;
    }
    const uint64_t count =
        std::min<uint64_t>(static_cast<uint64_t>(size), view->size - view->position);
    std::memcpy(buffer, view->data + view->position, static_cast<std::size_t>(count));
    view->position += count;
    return static_cast<tmsize_t>(count);
}

extern "C" tmsize_t WriteNothing(thandle_t, void*, tmsize_t) {
    return -1;
}

extern "C" toff_t SeekView(thandle_t handle, toff_t offset, int whence) {
    auto* view = static_cast<TiffFileView*>(handle);
    const uint64_t base = whence == SEEK_CUR ? view->position : whence == SEEK_END ? view->size : 0;
    if (offset > UINT64_MAX - base) {
        return static_cast<toff_t>(-1);
    }
    view->position = base + offset;
    return view->position;
}

extern "C" int CloseNothing(thandle_t) {
    return 0;
}

extern "C" toff_t ViewSize(thandle_t handle) {
    return static_cast<TiffFileView*>(handle)->size;
}

extern "C" int MapView(thandle_t handle, void** base, toff_t* size) {
    auto* view = static_cast<TiffFileView*>(handle);
    *base = const_cast<uint8_t*>(view->data);
    *size = view->size;
    return 1;
}

extern "C" void UnmapNothing(thandle_t, void*, toff_t) {}

// The file is opened here rather than by libtiff, whose own open leaves the
// descriptor inheritable by programs started meanwhile. A regular file is
// mapped (into `view`, which the caller unmaps after TIFFClose); anything
// else goes to libtiff as a descriptor, which TIFFClose closes. The
// handle's messages go to `messages`, never to libtiff's process-wide
// handlers.
TIFF* OpenSilently(const char* path, TiffMessages& messages, TiffFileView& view) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        return nullptr;
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kLibtiffLargestAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, CollectTiffError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, CollectTiffWarning, &messages);
    TIFF* tiff = nullptr;
    std::size_t size = 0;
    int error = 0;
    view = TiffFileView{};
    view.data = platform::MapForReading(path, size, error);
    view.size = size;
    if (view.data != nullptr) {
        tiff = TIFFClientOpenExt(path, kReadMode, &view, ReadView, WriteNothing, SeekView,
                                 CloseNothing, ViewSize, MapView, UnmapNothing, options);
        TIFFOpenOptionsFree(options);
        return tiff;
    }
    const int fd = platform::OpenDescriptorForReading(path);
    if (fd >= 0) {
        tiff = TIFFFdOpenExt(fd, path, kReadMode, options);
        // A refused file is left open by libtiff.
        if (tiff == nullptr) {
            platform::CloseFile(fd);
        }
    }
    // libtiff copies the settings into the handle.
    TIFFOpenOptionsFree(options);
    return tiff;
}

// With kContinueOnError libtiff skips strips it cannot decode, so a scheme
// that this libtiff lacks would come out as an all-black picture reported
// as read. Such a file must fail instead.
bool CompressionDecodes(TIFF* tiff) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    return TIFFIsCODECConfigured(compression) == 1;
}

// Whether the strip or tile buffer libtiff will make stays in proportion to
// the picture's raster. Separate planes are read into one buffer per sample.
bool PiecesFitRaster(TIFF* tiff, uint32_t rasterBytes) {
    uint64_t piece = TIFFIsTiled(tiff) ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t samples = 1;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (planar == PLANARCONFIG_SEPARATE) {
        piece *= samples;
    }
    const uint64_t limit = std::max(kPieceFloor, kPieceBytesPerRasterByte * rasterBytes);
    return piece != 0 && piece <= limit;
}

// Each band is rendered by a call of its own, which decodes the band's
// pieces into a buffer of its own, zeroed before the band's first piece;
// the whole rendering carries one buffer through every piece. The two
// differ where a codec reports a piece decoded without filling its buffer:
// libtiff's Deflate does so through libdeflate when a stream asks for more
// room than the piece has (a damaged one, or a last strip that holds more
// rows than the picture), and leaves there the previous piece's bytes in
// the whole rendering but zeros in a band. Such files are rendered whole.
bool BandsMatchRendering(TIFF* tiff) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    return compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE;
}

}  // namespace

TiffReader::TiffReader() {
    Reset();
}

TiffReader::~TiffReader() {
    Close();
}

void TiffReader::Reset() {
    m_state.Clear();
    m_tiff = nullptr;
    m_fileName.clear();
    m_width = 0;
    m_height = 0;
    m_quarterTurn = 0;
    m_way = Way::kWhole;
}

int32_t TiffReader::Open(const char* path, ImageBuffer* image, ProgressCallback callback) {
    Close();
    m_state.Begin();
    if (path == nullptr || image == nullptr || !HasTiffSignature(path)) {
        return m_state.Refuse(*this);
    }
    m_state.Recognise(kFormatTiff);
    try {
        m_messages.error[0] = '\0';
        m_messages.errors.Clear();
        m_messages.warnings = &m_state.GetOutcome();
        m_tiff = OpenSilently(path, m_messages, m_file);
        if (m_tiff == nullptr) {
            return m_state.Refuse(*this, Damaged(m_messages.error));
        }
        // An absent tag leaves the value at 0, which refuses below.
        uint32_t width = 0;
        uint32_t height = 0;
        TIFFGetField(m_tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(m_tiff, TIFFTAG_IMAGELENGTH, &height);
        if (width == 0 || height == 0) {
            return m_state.Refuse(*this, Damaged("the first image has no width or no height"));
        }
        if (!RasterSizesFor(width, height)) {
            return m_state.Refuse(*this, Failure{kReasonTooLarge});
        }
        m_fileName = path;
        m_width = width;
        m_height = height;
        return m_state.Accept(image, callback);
    } catch (const std::bad_alloc&) {
        return m_state.Refuse(*this, Failure{kReasonOutOfMemory});
    } catch (...) {
        return m_state.Refuse(*this, Failure{kReasonInternal});
    }
}

// Why the picture cannot be read before any pixel is: a compression this
// libtiff lacks, pieces out of all proportion, a layout it cannot render.
std::optional<Failure> TiffReader::CheckLayout(uint32_t rasterBytes) {
    if (!CompressionDecodes(m_tiff)) {
        uint16_t compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(m_tiff, TIFFTAG_COMPRESSION, &compression);
        const TIFFCodec* codec = TIFFFindCODEC(compression);
        m_detail = "compression " + (codec != nullptr && codec->name != nullptr
                                         ? std::string(codec->name)
                                         : std::to_string(compression));
        return Unsupported(kVariantTiffCompression, m_detail);
    }
    if (!PiecesFitRaster(m_tiff, rasterBytes)) {
        return Damaged("its strips or tiles are far larger than the picture");
    }
    char message[1024] = {};
    if (TIFFRGBAImageOK(m_tiff, message) == 0) {
        m_detail = message;
        return Unsupported(kVariantTiffLayout, m_detail);
    }
    return std::nullopt;
}

int32_t TiffReader::Decode() {
    if (!m_state.Opened()) {
        return FailDecode(Failure{kReasonInternal});
    }
    try {
        const std::optional<RasterSizes> sizes = RasterSizesFor(m_width, m_height);
        if (!sizes) {
            return FailDecode(Failure{kReasonTooLarge});
        }
        if (const std::optional<Failure> refused = CheckLayout(sizes->rasterBytes)) {
            return FailDecode(*refused);
        }
        uint16_t orientation = ORIENTATION_TOPLEFT;
        TIFFGetFieldDefaulted(m_tiff, TIFFTAG_ORIENTATION, &orientation);
        if (orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT) {
            m_quarterTurn = orientation;
        }
        m_way = ChooseWay();
        if (!PrepareDestination()) {
            return FailDecode(ReaderState::CreateFailure(*m_state.Image()));
        }
        m_state.Image()->SetIccProfile(EmbeddedProfile(), HoldsGreyLevels());
        if (!DecodeRows()) {
            return FailDecode(m_state.Image()->GivenUp()    ? Failure{}
                              : m_messages.error[0] != '\0' ? Damaged(m_messages.error)
                                                            : Damaged());
        }
        // Damaged strips the rendering carried on past are worth a word.
        m_state.GetOutcome().AddWarnings(m_messages.errors);
        ReportProgress(m_state.Callback(), kDecoding, static_cast<int64_t>(m_height) - 1, m_height);
        Close();
        return 1;
    } catch (const std::bad_alloc&) {
        return FailDecode(Failure{kReasonOutOfMemory});
    } catch (...) {
        return FailDecode(Failure{kReasonInternal});
    }
}

int32_t TiffReader::Close() {
    EndRendering();
    if (m_tiff != nullptr) {
        TIFFClose(m_tiff);
    }
    if (m_file.data != nullptr) {
        platform::Unmap(const_cast<uint8_t*>(m_file.data), static_cast<std::size_t>(m_file.size));
    }
    m_file = TiffFileView{};
    m_raster.Release(true);
    Reset();
    return 1;
}

void TiffReader::EndRendering() {
    if (m_renderingBegun) {
        TIFFRGBAImageEnd(&m_rendering);
        m_renderingBegun = false;
    }
}

int32_t TiffReader::FailDecode(const Failure& failure) {
    ReportProgress(m_state.Callback(), kDecoding, static_cast<int64_t>(m_height) - 1, m_height);
    return m_state.Fail(*this, failure);
}

bool TiffReader::PrepareDestination() {
    ImageBuffer& image = *m_state.Image();
    const auto width = static_cast<int32_t>(m_width);
    const auto height = static_cast<int32_t>(m_height);
    if (image.Width() == width && image.Height() == height &&
        image.BitsPerPixel() == kImageBitsPerPixel) {
        return true;
    }
    // Rows come out from the top in steps of the way's own size, unless
    // the picture is still to be turned or is rendered whole.
    const uint32_t step = StepRows();
    return step == 0 ? image.Create(width, height, kImageBitsPerPixel, 0)
                     : image.CreateStreaming(width, height, kImageBitsPerPixel, 0,
                                             static_cast<int32_t>(step));
}

TiffReader::Way TiffReader::ChooseWay() const {
    if (ScanlinesMatchRendering()) {
        return RowsMatchStrips() ? Way::kRows : Way::kStrips;
    }
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(m_tiff, TIFFTAG_ORIENTATION, &orientation);
    // libtiff turns files stored with the first row at the bottom, but only
    // within what one call renders, so those are rendered whole.
    if (m_quarterTurn == 0 &&
        (orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT)) {
        return Way::kWhole;
    }
    return BandsMatchRendering(m_tiff) ? Way::kBands : Way::kWhole;
}

// The most rows one step of the chosen way writes; 0 when the picture is
// written whole or turned afterwards.
uint32_t TiffReader::StepRows() const {
    if (m_quarterTurn != 0) {
        return 0;
    }
    switch (m_way) {
        case Way::kRows:
            return 1;
        case Way::kStrips:
            return StripRows();
        case Way::kBands:
            return BandRows();
        default:
            return 0;
    }
}

uint32_t TiffReader::StripRows() const {
    uint32_t stripRows = 0;
    TIFFGetFieldDefaulted(m_tiff, TIFFTAG_ROWSPERSTRIP, &stripRows);
    return std::clamp<uint32_t>(stripRows, 1, m_height);
}

// Whether decoding row by row gives every row that decoding strip by strip
// gives, damaged data included, up to the row where decoding fails:
// - LZW without a predictor decodes into its output as it goes, whatever
//   the rows asked for at a time;
// - uncompressed strips that are all there in the file cannot fail at all
//   (a short one gives nothing strip by strip, but its rows row by row).
// A predictor is undone only on a strip that decoded whole, and other
// codecs (PackBits runs across rows, libdeflate's whole-strip path) differ
// on damaged data; those are decoded strip by strip.
bool TiffReader::RowsMatchStrips() const {
    uint16_t compression = COMPRESSION_NONE;
    uint16_t predictor = PREDICTOR_NONE;
    TIFFGetFieldDefaulted(m_tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(m_tiff, TIFFTAG_PREDICTOR, &predictor);
    if (compression == COMPRESSION_LZW) {
        return predictor == PREDICTOR_NONE;
    }
    if (compression != COMPRESSION_NONE) {
        return false;
    }
    const uint64_t fileSize = TIFFGetSizeProc(m_tiff)(TIFFClientdata(m_tiff));
    const uint32_t stripRows = StripRows();
    const uint32_t strips = TIFFNumberOfStrips(m_tiff);
    for (uint32_t strip = 0; strip < strips; ++strip) {
        const uint64_t first = static_cast<uint64_t>(strip) * stripRows;
        if (first >= m_height) {
            break;
        }
        const uint64_t rows = std::min<uint64_t>(stripRows, m_height - first);
        const uint64_t offset = TIFFGetStrileOffset(m_tiff, strip);
        const uint64_t count = TIFFGetStrileByteCount(m_tiff, strip);
        if (count < rows * TIFFScanlineSize64(m_tiff) || offset > fileSize ||
            count > fileSize - offset) {
            return false;
        }
    }
    return true;
}

// The profile of tag 34675, when the file has one and there is memory for
// a copy.
std::vector<uint8_t> TiffReader::EmbeddedProfile() const {
    uint32_t length = 0;
    void* data = nullptr;
    if (TIFFGetField(m_tiff, TIFFTAG_ICCPROFILE, &length, &data) == 0 || data == nullptr ||
        length == 0 || length > kMaxIccProfileBytes) {
        return {};
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    try {
        return std::vector<uint8_t>(bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        return {};  // the picture converts without it
    }
}

// Grey files are rendered with red = green = blue: a grey profile is theirs.
bool TiffReader::HoldsGreyLevels() const {
    uint16_t photometric = 0;
    return TIFFGetField(m_tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 0 &&
           (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE);
}

// The fastest way through that still gives libtiff's rendered pixels: plain
// 8-bit RGB and grey files straight from their scanlines, everything else
// rendered band by band, and the whole picture at once where that is the
// only way to the same result.
//
// libtiff's renderer turns orientations 2 to 4, but of 5 to 8 (stored turned
// a quarter) it would only mirror rows. Those are read in their stored order
// and turned upright afterwards, as a JPEG's EXIF orientation is.
bool TiffReader::DecodeRows() {
    if (!ReadStoredRows()) {
        return false;
    }
    // Like a JPEG turned upright, the picture is handed on whole once
    // decoding is over.
    return m_quarterTurn == 0 || MakeUpright(*m_state.Image(), m_quarterTurn);
}

bool TiffReader::ReadStoredRows() {
    switch (m_way) {
        case Way::kRows:
            return ReadRowByRow();
        case Way::kStrips:
            return ReadScanlines();
        default:
            break;
    }
    // Bands stop at the first piece that cannot be read: the whole-picture
    // rendering carries on past it with what its buffer still holds, which
    // only the whole rendering reproduces.
    if (!BeginRendering(kStopOnError)) {
        return false;
    }
    return m_way == Way::kBands ? ReadBands() : ReadWholeRaster(0);
}

bool TiffReader::BeginRendering(int stopOnError) {
    char message[1024] = {};
    if (TIFFRGBAImageBegin(&m_rendering, m_tiff, stopOnError, message) == 0) {
        return false;
    }
    m_renderingBegun = true;
    m_rendering.req_orientation = ORIENTATION_TOPLEFT;
    // The renderer reads the file's orientation from here; told that the
    // rows are upright, it renders them in their stored order, unmirrored.
    if (m_quarterTurn != 0) {
        m_rendering.orientation = ORIENTATION_TOPLEFT;
    }
    return true;
}

// Rows [0, rows) are final, unless the picture is still to be turned.
// False when the encoder gave up: reading stops.
bool TiffReader::HandOn(uint32_t rows) {
    ImageBuffer& image = *m_state.Image();
    return m_quarterTurn == 0 ? image.PublishRows(static_cast<int32_t>(rows)) : !image.GivenUp();
}

// For 8-bit RGB and 8-bit grey with the first row on top (or stored turned a
// quarter, which is read in stored order), libtiff's renderer copies the
// samples unchanged (grey levels map to themselves), so the decoded
// scanlines are the pixels. Anything with alpha, a colour map,
// another depth or layout, or a JPEG stream goes through the renderer.
bool TiffReader::ScanlinesMatchRendering() const {
    uint16_t bits = 0;
    uint16_t samples = 0;
    uint16_t planar = 0;
    uint16_t photometric = 0;
    uint16_t compression = 0;
    uint16_t orientation = 0;
    uint16_t extraCount = 0;
    uint16_t* extraKinds = nullptr;
    TIFFGetFieldDefaulted(m_tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(m_tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(m_tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(m_tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(m_tiff, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(m_tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);
    if (TIFFGetField(m_tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 0) {
        return false;
    }
    const bool plainRgb = photometric == PHOTOMETRIC_RGB && samples == 3;
    const bool plainGrey = photometric == PHOTOMETRIC_MINISBLACK && samples == 1;
    return (plainRgb || plainGrey) && bits == 8 && extraCount == 0 &&
           (samples == 1 || planar == PLANARCONFIG_CONTIG) &&
           (orientation == ORIENTATION_TOPLEFT || m_quarterTurn != 0) &&
           compression != COMPRESSION_JPEG && compression != COMPRESSION_OJPEG &&
           TIFFIsTiled(m_tiff) == 0 &&
           TIFFScanlineSize64(m_tiff) == static_cast<uint64_t>(m_width) * samples;
}

// Strip by strip, decoded as the whole rendering decodes them, so that
// every row comes out as it does there, on damaged data too:
// - each strip in one piece (TIFFReadEncodedStrip), never row by row. With
//   a horizontal predictor libtiff undoes the predictor only on a strip that
//   decoded whole; a PackBits run that crosses a row's end is cut there row
//   by row but carried on in one piece;
// - into one buffer of a strip's size, zeroed at first and reused for every
//   strip, as the renderer's: a codec may report success without filling
//   it all (libdeflate, when a damaged stream asks for more room than the
//   strip has), and then the previous strip's bytes show through.
// A strip's rows are handed on only once it has decoded; from a strip that
// fails on, the whole rendering decides every row.
bool TiffReader::ReadScanlines() {
    uint16_t samples = 0;
    TIFFGetFieldDefaulted(m_tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const uint32_t stripRows = StripRows();
    // Scanlines are width x samples bytes (checked before coming here), so
    // a strip is no larger than the raster, which fits in 32 bits.
    const std::size_t scanline = static_cast<std::size_t>(m_width) * samples;
    const uint64_t stripBytes = TIFFStripSize64(m_tiff);
    if (stripBytes < scanline * stripRows || stripBytes > UINT32_MAX ||
        !m_raster.Allocate(static_cast<uint32_t>(stripBytes), kTempPrefix)) {
        return false;
    }
    uint8_t* strip = m_raster.Data();
    for (uint32_t first = 0; first < m_height; first += stripRows) {
        const uint32_t rows = std::min(stripRows, m_height - first);
        const auto size = static_cast<tmsize_t>(scanline * rows);
        if (TIFFReadEncodedStrip(m_tiff, TIFFComputeStrip(m_tiff, first, 0), strip, size) != size) {
            return ReadWholeRaster(first);
        }
        for (uint32_t i = 0; i < rows; ++i) {
            PutScanline(strip + i * scanline, first + i, samples);
        }
        const uint32_t index = TIFFComputeStrip(m_tiff, first, 0);
        ReleaseFileBefore(TIFFGetStrileOffset(m_tiff, index) +
                          TIFFGetStrileByteCount(m_tiff, index));
        if (!HandOn(first + rows)) {
            return false;
        }
        for (uint32_t y = first; y < first + rows; ++y) {
            ReportProgress(m_state.Callback(), kDecoding, y, m_height);
        }
    }
    return true;
}

// Row by row, straight into the image where the samples are its pixels, so
// that the encoder starts on the first rows while a strip as tall as the
// picture is still being decoded. From a row that fails on, the whole
// rendering decides every row.
bool TiffReader::ReadRowByRow() {
    uint16_t samples = 0;
    TIFFGetFieldDefaulted(m_tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    std::vector<uint8_t> grey(samples == 1 ? m_width : 0);
    for (uint32_t y = 0; y < m_height; ++y) {
        uint8_t* row = samples == 1 ? grey.data() : m_state.Image()->Row(static_cast<int32_t>(y));
        if (TIFFReadScanline(m_tiff, row, y, 0) != 1) {
            return ReadWholeRaster(y);
        }
        if (samples == 1) {
            PutScanline(row, y, samples);
        }
        if (!HandOn(y + 1)) {
            return false;
        }
        ReleaseRowsRead(y + 1);
        ReportProgress(m_state.Callback(), kDecoding, y, m_height);
    }
    return true;
}

// The compressed bytes behind rows [0, rows) have been decoded; their pages
// leave the process's memory (a strip as tall as the picture is as large as
// the file). Where in its strip the decoder is can only be estimated, so a
// margin stays; a page let go too early is read again from the file cache.
void TiffReader::ReleaseRowsRead(uint32_t rows) {
    constexpr uint32_t kRowsBetween = 64;
    constexpr uint64_t kMargin = uint64_t{1} << 20;
    if (m_file.data == nullptr || rows % kRowsBetween != 0 || rows >= m_height) {
        return;
    }
    const uint32_t stripRows = StripRows();
    const uint32_t strip = TIFFComputeStrip(m_tiff, rows, 0);
    const uint64_t first = static_cast<uint64_t>(strip) * stripRows;
    const uint64_t inStrip = std::min<uint64_t>(stripRows, m_height - first);
    const uint64_t bytes = TIFFGetStrileByteCount(m_tiff, strip);
    const uint64_t done = bytes / inStrip * (rows - first);
    const uint64_t offset = TIFFGetStrileOffset(m_tiff, strip) + done;
    if (offset > kMargin) {
        ReleaseFileBefore(offset - kMargin);
    }
}

void TiffReader::ReleaseFileBefore(uint64_t offset) {
    const uint64_t page = platform::PageSize();
    const uint64_t end = std::min(offset, m_file.size) / page * page;
    if (m_file.data == nullptr || end <= m_file.released) {
        return;
    }
    platform::DropPages(const_cast<uint8_t*>(m_file.data) + m_file.released,
                        static_cast<std::size_t>(end - m_file.released));
    m_file.released = end;
}

// A decoded scanline of 8-bit RGB or grey samples as row `y` of the image.
void TiffReader::PutScanline(const uint8_t* source, uint32_t y, uint16_t samples) {
    uint8_t* row = m_state.Image()->Row(static_cast<int32_t>(y));
    if (samples == 1) {
        for (uint32_t x = 0; x < m_width; ++x) {
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = source[x];
        }
    } else {
        std::memcpy(row, source, static_cast<std::size_t>(m_width) * samples);
    }
}

// Whole strips (or one row of tiles) at a time, so that no strip is decoded
// twice, and several small strips together, so that a file of one-row
// strips is not rendered one call per row.
uint32_t TiffReader::BandRows() const {
    uint32_t pieceRows = 0;
    if (TIFFIsTiled(m_tiff)) {
        TIFFGetFieldDefaulted(m_tiff, TIFFTAG_TILELENGTH, &pieceRows);
    } else {
        TIFFGetFieldDefaulted(m_tiff, TIFFTAG_ROWSPERSTRIP, &pieceRows);
    }
    pieceRows = std::clamp<uint32_t>(pieceRows, 1, m_height);
    const uint32_t pieces = std::max<uint32_t>(1, kBandRowsWanted / pieceRows);
    const uint64_t rows = static_cast<uint64_t>(pieceRows) * pieces;
    return static_cast<uint32_t>(std::min<uint64_t>(rows, m_height));
}

bool TiffReader::ReadBands() {
    const uint32_t bandRows = BandRows();
    // The band's raster fits: the whole picture's does (Open checked).
    if (!m_raster.Allocate(m_width * kRasterBytesPerPixel * bandRows, kTempPrefix)) {
        return false;
    }
    auto* raster = reinterpret_cast<uint32_t*>(m_raster.Data());
    for (uint32_t first = 0; first < m_height; first += bandRows) {
        const uint32_t rows = std::min(bandRows, m_height - first);
        m_rendering.row_offset = static_cast<int>(first);
        m_rendering.col_offset = 0;
        if (TIFFRGBAImageGet(&m_rendering, raster, m_width, rows) == 0) {
            return ReadWholeRaster(first);
        }
        if (!PutRasterRows(raster, first, rows)) {
            return false;
        }
    }
    return true;
}

// Renders the whole picture in one call, as TIFFReadRGBAImage does, and
// takes its rows from `firstRow` on; the rows above are final already and
// come out the same.
bool TiffReader::ReadWholeRaster(uint32_t firstRow) {
    if (!m_renderingBegun && !BeginRendering(kContinueOnError)) {
        return false;
    }
    m_raster.Release(true);
    const std::optional<RasterSizes> sizes = RasterSizesFor(m_width, m_height);
    // libtiff writes exactly width x height words; a mapping of any other
    // size would let it write past the end.
    if (!sizes || !m_raster.Allocate(sizes->rasterBytes, kTempPrefix) ||
        m_raster.Size() != sizes->rasterBytes) {
        return false;
    }
    m_rendering.row_offset = 0;
    m_rendering.col_offset = 0;
    m_rendering.stoponerr = kContinueOnError;
    // The mapping is page-aligned, so it can be addressed as words.
    auto* raster = reinterpret_cast<uint32_t*>(m_raster.Data());
    if (TIFFRGBAImageGet(&m_rendering, raster, m_width, m_height) == 0) {
        return false;
    }
    return PutRasterRows(raster + static_cast<std::size_t>(firstRow) * m_width, firstRow,
                         m_height - firstRow);
}

// Raster rows, top down, into the image from `firstRow`: red, green and blue
// of each word, alpha dropped. False when the encoder gave up.
bool TiffReader::PutRasterRows(const uint32_t* raster, uint32_t firstRow, uint32_t rows) {
    const std::size_t width = m_width;
    for (uint32_t i = 0; i < rows; ++i) {
        const uint32_t y = firstRow + i;
        const uint32_t* source = raster + static_cast<std::size_t>(i) * width;
        uint8_t* target = m_state.Image()->Row(static_cast<int32_t>(y));
        for (std::size_t x = 0; x < width; ++x) {
            const uint32_t pixel = source[x];
            target[3 * x] = static_cast<uint8_t>(TIFFGetR(pixel));
            target[3 * x + 1] = static_cast<uint8_t>(TIFFGetG(pixel));
            target[3 * x + 2] = static_cast<uint8_t>(TIFFGetB(pixel));
        }
        if (!HandOn(y + 1)) {
            return false;
        }
        ReportProgress(m_state.Callback(), kDecoding, y, m_height);
    }
    return true;
}

}  // namespace tolvane
