#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tolvane {

class ImageBuffer;
class LinearTables;
class Outcome;

// Largest embedded profile the readers hand over. Input profiles (curves and
// a matrix, or a camera's or scanner's tables) take from a few hundred bytes
// to a few hundred kilobytes; a file that claims more is not worth the
// memory, and converts as if it had none.
constexpr std::size_t kMaxIccProfileBytes = std::size_t{4} << 20;

// Colours described by primaries, a white point and a tone curve (a HEIF's
// nclx description) rather than by a profile.
struct Chromaticity {
    double x = 0.0;
    double y = 0.0;
};
// littleCMS's parametric curve of type 4: Y = (a X + b)^g for X >= d, c X
// below; a pure power law has a = 1 and b = c = d = 0.
struct ToneCurve {
    double g = 1.0;
    double a = 1.0;
    double b = 0.0;
    double c = 0.0;
    double d = 0.0;
};
struct RgbColourSpace {
    Chromaticity red;
    Chromaticity green;
    Chromaticity blue;
    Chromaticity white;
    ToneCurve curve;
};

// The sRGB tone curve, IEC 61966-2-1.
inline constexpr ToneCurve kSrgbToneCurve = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};

// The ICC profile littleCMS makes of such colours, as the bytes a file would
// embed, so that they take the path of embedded profiles; empty when
// littleCMS cannot make one (primaries that span no colour space).
std::vector<uint8_t> MakeRgbProfile(const RgbColourSpace& space);

// What the colours of a picture that embeds a profile go through on their way
// to the output, which carries no profile and so is read as sRGB: littleCMS's
// transform from the embedded profile to sRGB (to a grey with the sRGB tone
// curve for grey pictures), relative colorimetric with black point
// compensation. Built once per conversion, in a littleCMS context of its
// own, so conversions on other threads share nothing. For profiles of curves
// and a matrix the transform is applied through tables worked out from it,
// which agree with littleCMS's own results within one level; other profiles
// go through littleCMS itself.
//
// No transform is built, and the picture keeps its pixels exactly, when it
// has no profile, when the profile is damaged or does not fit the picture
// (another colour space, a device link, abstract or named colour profile,
// one littleCMS cannot build a transform from), when littleCMS
// cannot allocate, and when the profile already means sRGB. A profile never
// makes a conversion fail.
class ColourTransform {
  public:
    ColourTransform();
    ~ColourTransform();
    ColourTransform(const ColourTransform&) = delete;
    ColourTransform& operator=(const ColourTransform&) = delete;

    // Builds the transform from the image's profile and form. A palette
    // picture has its palette entries transformed here and its rows left as
    // they are. Call once, before any row is read by anyone else. A profile
    // that cannot be used is a warning in `warnings`, when given.
    void Build(ImageBuffer& image, Outcome* warnings = nullptr);
    // Whether rows have to go through TransformRows.
    bool TransformsRows() const { return m_kind != Kind::kNone; }
    // Rows [first, first + count) of `image`, in place. Safe on several
    // threads at once for rows that do not overlap.
    void TransformRows(const ImageBuffer& image, int32_t first, int32_t count) const;

    // Whether `profile` would change the colours of a picture of that kind,
    // i.e. whether Build would make a transform. For a reader that must
    // know before it decodes: a PNG's gamma chunk gives way to a profile
    // that is used.
    static bool ChangesColours(std::span<const uint8_t> profile, bool grey);

  private:
    enum class Kind { kNone, kTables, kLittleCms, kGreyTable };

    void Release();

    Kind m_kind = Kind::kNone;
    // Pixels of 3 bytes, or 4 with alpha first.
    std::size_t m_bytesPerPixel = 3;
    // Colour pictures: littleCMS's transform worked out into tables, or
    // where they would not agree with it, the transform itself, with its
    // context (cmsContext and cmsHTRANSFORM, kept opaque so that littleCMS
    // stays out of every other file).
    std::unique_ptr<LinearTables> m_tables;
    void* m_context = nullptr;
    void* m_transform = nullptr;
    // Grey pictures: the transform's result for each of the 256 levels.
    std::array<uint8_t, 256> m_greyTable{};
};

}  // namespace tolvane
