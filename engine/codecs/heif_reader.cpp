#include "engine/codecs/heif_reader.h"

#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "engine/codecs/heif_boxes.h"
#include "engine/colour_profile.h"
#include "engine/modules.h"
#include "engine/platform/file_system.h"

namespace tolvane {
namespace {

// What libheif may hold while it decodes, the same budget the JPEG reader
// gives libjpeg. libheif keeps the coded planes, the converted picture and a
// copy or two on the way: about four copies of the picture as it is asked
// for, so 24 megapixels of 8-bit colour take 290 MB and 10-bit colour with
// alpha about 770 MB. A header of a few hundred bytes can declare a picture
// of a gigapixel.
constexpr uint64_t kDecoderMemoryBudget = uint64_t{2} << 30;
constexpr uint64_t kDecoderCopies = 4;

// The ftyp box: its size and type, the major brand, the minor version, then
// the compatible brands to the end of the box.
constexpr std::size_t kBoxHeader = 8;
constexpr std::size_t kFirstCompatibleBrand = 16;
// More brands than any writer lists; a longer box is read this far.
constexpr std::size_t kLargestFtypRead = 256;

using Brand = std::array<char, 4>;
// Brands of still pictures and of sequences that libheif reads: HEVC
// (heic, heix, heim, heis and their sequence forms), AV1 (avif, avis) and
// the codec-neutral image and sequence brands (mif1, mif2, msf1).
constexpr Brand kHeifBrands[] = {
    {'h', 'e', 'i', 'c'}, {'h', 'e', 'i', 'x'}, {'h', 'e', 'i', 'm'}, {'h', 'e', 'i', 's'},
    {'h', 'e', 'v', 'c'}, {'h', 'e', 'v', 'x'}, {'h', 'e', 'v', 'm'}, {'h', 'e', 'v', 's'},
    {'a', 'v', 'i', 'f'}, {'a', 'v', 'i', 's'}, {'m', 'i', 'f', '1'}, {'m', 'i', 'f', '2'},
    {'m', 's', 'f', '1'},
};
constexpr Brand kSequenceBrands[] = {
    {'h', 'e', 'v', 'c'}, {'h', 'e', 'v', 'x'}, {'h', 'e', 'v', 's'},
    {'h', 'e', 'v', 'm'}, {'a', 'v', 'i', 's'}, {'m', 's', 'f', '1'},
};

template <std::size_t N>
bool OneOf(const Brand& brand, const Brand (&brands)[N]) {
    return std::find(std::begin(brands), std::end(brands), brand) != std::end(brands);
}

// BT.709's primaries and D65 white: what sRGB has, and what a description
// that leaves its primaries unspecified is taken to mean.
constexpr RgbColourSpace kBt709 = {
    {0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}, {0.3127, 0.3290}, kSrgbToneCurve};
// nclx chromaticities are stored in units of 0.00002; closer than this they
// are the same.
constexpr double kSameChromaticity = 0.0005;

// The inverse of BT.709's camera curve: linear light from the coded value,
// as BT.601 and BT.2020 (10 and 12 bits) also define it.
constexpr ToneCurve kBt709Curve = {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081};
constexpr ToneCurve kSmpte240Curve = {1.0 / 0.45, 1.0 / 1.1115, 0.1115 / 1.1115, 1.0 / 4.0, 0.0913};

// The nclx transfer characteristics (ISO/IEC 23091-2) this reader converts.
enum : int {
    kTransferBt709 = 1,
    kTransferUnspecified = 2,
    kTransferGamma22 = 4,
    kTransferGamma28 = 5,
    kTransferBt601 = 6,
    kTransferSmpte240 = 7,
    kTransferLinear = 8,
    kTransferXvYcc = 11,
    kTransferBt1361 = 12,
    kTransferSrgb = 13,
    kTransferBt2020Ten = 14,
    kTransferBt2020Twelve = 15,
};
constexpr int kPrimariesUnspecified = 2;

// The tone curve of a transfer code, or none for the logarithmic and the
// HDR curves (PQ, HLG), which an SDR picture cannot show.
bool CurveOf(int transfer, ToneCurve& curve) {
    switch (transfer) {
        case 0:
        case kTransferUnspecified:
        case kTransferSrgb:
            curve = kSrgbToneCurve;
            return true;
        case kTransferBt709:
        case kTransferBt601:
        case kTransferXvYcc:
        case kTransferBt1361:
        case kTransferBt2020Ten:
        case kTransferBt2020Twelve:
            curve = kBt709Curve;
            return true;
        case kTransferGamma22:
            curve = ToneCurve{2.2};
            return true;
        case kTransferGamma28:
            curve = ToneCurve{2.8};
            return true;
        case kTransferSmpte240:
            curve = kSmpte240Curve;
            return true;
        case kTransferLinear:
            curve = ToneCurve{1.0};
            return true;
        default:
            return false;
    }
}

bool SameChromaticity(const Chromaticity& a, const Chromaticity& b) {
    return std::fabs(a.x - b.x) < kSameChromaticity && std::fabs(a.y - b.y) < kSameChromaticity;
}

bool MeansSrgb(const RgbColourSpace& space) {
    const ToneCurve& c = space.curve;
    const ToneCurve& s = kSrgbToneCurve;
    return c.g == s.g && c.a == s.a && c.b == s.b && c.c == s.c && c.d == s.d &&
           SameChromaticity(space.red, kBt709.red) && SameChromaticity(space.green, kBt709.green) &&
           SameChromaticity(space.blue, kBt709.blue) && SameChromaticity(space.white, kBt709.white);
}

// The colours an nclx description gives; libheif has worked its primaries
// code out into chromaticities.
RgbColourSpace ColourSpaceOf(const heif_color_profile_nclx& nclx, ToneCurve curve) {
    RgbColourSpace space = kBt709;
    space.curve = curve;
    const bool given = nclx.color_primaries != kPrimariesUnspecified &&
                       nclx.color_primary_white_x > 0.0f && nclx.color_primary_white_y > 0.0f &&
                       nclx.color_primary_red_y > 0.0f && nclx.color_primary_green_y > 0.0f &&
                       nclx.color_primary_blue_y > 0.0f;
    if (given) {
        space.red = {nclx.color_primary_red_x, nclx.color_primary_red_y};
        space.green = {nclx.color_primary_green_x, nclx.color_primary_green_y};
        space.blue = {nclx.color_primary_blue_x, nclx.color_primary_blue_y};
        space.white = {nclx.color_primary_white_x, nclx.color_primary_white_y};
    }
    return space;
}

// An ICC profile's colour space field: a grey profile belongs to a picture
// that libheif hands over as red = green = blue.
bool IsGreyProfile(const std::vector<uint8_t>& profile) {
    constexpr std::size_t kColourSpaceField = 16;
    return profile.size() >= kColourSpaceField + 4 &&
           std::memcmp(profile.data() + kColourSpaceField, "GRAY", 4) == 0;
}

// What a libheif error means for the user; its message is the detail.
Failure HeifFailure(const heif_error& error, bool sequenceBrand) {
    const std::string_view detail = error.message != nullptr ? error.message : "";
    switch (error.code) {
        case heif_error_Memory_allocation_error:
            return Failure{error.subcode == heif_suberror_Security_limit_exceeded
                               ? kReasonTooLarge
                               : kReasonOutOfMemory,
                           detail};
        case heif_error_Unsupported_feature:
            if (error.subcode == heif_suberror_Unsupported_codec ||
                error.subcode == heif_suberror_Unsupported_image_type) {
                return Unsupported(kVariantHeifCodec, detail);
            }
            return Unsupported(kVariantHeifFeature, detail);
        case heif_error_Invalid_input:
            // An image sequence need not have a still picture, and without
            // one there is no 'meta' box.
            if (sequenceBrand && (error.subcode == heif_suberror_No_meta_box ||
                                  error.subcode == heif_suberror_No_pitm_box)) {
                return Unsupported(kVariantHeifSequence, detail);
            }
            return Damaged(detail);
        default:
            return Damaged(detail);
    }
}

// The owners of libheif's objects.
struct DecodingOptionsFree {
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
struct ImageRelease {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct NclxFree {
    void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};

extern "C" {

// libheif reads through these, the source being HeifReader::Source.
static int64_t HeifPosition(void* userdata) {
    auto* source = static_cast<HeifReader::Source*>(userdata);
    const std::lock_guard<std::mutex> guard(source->lock);
    return static_cast<int64_t>(source->position);
}

static int HeifRead(void* data, size_t size, void* userdata) {
    auto* source = static_cast<HeifReader::Source*>(userdata);
    const std::lock_guard<std::mutex> guard(source->lock);
    if (size == 0) {
        return 0;
    }
    if (size > source->size || source->position > source->size - size ||
        platform::ReadAt(source->file, source->position, data, size) != size) {
        return -1;
    }
    source->position += size;
    return 0;
}

static int HeifSeek(int64_t position, void* userdata) {
    auto* source = static_cast<HeifReader::Source*>(userdata);
    const std::lock_guard<std::mutex> guard(source->lock);
    if (position < 0 || static_cast<uint64_t>(position) > source->size) {
        return -1;
    }
    source->position = static_cast<uint64_t>(position);
    return 0;
}

// The file does not grow while it is read.
static heif_reader_grow_status HeifWaitForSize(int64_t targetSize, void* userdata) {
    auto* source = static_cast<HeifReader::Source*>(userdata);
    const std::lock_guard<std::mutex> guard(source->lock);
    return targetSize >= 0 && static_cast<uint64_t>(targetSize) <= source->size
               ? heif_reader_grow_status_size_reached
               : heif_reader_grow_status_size_beyond_eof;
}

}  // extern "C"

constexpr heif_reader kReaderFunctions = {1, HeifPosition, HeifRead, HeifSeek, HeifWaitForSize};

constexpr const char kAomDecoder[] = "aom";

// A damaged picture can raise a warning per tile; past these, the outcome
// would only count them.
constexpr int kMostWarningsTaken = 64;

bool HaveAomDecoder() {
    std::array<const heif_decoder_descriptor*, 8> decoders{};
    const int count = heif_get_decoder_descriptors(heif_compression_AV1, decoders.data(),
                                                   static_cast<int>(decoders.size()));
    for (int i = 0; i < count; ++i) {
        const char* name =
            heif_decoder_descriptor_get_id_name(decoders[static_cast<std::size_t>(i)]);
        if (name != nullptr && std::strcmp(name, kAomDecoder) == 0) {
            return true;
        }
    }
    return false;
}

// Rows as libheif gives them, in the image's form.
void CopyRgb(const uint8_t* in, uint8_t* out, int32_t width) {
    std::memcpy(out, in, static_cast<std::size_t>(width) * 3);
}

void CopyRgba(const uint8_t* in, uint8_t* out, int32_t width) {
    for (int32_t x = 0; x < width; ++x, in += 4, out += 4) {
        out[0] = in[3];
        out[1] = in[0];
        out[2] = in[1];
        out[3] = in[2];
    }
}

// Samples of 16-bit little-endian words in `channels` channels (red, green,
// blue, then alpha), each through the rounding table, alpha first.
void CopyDeep(const uint8_t* in, uint8_t* out, int32_t width, int channels,
              const std::vector<uint8_t>& levels) {
    const std::size_t top = levels.size() - 1;
    const auto level = [&](const uint8_t* word) {
        const std::size_t value = static_cast<std::size_t>(word[0]) | (std::size_t{word[1]} << 8);
        return levels[std::min(value, top)];
    };
    for (int32_t x = 0; x < width; ++x, in += 2 * channels) {
        if (channels == 4) {
            *out++ = level(in + 6);
        }
        *out++ = level(in);
        *out++ = level(in + 2);
        *out++ = level(in + 4);
    }
}

}  // namespace

HeifReader::HeifReader() = default;

HeifReader::~HeifReader() {
    Close();
}

int32_t HeifReader::Close() {
    if (m_handle != nullptr) {
        heif_image_handle_release(m_handle);
        m_handle = nullptr;
    }
    if (m_context != nullptr) {
        heif_context_free(m_context);
        m_context = nullptr;
    }
    if (m_source.file != nullptr) {
        std::fclose(m_source.file);
        m_source.file = nullptr;
    }
    m_source.size = 0;
    m_source.position = 0;
    m_state.Clear();
    m_width = 0;
    m_height = 0;
    m_alpha = false;
    m_deep = false;
    m_sequenceBrand = false;
    return 1;
}

// The file starts with an ftyp box that names a HEIF brand, as major brand
// or among the compatible ones.
bool HeifReader::HasHeifBrand() {
    std::array<uint8_t, kLargestFtypRead> box{};
    const std::size_t got = platform::ReadAt(m_source.file, 0, box.data(), box.size());
    if (got < kFirstCompatibleBrand || std::memcmp(box.data() + 4, "ftyp", 4) != 0) {
        return false;
    }
    const uint64_t declared = (uint64_t{box[0]} << 24) | (uint64_t{box[1]} << 16) |
                              (uint64_t{box[2]} << 8) | uint64_t{box[3]};
    // A size of 0 runs to the end of the file; 1 announces a 64-bit size,
    // which no ftyp box needs.
    std::size_t end = got;
    if (declared != 0) {
        if (declared < kFirstCompatibleBrand) {
            return false;
        }
        end = static_cast<std::size_t>(std::min<uint64_t>(declared, got));
    }
    bool heif = false;
    for (std::size_t at = kBoxHeader; at + 4 <= end; at += 4) {
        if (at == kBoxHeader + 4) {
            continue;  // the minor version
        }
        Brand brand;
        std::memcpy(brand.data(), box.data() + at, 4);
        heif = heif || OneOf(brand, kHeifBrands);
        m_sequenceBrand = m_sequenceBrand || OneOf(brand, kSequenceBrands);
    }
    return heif;
}

int32_t HeifReader::Open(const char* path, ImageBuffer* image, ProgressCallback callback) {
    Close();
    m_state.Begin();
    if (path == nullptr || image == nullptr) {
        return m_state.Refuse(*this);
    }
    m_source.file = platform::OpenForReading(path);
    if (m_source.file == nullptr || !platform::StreamFileSize(m_source.file, m_source.size) ||
        !HasHeifBrand()) {
        return m_state.Refuse(*this);
    }
    m_state.Recognise(kFormatHeif);
    m_context = heif_context_alloc();
    if (m_context == nullptr) {
        return m_state.Refuse(*this, Failure{kReasonOutOfMemory});
    }
    heif_error error =
        heif_context_read_from_reader(m_context, &kReaderFunctions, &m_source, nullptr);
    if (error.code == heif_error_Ok) {
        error = heif_context_get_primary_image_handle(m_context, &m_handle);
    }
    if (error.code != heif_error_Ok) {
        return m_state.Refuse(*this, HeifFailure(error, m_sequenceBrand));
    }
    // Sizes with the file's rotation and crop applied.
    const int width = heif_image_handle_get_width(m_handle);
    const int height = heif_image_handle_get_height(m_handle);
    if (width < 1 || height < 1) {
        return m_state.Refuse(*this, Damaged("the primary picture has no size"));
    }
    m_width = width;
    m_height = height;
    m_alpha = heif_image_handle_has_alpha_channel(m_handle) != 0;
    m_deep = heif_image_handle_get_luma_bits_per_pixel(m_handle) > 8 ||
             heif_image_handle_get_chroma_bits_per_pixel(m_handle) > 8;
    if (PixelStoreSize(m_width, m_height, m_alpha ? 32 : 24) == 0) {
        return m_state.Refuse(*this,
                              Failure{kReasonTooLarge, "its pixels would take 4 GiB or more"});
    }
    // A canvas whose size cannot be read may be of any size: libheif reads
    // some size from somewhere, and allocates it.
    bool unreadableCanvas = false;
    PrimaryCanvas(m_source.file, m_source.size, &unreadableCanvas);
    if (unreadableCanvas) {
        return m_state.Refuse(
            *this, Damaged("the size of a grid's or an overlay's canvas cannot be read"));
    }
    if (!PrimaryPartsArePictures(m_source.file, m_source.size)) {
        return m_state.Refuse(
            *this, Damaged("the picture is made of parts that are missing or are no pictures"));
    }
    if (DecodedBytes() > kDecoderMemoryBudget / kDecoderCopies) {
        return m_state.Refuse(
            *this, Failure{kReasonTooLarge, "decoding it would take more than 2 GiB of memory"});
    }
    return m_state.Accept(image, callback);
}

// What the largest of the pictures libheif makes on the way takes, as it is
// asked for: the coded picture before its crop and rotation (its ispe box),
// the canvas of a grid or an overlay, and the picture as it comes out.
uint64_t HeifReader::DecodedBytes() const {
    const auto area = [](int64_t width, int64_t height) {
        return width > 0 && height > 0
                   ? static_cast<uint64_t>(width) * static_cast<uint64_t>(height)
                   : uint64_t{0};
    };
    uint64_t largest = area(m_width, m_height);
    largest = std::max(largest, area(heif_image_handle_get_ispe_width(m_handle),
                                     heif_image_handle_get_ispe_height(m_handle)));
    if (const std::optional<HeifCanvas> canvas = PrimaryCanvas(m_source.file, m_source.size)) {
        largest = std::max(largest, area(canvas->width, canvas->height));
    }
    return largest * (m_alpha ? 4u : 3u) * (m_deep ? 2u : 1u);
}

// The file's ICC profile, or one made of its nclx description; nothing for
// a picture in sRGB or without a description, which is taken as sRGB.
std::vector<uint8_t> HeifReader::ColourProfile() {
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(m_handle);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
        const std::size_t size = heif_image_handle_get_raw_color_profile_size(m_handle);
        if (size == 0 || size > kMaxIccProfileBytes) {
            m_state.Warn(kWarningProfileIgnored, "the colour profile is too large");
            return {};
        }
        try {
            std::vector<uint8_t> profile(size);
            if (heif_image_handle_get_raw_color_profile(m_handle, profile.data()).code !=
                heif_error_Ok) {
                m_state.Warn(kWarningProfileIgnored, "the colour profile could not be read");
                return {};
            }
            return profile;
        } catch (const std::bad_alloc&) {
            m_state.Warn(kWarningProfileIgnored, "there was no memory to read the colour profile");
            return {};
        }
    }
    heif_color_profile_nclx* given = nullptr;
    const heif_error error = heif_image_handle_get_nclx_color_profile(m_handle, &given);
    // libheif hands over the description it has made even when it then
    // fails on a code it does not know.
    const std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx(given);
    if (error.code == heif_error_Color_profile_does_not_exist || nclx == nullptr) {
        return {};
    }
    if (error.code != heif_error_Ok) {
        m_state.Warn(kWarningProfileIgnored, error.message != nullptr ? error.message : "");
        return {};
    }
    ToneCurve curve;
    if (!CurveOf(nclx->transfer_characteristics, curve)) {
        m_state.Warn(
            kWarningProfileIgnored,
            "the picture's tone curve (HDR, or logarithmic) is shown as if it were sRGB's");
        curve = kSrgbToneCurve;
    }
    const RgbColourSpace space = ColourSpaceOf(*nclx, curve);
    if (MeansSrgb(space)) {
        return {};
    }
    std::vector<uint8_t> profile = MakeRgbProfile(space);
    if (profile.empty()) {
        m_state.Warn(kWarningProfileIgnored,
                     "no colour profile could be made of the picture's primaries");
    }
    return profile;
}

void HeifReader::ReportEnd() {
    if (m_height > 0) {
        ReportProgress(m_state.Callback(), kDecoding, m_height - 1, m_height);
    }
}

int32_t HeifReader::Fail(const Failure& failure) {
    ReportEnd();
    return m_state.Fail(*this, failure);
}

int32_t HeifReader::Decode() {
    if (!m_state.Opened() || m_state.Image() == nullptr || m_handle == nullptr) {
        return Fail(Failure{kReasonInternal});
    }
    ImageBuffer& image = *m_state.Image();
    // libheif decodes the whole picture into memory of its own; the rows are
    // then copied out one at a time.
    if (!image.CreateStreaming(m_width, m_height, m_alpha ? 32 : 24, 0, 1)) {
        return Fail(ReaderState::CreateFailure(image));
    }
    std::vector<uint8_t> profile = ColourProfile();
    const bool greyProfile = IsGreyProfile(profile);
    image.SetIccProfile(std::move(profile), greyProfile);

    const std::unique_ptr<heif_decoding_options, DecodingOptionsFree> options(
        heif_decoding_options_alloc());
    if (options == nullptr) {
        return Fail(Failure{kReasonOutOfMemory});
    }
    // Deep samples come as they are, and are rounded below: libheif's own
    // reduction to 8 bits drops the low bits.
    options->convert_hdr_to_8bit = 0;
    // dav1d, libheif's first choice for AV1, writes what it finds wrong in
    // damaged data to the process's standard error, and libheif has no way
    // to stop it; libaom's decoder keeps it to itself. Asking for it by name
    // leaves pictures of other codecs to their usual decoders.
    if (options->version >= 4 && HaveAomDecoder()) {
        options->decoder_id = kAomDecoder;
    }
    const heif_chroma chroma =
        m_deep ? (m_alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
               : (m_alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* decoded = nullptr;
    const heif_error error =
        heif_decode_image(m_handle, &decoded, heif_colorspace_RGB, chroma, options.get());
    const std::unique_ptr<heif_image, ImageRelease> picture(decoded);
    if (error.code != heif_error_Ok || picture == nullptr) {
        return Fail(HeifFailure(error, m_sequenceBrand));
    }
    // One warning at a time: libheif writes each warning's message into one
    // buffer of the picture's, so a message is gone once the next is asked
    // for.
    for (int i = 0; i < kMostWarningsTaken; ++i) {
        heif_error warning{};
        if (heif_image_get_decoding_warnings(picture.get(), i, &warning, 1) != 1) {
            break;
        }
        m_state.Warn(kWarningCorruptData, warning.message != nullptr ? warning.message : "");
    }

    const int channels = m_alpha ? 4 : 3;
    const int sampleBytes = m_deep ? 2 : 1;
    int stride = 0;
    const uint8_t* plane =
        heif_image_get_plane_readonly(picture.get(), heif_channel_interleaved, &stride);
    const int bits = heif_image_get_bits_per_pixel_range(picture.get(), heif_channel_interleaved);
    if (plane == nullptr ||
        heif_image_get_width(picture.get(), heif_channel_interleaved) != m_width ||
        heif_image_get_height(picture.get(), heif_channel_interleaved) != m_height || stride < 0 ||
        static_cast<uint64_t>(stride) < static_cast<uint64_t>(m_width) *
                                            static_cast<uint64_t>(channels) *
                                            static_cast<uint64_t>(sampleBytes) ||
        (m_deep && (bits <= 8 || bits > 16))) {
        return Fail(Damaged("libheif gave the picture in another form than it described"));
    }
    // Each level of the deep samples rounded to the nearest of 256.
    std::vector<uint8_t> levels;
    if (m_deep) {
        const uint32_t top = (1u << bits) - 1;
        levels.resize(top + 1);
        for (uint32_t value = 0; value <= top; ++value) {
            levels[value] = static_cast<uint8_t>((value * 255u + top / 2) / top);
        }
    }
    for (int32_t y = 0; y < m_height; ++y) {
        const uint8_t* in = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        uint8_t* out = image.Row(y);
        if (m_deep) {
            CopyDeep(in, out, m_width, channels, levels);
        } else if (m_alpha) {
            CopyRgba(in, out, m_width);
        } else {
            CopyRgb(in, out, m_width);
        }
        if (!image.PublishRows(y + 1)) {
            // The encoder gave up; the writing failed, not this file.
            return Fail(Failure{});
        }
        ReportProgress(m_state.Callback(), kDecoding, y, m_height);
    }
    ReportEnd();
    Close();
    return 1;
}

namespace {

HeifReader* MakeHeifReader() {
    return new (std::nothrow) HeifReader();
}

void DestroyHeifReader(HeifReader* reader) {
    delete reader;
}

int32_t OpenHeif(HeifReader& reader, const char* path, ImageBuffer* image,
                 ProgressCallback callback) {
    return reader.Open(path, image, callback);
}

int32_t DecodeHeif(HeifReader& reader) {
    return reader.Decode();
}

int32_t CloseHeif(HeifReader& reader) {
    return reader.Close();
}

const Outcome& HeifOutcome(const HeifReader& reader) {
    return reader.GetOutcome();
}

constexpr HeifModule kHeifModule = {MakeHeifReader, DestroyHeifReader, OpenHeif,
                                    DecodeHeif,     CloseHeif,         HeifOutcome};

}  // namespace

}  // namespace tolvane

extern "C" TOLVANE_MODULE_ENTRY const tolvane::HeifModule* TolvaneHeifModule() {
    return &tolvane::kHeifModule;
}
