#include "engine/colour_profile.h"

#include <lcms2.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/image_buffer.h"

namespace tolvane {
namespace {

constexpr uint8_t kIccSegmentSignature[12] = {'I', 'C', 'C', '_', 'P', 'R',
                                              'O', 'F', 'I', 'L', 'E', 0};
// The signature, the segment's sequence number and the number of segments.
constexpr std::size_t kIccSegmentHeader = sizeof kIccSegmentSignature + 2;

constexpr cmsUInt32Number kIntent = INTENT_RELATIVE_COLORIMETRIC;
// The 1-pixel cache is state inside the transform; without it one transform
// serves the decoding and the encoding thread at once.
constexpr cmsUInt32Number kFlags = cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE;

// The sRGB tone curve, IEC 61966-2-1, as littleCMS's parametric curve of type
// 4: Y = (a X + b)^g for X >= d, c X below.
constexpr cmsFloat64Number kSrgbCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};

// A profile that already means sRGB may still move a colour by one level
// through littleCMS's rounding; it counts as sRGB all the same, so that such
// files keep their pixels exactly.
constexpr int kSrgbTolerance = 1;
// The lattice of colours that decides it: every 15th level of each channel,
// 0 and 255 included, and every grey.
constexpr int kLatticeStep = 15;
constexpr int kLatticeLevels = 255 / kLatticeStep + 1;

static_assert(sizeof(PaletteEntry) == 3, "palette entries are packed red, green, blue");

extern "C" void DiscardLcmsError(cmsContext, cmsUInt32Number, const char*) {}

// The forms of picture a profile can apply to.
enum class Form { kNone, kGrey, kGreyLevelsRgb, kRgb, kArgb, kPalette };

Form FormOf(const ImageBuffer& image) {
    switch (image.BitsPerPixel()) {
        case 8:
            return image.PaletteSize() > 0 ? Form::kPalette : Form::kGrey;
        case 24:
            return image.IccProfileGreyLevels() ? Form::kGreyLevelsRgb : Form::kRgb;
        case 32:
            return Form::kArgb;
        default:
            // No reader makes 16-bit pictures with a profile.
            return Form::kNone;
    }
}

bool IsGrey(Form form) {
    return form == Form::kGrey || form == Form::kGreyLevelsRgb;
}

cmsUInt32Number PixelFormat(Form form) {
    if (IsGrey(form)) {
        return TYPE_GRAY_8;
    }
    return form == Form::kArgb ? TYPE_ARGB_8 : TYPE_RGB_8;
}

// Owners of littleCMS objects, so that every early return frees them.
class Context {
  public:
    Context() : m_context(cmsCreateContext(nullptr, nullptr)) {
        if (m_context != nullptr) {
            cmsSetLogErrorHandlerTHR(m_context, DiscardLcmsError);
        }
    }
    ~Context() {
        if (m_context != nullptr) {
            cmsDeleteContext(m_context);
        }
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    cmsContext Get() const { return m_context; }
    cmsContext Release() {
        cmsContext context = m_context;
        m_context = nullptr;
        return context;
    }

  private:
    cmsContext m_context;
};

class Profile {
  public:
    explicit Profile(cmsHPROFILE profile) : m_profile(profile) {}
    ~Profile() {
        if (m_profile != nullptr) {
            cmsCloseProfile(m_profile);
        }
    }
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
    cmsHPROFILE Get() const { return m_profile; }

  private:
    cmsHPROFILE m_profile;
};

class Transform {
  public:
    explicit Transform(cmsHTRANSFORM transform) : m_transform(transform) {}
    ~Transform() {
        if (m_transform != nullptr) {
            cmsDeleteTransform(m_transform);
        }
    }
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;
    cmsHTRANSFORM Get() const { return m_transform; }
    cmsHTRANSFORM Release() {
        cmsHTRANSFORM transform = m_transform;
        m_transform = nullptr;
        return transform;
    }

  private:
    cmsHTRANSFORM m_transform;
};

// Whether the picture's numbers can be read through this profile. A
// printer's profile describes numbers meant for that printer, a device link
// or an abstract profile no colours at all.
bool FitsAsSource(cmsHPROFILE profile, bool grey) {
    if (cmsGetColorSpace(profile) != (grey ? cmsSigGrayData : cmsSigRgbData)) {
        return false;
    }
    switch (cmsGetDeviceClass(profile)) {
        case cmsSigInputClass:
        case cmsSigDisplayClass:
        case cmsSigColorSpaceClass:
            break;
        default:
            return false;
    }
    return cmsIsIntentSupported(profile, kIntent, LCMS_USED_AS_INPUT) != 0;
}

// Grey output: D50 white, the sRGB tone curve, so that a grey level means
// what the same level of an sRGB picture means.
cmsHPROFILE GreyOutputProfile(cmsContext context) {
    cmsToneCurve* curve = cmsBuildParametricToneCurve(context, 4, kSrgbCurve);
    if (curve == nullptr) {
        return nullptr;
    }
    cmsHPROFILE profile = cmsCreateGrayProfileTHR(context, cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    return profile;
}

// The transform from the embedded profile to the output's, or null.
cmsHTRANSFORM MakeTransform(cmsContext context, std::span<const uint8_t> bytes, Form form) {
    if (context == nullptr || bytes.empty() || bytes.size() > kMaxIccProfileBytes) {
        return nullptr;
    }
    const bool grey = IsGrey(form);
    const Profile source(cmsOpenProfileFromMemTHR(context, bytes.data(),
                                                  static_cast<cmsUInt32Number>(bytes.size())));
    if (source.Get() == nullptr || !FitsAsSource(source.Get(), grey)) {
        return nullptr;
    }
    const Profile target(grey ? GreyOutputProfile(context) : cmsCreate_sRGBProfileTHR(context));
    if (target.Get() == nullptr) {
        return nullptr;
    }
    const cmsUInt32Number format = PixelFormat(form);
    // Alpha rides along unchanged.
    const cmsUInt32Number flags = form == Form::kArgb ? kFlags | cmsFLAGS_COPY_ALPHA : kFlags;
    return cmsCreateTransformTHR(context, source.Get(), format, target.Get(), format, kIntent,
                                 flags);
}

// Grey: the transform's result for every level.
void FillGreyTable(cmsHTRANSFORM transform, std::array<uint8_t, 256>& table) {
    std::array<uint8_t, 256> levels{};
    for (std::size_t i = 0; i < levels.size(); ++i) {
        levels[i] = static_cast<uint8_t>(i);
    }
    cmsDoTransform(transform, levels.data(), table.data(), static_cast<cmsUInt32Number>(256));
}

bool GreyTableKeepsLevels(const std::array<uint8_t, 256>& table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (std::abs(static_cast<int>(table[i]) - static_cast<int>(i)) > kSrgbTolerance) {
            return false;
        }
    }
    return true;
}

// Whether a colour transform leaves every colour of the lattice and every
// grey within the tolerance: then the profile means sRGB, and the pixels are
// better left exactly as they are. A lattice cannot prove it for all 2^24
// colours, but a profile that differs from sRGB shows on it: other
// primaries move the saturated corners, another tone curve the greys.
bool KeepsColours(cmsHTRANSFORM transform, Form form) {
    const std::size_t bytesPerPixel = form == Form::kArgb ? 4 : 3;
    const std::size_t first = form == Form::kArgb ? 1 : 0;
    constexpr std::size_t kPixels = kLatticeLevels * kLatticeLevels * kLatticeLevels + 256;
    auto* in = static_cast<uint8_t*>(std::calloc(kPixels, bytesPerPixel));
    auto* out = static_cast<uint8_t*>(std::calloc(kPixels, bytesPerPixel));
    bool keeps = in != nullptr && out != nullptr;
    if (keeps) {
        uint8_t* pixel = in;
        auto put = [&](int red, int green, int blue) {
            pixel[first] = static_cast<uint8_t>(red);
            pixel[first + 1] = static_cast<uint8_t>(green);
            pixel[first + 2] = static_cast<uint8_t>(blue);
            pixel += bytesPerPixel;
        };
        for (int red = 0; red <= 255; red += kLatticeStep) {
            for (int green = 0; green <= 255; green += kLatticeStep) {
                for (int blue = 0; blue <= 255; blue += kLatticeStep) {
                    put(red, green, blue);
                }
            }
        }
        for (int level = 0; level <= 255; ++level) {
            put(level, level, level);
        }
        cmsDoTransform(transform, in, out, static_cast<cmsUInt32Number>(kPixels));
        for (std::size_t i = 0; keeps && i < kPixels; ++i) {
            for (std::size_t c = first; c < first + 3; ++c) {
                const std::size_t at = i * bytesPerPixel + c;
                if (std::abs(static_cast<int>(out[at]) - static_cast<int>(in[at])) >
                    kSrgbTolerance) {
                    keeps = false;
                    break;
                }
            }
        }
    }
    std::free(in);
    std::free(out);
    return keeps;
}

}  // namespace

void JpegIccSegments::Add(const uint8_t* data, std::size_t length) {
    if (data == nullptr || length < kIccSegmentHeader ||
        std::memcmp(data, kIccSegmentSignature, sizeof kIccSegmentSignature) != 0) {
        return;
    }
    const int sequence = data[sizeof kIccSegmentSignature];
    const int count = data[sizeof kIccSegmentSignature + 1];
    if (sequence < 1 || sequence > count || (m_count != 0 && count != m_count) ||
        m_parts[static_cast<std::size_t>(sequence)].data() != nullptr) {
        m_broken = true;
        return;
    }
    m_count = count;
    m_parts[static_cast<std::size_t>(sequence)] =
        std::span<const uint8_t>(data + kIccSegmentHeader, length - kIccSegmentHeader);
}

std::vector<uint8_t> JpegIccSegments::Join() const {
    if (m_broken || m_count == 0) {
        return {};
    }
    std::size_t total = 0;
    for (int sequence = 1; sequence <= m_count; ++sequence) {
        const std::span<const uint8_t> part = m_parts[static_cast<std::size_t>(sequence)];
        if (part.data() == nullptr) {
            return {};
        }
        total += part.size();
    }
    if (total == 0 || total > kMaxIccProfileBytes) {
        return {};
    }
    std::vector<uint8_t> profile;
    try {
        profile.reserve(total);
    } catch (const std::bad_alloc&) {
        return {};
    }
    for (int sequence = 1; sequence <= m_count; ++sequence) {
        const std::span<const uint8_t> part = m_parts[static_cast<std::size_t>(sequence)];
        profile.insert(profile.end(), part.begin(), part.end());
    }
    return profile;
}

ColourTransform::~ColourTransform() {
    Release();
}

void ColourTransform::Release() {
    if (m_transform != nullptr) {
        cmsDeleteTransform(static_cast<cmsHTRANSFORM>(m_transform));
        m_transform = nullptr;
    }
    if (m_context != nullptr) {
        cmsDeleteContext(static_cast<cmsContext>(m_context));
        m_context = nullptr;
    }
    m_kind = Kind::kNone;
}

void ColourTransform::Build(ImageBuffer& image) {
    Release();
    const Form form = FormOf(image);
    if (form == Form::kNone || image.IccProfile().empty()) {
        return;
    }
    Context context;
    Transform transform(MakeTransform(context.Get(), image.IccProfile(), form));
    if (transform.Get() == nullptr) {
        return;
    }
    if (IsGrey(form)) {
        // 256 levels say all there is to say about a grey transform.
        FillGreyTable(transform.Get(), m_greyTable);
        if (!GreyTableKeepsLevels(m_greyTable)) {
            m_kind = Kind::kGreyTable;
        }
        return;
    }
    if (KeepsColours(transform.Get(), form)) {
        return;
    }
    if (form == Form::kPalette) {
        // Every pixel's colour comes from the palette.
        cmsDoTransform(transform.Get(), image.PaletteEntries(), image.PaletteEntries(),
                       static_cast<cmsUInt32Number>(image.PaletteSize()));
        return;
    }
    m_kind = form == Form::kArgb ? Kind::kArgb : Kind::kRgb;
    m_transform = transform.Release();
    m_context = context.Release();
}

void ColourTransform::TransformRows(const ImageBuffer& image, int32_t first, int32_t count) const {
    switch (m_kind) {
        case Kind::kNone:
            return;
        case Kind::kRgb:
        case Kind::kArgb:
            for (int32_t y = first; y < first + count; ++y) {
                uint8_t* row = image.Row(y);
                cmsDoTransform(static_cast<cmsHTRANSFORM>(m_transform), row, row,
                               static_cast<cmsUInt32Number>(image.Width()));
            }
            return;
        case Kind::kGreyTable: {
            // Grey levels, or red = green = blue for a grey picture in
            // colour form: every byte goes through the table alike.
            uint8_t* bytes = image.Row(first);
            const std::size_t length =
                static_cast<std::size_t>(count) * static_cast<std::size_t>(image.Stride());
            for (std::size_t i = 0; i < length; ++i) {
                bytes[i] = m_greyTable[bytes[i]];
            }
            return;
        }
    }
}

bool ColourTransform::ChangesColours(std::span<const uint8_t> profile, bool grey) {
    const Form form = grey ? Form::kGrey : Form::kRgb;
    Context context;
    const Transform transform(MakeTransform(context.Get(), profile, form));
    if (transform.Get() == nullptr) {
        return false;
    }
    if (grey) {
        std::array<uint8_t, 256> table{};
        FillGreyTable(transform.Get(), table);
        return !GreyTableKeepsLevels(table);
    }
    return !KeepsColours(transform.Get(), form);
}

}  // namespace tolvane
