#include "engine/colour_profile.h"

#include <lcms2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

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

// Owner of one littleCMS object, so that every early return frees it.
template <typename Handle, auto Free>
class LcmsObject {
  public:
    explicit LcmsObject(Handle handle) : m_handle(handle) {}
    ~LcmsObject() {
        if (m_handle != nullptr) {
            Free(m_handle);
        }
    }
    LcmsObject(const LcmsObject&) = delete;
    LcmsObject& operator=(const LcmsObject&) = delete;
    Handle Get() const { return m_handle; }
    Handle Release() { return std::exchange(m_handle, nullptr); }

  private:
    Handle m_handle;
};

using Profile = LcmsObject<cmsHPROFILE, cmsCloseProfile>;
using Transform = LcmsObject<cmsHTRANSFORM, cmsDeleteTransform>;

// A conversion's own context, whose messages go nowhere.
class Context : public LcmsObject<cmsContext, cmsDeleteContext> {
  public:
    Context() : LcmsObject(cmsCreateContext(nullptr, nullptr)) {
        if (Get() != nullptr) {
            cmsSetLogErrorHandlerTHR(Get(), DiscardLcmsError);
        }
    }
};

// Whether the picture's numbers can be read through this profile. A
// printer's profile describes numbers meant for that printer, a device link
// or an abstract profile no colours at all. Whether the profile has what a
// transform from it needs (curves and a matrix, or a table; its first table
// serves every intent that has none of its own) littleCMS decides when it
// builds the transform.
bool FitsAsSource(cmsHPROFILE profile, bool grey) {
    if (cmsGetColorSpace(profile) != (grey ? cmsSigGrayData : cmsSigRgbData)) {
        return false;
    }
    switch (cmsGetDeviceClass(profile)) {
        case cmsSigInputClass:
        case cmsSigDisplayClass:
        case cmsSigColorSpaceClass:
            return true;
        default:
            return false;
    }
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

// The embedded profile, when it can be read and the picture's numbers can be
// read through it; else null.
cmsHPROFILE OpenSource(cmsContext context, std::span<const uint8_t> bytes, bool grey) {
    if (context == nullptr || bytes.empty() || bytes.size() > kMaxIccProfileBytes) {
        return nullptr;
    }
    cmsHPROFILE profile =
        cmsOpenProfileFromMemTHR(context, bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
    if (profile != nullptr && !FitsAsSource(profile, grey)) {
        cmsCloseProfile(profile);
        return nullptr;
    }
    return profile;
}

// The transform from the embedded profile to the output's, or null.
cmsHTRANSFORM MakeTransform(cmsContext context, cmsHPROFILE source, Form form) {
    const Profile target(IsGrey(form) ? GreyOutputProfile(context)
                                      : cmsCreate_sRGBProfileTHR(context));
    if (target.Get() == nullptr) {
        return nullptr;
    }
    const cmsUInt32Number format = PixelFormat(form);
    // Alpha rides along unchanged.
    const cmsUInt32Number flags = form == Form::kArgb ? kFlags | cmsFLAGS_COPY_ALPHA : kFlags;
    return cmsCreateTransformTHR(context, source, format, target.Get(), format, kIntent, flags);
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

// The colours that decide whether a transform leaves sRGB alone, and whether
// the engine's evaluation of a transform agrees with littleCMS's: every 15th
// level of each channel, 0 and 255 included, then every grey; red, green,
// blue.
std::vector<uint8_t> LatticeColours() {
    std::vector<uint8_t> colours;
    colours.reserve(3 * (kLatticeLevels * kLatticeLevels * kLatticeLevels + 256));
    for (int red = 0; red <= 255; red += kLatticeStep) {
        for (int green = 0; green <= 255; green += kLatticeStep) {
            for (int blue = 0; blue <= 255; blue += kLatticeStep) {
                colours.insert(colours.end(),
                               {static_cast<uint8_t>(red), static_cast<uint8_t>(green),
                                static_cast<uint8_t>(blue)});
            }
        }
    }
    for (int level = 0; level <= 255; ++level) {
        const auto value = static_cast<uint8_t>(level);
        colours.insert(colours.end(), {value, value, value});
    }
    return colours;
}

bool WithinTolerance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])) > kSrgbTolerance) {
            return false;
        }
    }
    return true;
}

// littleCMS's result for the lattice through an RGB transform.
std::vector<uint8_t> Transformed(cmsHTRANSFORM transform, const std::vector<uint8_t>& colours) {
    std::vector<uint8_t> out(colours.size());
    cmsDoTransform(transform, colours.data(), out.data(),
                   static_cast<cmsUInt32Number>(colours.size() / 3));
    return out;
}

}  // namespace

// littleCMS's own transform runs at about 130 million pixels a second here:
// a tagged 18-megapixel photo would take a third longer than an untagged one.
// A profile of curves and a matrix (what phones, cameras and editors embed)
// makes a transform that, in linear light, is a sum of one term per channel,
// followed by the sRGB curve. littleCMS works out the terms into these
// tables; adding them up takes a fraction of the time. The tables are used
// only when they agree with littleCMS's own transform within a level on the
// whole lattice; every other profile keeps that transform.
struct ColourTransform::LinearTables {
    // Linear light is counted in 1/16384 on the way into `encode`, with 8
    // more bits while the terms are added up.
    static constexpr int kFraction = 14;
    static constexpr int kExtra = 8;
    static constexpr int32_t kOne = 1 << kFraction;

    // The term of each channel's level: red, green and blue of linear
    // sRGB, and a fourth lane of 0, so that a pixel's sum is two vector
    // additions. Red's terms carry what black comes to, and half a step for
    // rounding; green's and blue's only what their level adds to black.
    alignas(16) int32_t terms[3][256][4];
    // The sRGB curve from linear light in 1/16384 to 8 bits.
    const std::array<uint8_t, kOne + 1>& encode = SrgbCurve();

    // IEC 61966-2-1's formula, worked out once for the process: a constant.
    static const std::array<uint8_t, kOne + 1>& SrgbCurve() {
        static const std::array<uint8_t, kOne + 1> curve = [] {
            std::array<uint8_t, kOne + 1> table{};
            for (int32_t i = 0; i <= kOne; ++i) {
                const double linear = static_cast<double>(i) / kOne;
                const double encoded = linear <= 0.0031308
                                           ? 12.92 * linear
                                           : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
                table[static_cast<std::size_t>(i)] =
                    static_cast<uint8_t>(std::lround(std::clamp(encoded, 0.0, 1.0) * 255.0));
            }
            return table;
        }();
        return curve;
    }

    // Red, green and blue of one pixel, in place.
    void Apply(uint8_t* pixel) const {
#if defined(__SSE2__)
        // The four lanes at once, clipped to 0..1 on the way to 16 bits.
        const __m128i sum =
            _mm_add_epi32(Lanes(terms[0][pixel[0]]),
                          _mm_add_epi32(Lanes(terms[1][pixel[1]]), Lanes(terms[2][pixel[2]])));
        const __m128i rounded = _mm_srai_epi32(sum, kExtra);
        const __m128i index =
            _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(rounded, rounded), _mm_setzero_si128()),
                          _mm_set1_epi16(kOne));
        pixel[0] = encode[static_cast<std::size_t>(_mm_extract_epi16(index, 0))];
        pixel[1] = encode[static_cast<std::size_t>(_mm_extract_epi16(index, 1))];
        pixel[2] = encode[static_cast<std::size_t>(_mm_extract_epi16(index, 2))];
#else
        const int32_t* red = terms[0][pixel[0]];
        const int32_t* green = terms[1][pixel[1]];
        const int32_t* blue = terms[2][pixel[2]];
        int32_t index[3];
        for (int c = 0; c < 3; ++c) {
            const int32_t rounded = (red[c] + green[c] + blue[c]) >> kExtra;
            index[c] = rounded < 0 ? 0 : (rounded > kOne ? kOne : rounded);
        }
        pixel[0] = encode[static_cast<std::size_t>(index[0])];
        pixel[1] = encode[static_cast<std::size_t>(index[1])];
        pixel[2] = encode[static_cast<std::size_t>(index[2])];
#endif
    }

#if defined(__SSE2__)
    static __m128i Lanes(const int32_t* lanes) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
    }
#endif

    // Fills the tables from littleCMS's transform of single channels to
    // linear sRGB.
    bool Fill(cmsContext context, cmsHPROFILE source) {
        static constexpr cmsCIExyYTRIPLE kSrgbPrimaries = {
            {0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
        static constexpr cmsCIExyY kD65 = {0.3127, 0.3290, 1.0};
        cmsToneCurve* linearCurve = cmsBuildGamma(context, 1.0);
        if (linearCurve == nullptr) {
            return false;
        }
        cmsToneCurve* curves[3] = {linearCurve, linearCurve, linearCurve};
        const Profile linear(cmsCreateRGBProfileTHR(context, &kD65, &kSrgbPrimaries, curves));
        cmsFreeToneCurve(linearCurve);
        if (linear.Get() == nullptr) {
            return false;
        }
        // Floating point output is not clipped, so out-of-gamut terms add up
        // before the sum is clipped, as in the whole transform.
        const Transform toLinear(cmsCreateTransformTHR(context, source, TYPE_RGB_8, linear.Get(),
                                                       TYPE_RGB_DBL, kIntent, kFlags));
        if (toLinear.Get() == nullptr) {
            return false;
        }
        std::array<uint8_t, 3 * (3 * 256 + 1)> singles{};
        for (int channel = 0; channel < 3; ++channel) {
            for (int level = 0; level < 256; ++level) {
                singles[static_cast<std::size_t>(3 * (256 * channel + level) + channel)] =
                    static_cast<uint8_t>(level);
            }
        }
        std::array<double, 3 * (3 * 256 + 1)> light{};
        cmsDoTransform(toLinear.Get(), singles.data(), light.data(), 3 * 256 + 1);
        const double* dark = &light[3 * 3 * 256];  // the last pixel, black
        constexpr double kScale = double{kOne} * (1 << kExtra);
        constexpr double kHalfStep = 1 << (kExtra - 1);
        for (int channel = 0; channel < 3; ++channel) {
            for (int level = 0; level < 256; ++level) {
                const double* value = &light[static_cast<std::size_t>(3 * (256 * channel + level))];
                for (int c = 0; c < 3; ++c) {
                    // Black counts once in the sum, with red. Terms of sane
                    // profiles stay far inside 32 bits.
                    const double term = channel == 0 ? value[c] * kScale + kHalfStep
                                                     : (value[c] - dark[c]) * kScale;
                    if (!(std::abs(term) < double{INT32_MAX} / 4)) {
                        return false;
                    }
                    terms[channel][level][c] = static_cast<int32_t>(std::lround(term));
                }
                terms[channel][level][3] = 0;
            }
        }
        return true;
    }
};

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

ColourTransform::ColourTransform() = default;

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
    m_tables.reset();
    m_kind = Kind::kNone;
}

void ColourTransform::Build(ImageBuffer& image) {
    Release();
    const Form form = FormOf(image);
    if (form == Form::kNone || image.IccProfile().empty()) {
        return;
    }
    Context context;
    const Profile source(OpenSource(context.Get(), image.IccProfile(), IsGrey(form)));
    if (source.Get() == nullptr) {
        return;
    }
    if (IsGrey(form)) {
        const Transform grey(MakeTransform(context.Get(), source.Get(), form));
        if (grey.Get() != nullptr) {
            // 256 levels say all there is to say about a grey transform.
            FillGreyTable(grey.Get(), m_greyTable);
            if (!GreyTableKeepsLevels(m_greyTable)) {
                m_kind = Kind::kGreyTable;
            }
        }
        return;
    }
    // The RGB transform judges: it decides whether the profile means sRGB,
    // transforms a palette, and is what the tables must agree with.
    Transform rgb(MakeTransform(context.Get(), source.Get(), Form::kRgb));
    if (rgb.Get() == nullptr) {
        return;
    }
    try {
        const std::vector<uint8_t> lattice = LatticeColours();
        const std::vector<uint8_t> judged = Transformed(rgb.Get(), lattice);
        if (WithinTolerance(lattice, judged)) {
            return;  // sRGB already
        }
        if (form == Form::kPalette) {
            // Every pixel's colour comes from the palette.
            cmsDoTransform(rgb.Get(), image.PaletteEntries(), image.PaletteEntries(),
                           static_cast<cmsUInt32Number>(image.PaletteSize()));
            return;
        }
        m_bytesPerPixel = form == Form::kArgb ? 4 : 3;
        m_tables.reset(new (std::nothrow) LinearTables);
        if (m_tables != nullptr && m_tables->Fill(context.Get(), source.Get())) {
            std::vector<uint8_t> evaluated = lattice;
            for (std::size_t i = 0; i < evaluated.size(); i += 3) {
                m_tables->Apply(&evaluated[i]);
            }
            if (WithinTolerance(evaluated, judged)) {
                m_kind = Kind::kTables;
                return;
            }
        }
        m_tables.reset();
    } catch (const std::bad_alloc&) {
        m_tables.reset();
        return;
    }
    Transform own(form == Form::kArgb ? MakeTransform(context.Get(), source.Get(), form)
                                      : rgb.Release());
    if (own.Get() != nullptr) {
        m_kind = Kind::kLittleCms;
        m_transform = own.Release();
        m_context = context.Release();
    }
}

void ColourTransform::TransformRows(const ImageBuffer& image, int32_t first, int32_t count) const {
    switch (m_kind) {
        case Kind::kNone:
            return;
        case Kind::kTables: {
            // Alpha, when there is one, comes first and stays.
            const std::size_t offset = m_bytesPerPixel - 3;
            for (int32_t y = first; y < first + count; ++y) {
                uint8_t* pixel = image.Row(y) + offset;
                for (int32_t x = 0; x < image.Width(); ++x, pixel += m_bytesPerPixel) {
                    m_tables->Apply(pixel);
                }
            }
            return;
        }
        case Kind::kLittleCms:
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
    if (profile.empty()) {
        return false;
    }
    const Form form = grey ? Form::kGrey : Form::kRgb;
    Context context;
    const Profile source(OpenSource(context.Get(), profile, grey));
    if (source.Get() == nullptr) {
        return false;
    }
    const Transform transform(MakeTransform(context.Get(), source.Get(), form));
    if (transform.Get() == nullptr) {
        return false;
    }
    if (grey) {
        std::array<uint8_t, 256> table{};
        FillGreyTable(transform.Get(), table);
        return !GreyTableKeepsLevels(table);
    }
    try {
        const std::vector<uint8_t> lattice = LatticeColours();
        return !WithinTolerance(lattice, Transformed(transform.Get(), lattice));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace tolvane
