#include "engine/colour_profile.h"

#include <lcms2.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "engine/colour_tables.h"
#include "engine/image_buffer.h"
#include "engine/outcome.h"

namespace tolvane {
namespace {

constexpr cmsUInt32Number kIntent = INTENT_RELATIVE_COLORIMETRIC;
// The 1-pixel cache is state inside the transform; without it one transform
// serves the decoding and the encoding thread at once.
constexpr cmsUInt32Number kFlags = cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE;

// The sRGB tone curve as littleCMS takes it.
constexpr cmsFloat64Number kSrgbCurve[5] = {kSrgbToneCurve.g, kSrgbToneCurve.a, kSrgbToneCurve.b,
                                            kSrgbToneCurve.c, kSrgbToneCurve.d};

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

// Whether the picture's numbers can be read through this profile: one of
// the picture's colour space that describes a device's colours, whichever
// device it names. A printer's profile says what its numbers look like as
// well as a scanner's does; grey pictures from print work carry one (a dot
// gain curve). A device link or an abstract profile describes no colours,
// and a named colour profile no numbers. Whether the profile has what a
// transform from it needs (curves and a matrix, or a table; its first table
// serves every intent that has none of its own) littleCMS decides when it
// builds the transform.
bool FitsAsSource(cmsHPROFILE profile, bool grey) {
    if (cmsGetColorSpace(profile) != (grey ? cmsSigGrayData : cmsSigRgbData)) {
        return false;
    }
    switch (cmsGetDeviceClass(profile)) {
        case cmsSigLinkClass:
        case cmsSigAbstractClass:
        case cmsSigNamedColorClass:
            return false;
        default:
            return true;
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
// read through it; else null, and `why` says what was wrong with it.
cmsHPROFILE OpenSource(cmsContext context, std::span<const uint8_t> bytes, bool grey,
                       const char*& why) {
    if (context == nullptr) {
        why = "there was no memory to read the colour profile";
        return nullptr;
    }
    if (bytes.empty() || bytes.size() > kMaxIccProfileBytes) {
        why = "the colour profile is too large";
        return nullptr;
    }
    cmsHPROFILE profile =
        cmsOpenProfileFromMemTHR(context, bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
    if (profile == nullptr) {
        why = "the colour profile is damaged";
        return nullptr;
    }
    if (!FitsAsSource(profile, grey)) {
        why = cmsGetColorSpace(profile) != (grey ? cmsSigGrayData : cmsSigRgbData)
                  ? "the colour profile is for another colour space than the picture's"
                  : "the colour profile does not describe a picture's colours (a device link, "
                    "an abstract or a named colour profile)";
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

// The tables for a profile of curves and a matrix, from littleCMS's
// transform of each channel alone to linear sRGB. Floating point output is
// not clipped, so out-of-gamut terms add up before the sum is clipped, as in
// the whole transform.
bool FillTables(LinearTables& tables, cmsContext context, cmsHPROFILE source) {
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
    const Transform toLinear(cmsCreateTransformTHR(context, source, TYPE_RGB_8, linear.Get(),
                                                   TYPE_RGB_DBL, kIntent, kFlags));
    if (toLinear.Get() == nullptr) {
        return false;
    }
    const auto singles = LinearTables::Singles();
    std::array<double, singles.size()> light{};
    cmsDoTransform(toLinear.Get(), singles.data(), light.data(),
                   static_cast<cmsUInt32Number>(LinearTables::kSinglesCount));
    return tables.Fill(light);
}

}  // namespace

std::vector<uint8_t> MakeRgbProfile(const RgbColourSpace& space) {
    const Context context;
    if (context.Get() == nullptr) {
        return {};
    }
    const cmsFloat64Number parameters[5] = {space.curve.g, space.curve.a, space.curve.b,
                                            space.curve.c, space.curve.d};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(context.Get(), 4, parameters);
    if (curve == nullptr) {
        return {};
    }
    const cmsCIExyY white = {space.white.x, space.white.y, 1.0};
    const cmsCIExyYTRIPLE primaries = {{space.red.x, space.red.y, 1.0},
                                       {space.green.x, space.green.y, 1.0},
                                       {space.blue.x, space.blue.y, 1.0}};
    cmsToneCurve* curves[3] = {curve, curve, curve};
    const Profile profile(cmsCreateRGBProfileTHR(context.Get(), &white, &primaries, curves));
    cmsFreeToneCurve(curve);
    cmsUInt32Number size = 0;
    if (profile.Get() == nullptr || !cmsSaveProfileToMem(profile.Get(), nullptr, &size) ||
        size == 0 || size > kMaxIccProfileBytes) {
        return {};
    }
    try {
        std::vector<uint8_t> bytes(size);
        if (!cmsSaveProfileToMem(profile.Get(), bytes.data(), &size)) {
            return {};
        }
        bytes.resize(size);
        return bytes;
    } catch (const std::bad_alloc&) {
        return {};
    }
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

void ColourTransform::Build(ImageBuffer& image, Outcome* warnings) {
    Release();
    const Form form = FormOf(image);
    if (form == Form::kNone || image.IccProfile().empty()) {
        return;
    }
    const auto ignore = [warnings](const char* why) {
        if (warnings != nullptr) {
            warnings->Warn(kWarningProfileIgnored, why);
        }
    };
    constexpr const char* kNoTransform =
        "no colour transform could be made from the colour profile";
    Context context;
    const char* why = nullptr;
    const Profile source(OpenSource(context.Get(), image.IccProfile(), IsGrey(form), why));
    if (source.Get() == nullptr) {
        ignore(why);
        return;
    }
    if (IsGrey(form)) {
        const Transform grey(MakeTransform(context.Get(), source.Get(), form));
        if (grey.Get() == nullptr) {
            ignore(kNoTransform);
            return;
        }
        // 256 levels say all there is to say about a grey transform.
        FillGreyTable(grey.Get(), m_greyTable);
        if (!GreyTableKeepsLevels(m_greyTable)) {
            m_kind = Kind::kGreyTable;
        }
        return;
    }
    // The RGB transform judges: it decides whether the profile means sRGB,
    // transforms a palette, and is what the tables must agree with.
    Transform rgb(MakeTransform(context.Get(), source.Get(), Form::kRgb));
    if (rgb.Get() == nullptr) {
        ignore(kNoTransform);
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
        if (m_tables != nullptr && FillTables(*m_tables, context.Get(), source.Get())) {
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
        ignore("there was no memory for the colour transform");
        return;
    }
    Transform own(form == Form::kArgb ? MakeTransform(context.Get(), source.Get(), form)
                                      : rgb.Release());
    if (own.Get() == nullptr) {
        ignore(kNoTransform);
        return;
    }
    m_kind = Kind::kLittleCms;
    m_transform = own.Release();
    m_context = context.Release();
}

void ColourTransform::TransformRows(const ImageBuffer& image, int32_t first, int32_t count) const {
    switch (m_kind) {
        case Kind::kNone:
            return;
        case Kind::kTables: {
            // Alpha, when there is one, comes first and stays.
            const std::size_t offset = m_bytesPerPixel - 3;
            for (int32_t y = first; y < first + count; ++y) {
                m_tables->ApplyRow(image.Row(y) + offset, image.Width(), m_bytesPerPixel);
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
    const char* why = nullptr;
    const Profile source(OpenSource(context.Get(), profile, grey, why));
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
