/*
 * Builds ICC profiles in memory with littleCMS for tests: RGB, grey, CMYK, Lab, output,
 * device-link and abstract ones. Each one is serialised by Save, which also closes the littleCMS
 * handle. IccSegments splits a profile into APP2 payloads for JPEG fixtures, and
 * LittleCmsTransform converts pixels in place from a profile to sRGB, or to a grey with the sRGB
 * curve, giving a reference result.
 */
#include "support/profiles.h"

#include <lcms2.h>

#include <algorithm>
#include <stdexcept>

namespace tolvane::test {
namespace {

// Parameters of littleCMS parametric curve type 4, in order gamma, a, b, c, d: (a X + b)^gamma
// from d upward, c X below it, which is the sRGB transfer curve.
constexpr cmsFloat64Number kSrgbCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};

// White and primaries as chromaticities, x and y.
constexpr cmsCIExyY kD65 = {0.3127, 0.3290, 1.0};
constexpr cmsCIExyYTRIPLE kSrgbPrimaries = {
    {0.6400, 0.3300, 1.0}, {0.3000, 0.6000, 1.0}, {0.1500, 0.0600, 1.0}};
constexpr cmsCIExyYTRIPLE kP3Primaries = {
    {0.6800, 0.3200, 1.0}, {0.2650, 0.6900, 1.0}, {0.1500, 0.0600, 1.0}};

// Takes ownership of the profile and always closes it, both on success and before throwing. The
// first call only asks for the size, and the second fills the buffer.
Profile Save(cmsHPROFILE profile) {
    if (profile == nullptr) {
        throw std::runtime_error("littleCMS made no profile");
    }
    cmsUInt32Number size = 0;
    Profile bytes;
    if (cmsSaveProfileToMem(profile, nullptr, &size) != 0) {
        bytes.resize(size);
        if (cmsSaveProfileToMem(profile, bytes.data(), &size) == 0) {
            bytes.clear();
        }
    }
    cmsCloseProfile(profile);
    if (bytes.empty()) {
        throw std::runtime_error("littleCMS saved no profile");
    }
    return bytes;
}

// One curve serves all three channels and is freed once the profile has been made, so callers hand
// over a newly built curve.
cmsHPROFILE Rgb(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&kD65, &primaries, curves);
    cmsFreeToneCurve(curve);
    return profile;
}

cmsToneCurve* SrgbCurve() {
    return cmsBuildParametricToneCurve(nullptr, 4, kSrgbCurve);
}

// Grey profiles use the D50 white point, while the RGB ones use D65.
cmsHPROFILE Grey(cmsToneCurve* curve) {
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    return profile;
}

}  // namespace

Profile DisplayP3Profile() {
    return Save(Rgb(kP3Primaries, SrgbCurve()));
}

Profile SwappedPrimariesProfile() {
    const cmsCIExyYTRIPLE swapped = {kSrgbPrimaries.Green, kSrgbPrimaries.Red, kSrgbPrimaries.Blue};
    // Red and green chromaticities are exchanged with a plain 2.2 gamma, so a reader that applies
    // the profile must turn reds green.
    return Save(Rgb(swapped, cmsBuildGamma(nullptr, 2.2)));
}

Profile SrgbProfile() {
    return Save(Rgb(kSrgbPrimaries, SrgbCurve()));
}

Profile GreyGamma18Profile() {
    return Save(Grey(cmsBuildGamma(nullptr, 1.8)));
}

Profile GreySrgbProfile() {
    return Save(Grey(SrgbCurve()));
}

Profile GreyDotGainProfile() {
    // Ink of coverage c spreads to c + 0.8 c (1 - c), 20 % more at the
    // middle; with x = 1 - c for the level, white at 1, the light that comes
    // back is x - 0.8 x (1 - x).
    constexpr int kPoints = 256;
    cmsFloat32Number light[kPoints];
    for (int i = 0; i < kPoints; ++i) {
        const double x = i / static_cast<double>(kPoints - 1);
        // At the middle level, x = 0.5, the light that returns is 0.5 - 0.8 × 0.25 = 0.3 rather
        // than 0.5.
        light[i] = static_cast<cmsFloat32Number>(x - 0.8 * x * (1 - x));
    }
    cmsHPROFILE profile = Grey(cmsBuildTabulatedToneCurveFloat(nullptr, kPoints, light));
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    return Save(profile);
}

// Four inks to Lab through a 2-point table: enough for littleCMS to take it
// as a CMYK input profile. Version 2, whose table type holds a bare table.
Profile CmykInputProfile() {
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 2.1);
    cmsSetDeviceClass(profile, cmsSigInputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
    cmsUInt16Number table[16 * 3];
    for (int i = 0; i < 16; ++i) {
        // Each of the 16 grid corners is one on/off combination of the four inks. Lightness drops
        // by 0x3FFF for each ink present, from 0xFFFF with none to 3 with all four, while a and b
        // keep one value at every corner.
        const int inks = __builtin_popcount(static_cast<unsigned>(i));
        table[3 * i] = static_cast<cmsUInt16Number>(0xFFFF - inks * 0x3FFF);
        table[3 * i + 1] = 0x8080;
        table[3 * i + 2] = 0x8080;
    }
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocCLut16bit(nullptr, 2, 4, 3, table));
    cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    // The pipeline is freed right after being written, because the tag holds its own copy.
    cmsPipelineFree(pipeline);
    return Save(profile);
}

Profile LabProfile() {
    return Save(cmsCreateLab4Profile(nullptr));
}

Profile RgbOutputProfile() {
    cmsHPROFILE profile = Rgb(kP3Primaries, SrgbCurve());
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    return Save(profile);
}

Profile RgbDeviceLink() {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.5);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateLinearizationDeviceLink(cmsSigRgbData, curves);
    cmsFreeToneCurve(curve);
    return Save(profile);
}

Profile AbstractRgbProfile() {
    return Save(cmsCreateBCHSWabstractProfile(17, 10, 1.2, 0, 0, 5000, 5000));
}

std::vector<std::vector<uint8_t>> IccSegments(const Profile& profile, int parts) {
    static const uint8_t kSignature[] = "ICC_PROFILE";  // with its zero
    std::vector<std::vector<uint8_t>> segments;
    // Rounded up, so the parts together cover the whole profile: 1000 bytes in 3 parts are 334,
    // 334 and 332. When there are more parts than bytes, the later segments carry only their
    // header.
    const std::size_t partSize = (profile.size() + static_cast<std::size_t>(parts) - 1) / parts;
    for (int i = 0; i < parts; ++i) {
        std::vector<uint8_t> segment(kSignature, kSignature + sizeof kSignature);
        // Each segment's sequence number counts from 1, followed by the total count.
        segment.push_back(static_cast<uint8_t>(i + 1));
        segment.push_back(static_cast<uint8_t>(parts));
        const std::size_t begin = std::min(profile.size(), i * partSize);
        const std::size_t end = std::min(profile.size(), begin + partSize);
        segment.insert(segment.end(), profile.begin() + static_cast<std::ptrdiff_t>(begin),
                       profile.begin() + static_cast<std::ptrdiff_t>(end));
        segments.push_back(segment);
    }
    return segments;
}

void LittleCmsTransform(const Profile& profile, PixelForm form, uint8_t* pixels,
                        std::size_t count) {
    cmsHPROFILE source =
        cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    // RGB and ARGB pixels go to sRGB, and grey pixels to a grey profile with the sRGB curve, so
    // the result can be compared with what the engine delivers.
    cmsHPROFILE target = form == PixelForm::kGrey ? Grey(SrgbCurve()) : cmsCreate_sRGBProfile();
    const cmsUInt32Number format = form == PixelForm::kGrey   ? TYPE_GRAY_8
                                   : form == PixelForm::kArgb ? TYPE_ARGB_8
                                                              : TYPE_RGB_8;
    cmsHTRANSFORM transform =
        source == nullptr || target == nullptr
            ? nullptr
            : cmsCreateTransform(source, format, target, format, INTENT_RELATIVE_COLORIMETRIC,
                                 cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_COPY_ALPHA);
    // Both profiles are closed once the transform has been created, whether or not it succeeded.
    // The transform keeps what it needs.
    if (source != nullptr) cmsCloseProfile(source);
    if (target != nullptr) cmsCloseProfile(target);
    if (transform == nullptr) {
        throw std::runtime_error("littleCMS made no transform");
    }
    // The source and destination are the same buffer, so the pixels are converted in place. count
    // is the number of pixels, not bytes.
    cmsDoTransform(transform, pixels, pixels, static_cast<cmsUInt32Number>(count));
    cmsDeleteTransform(transform);
}

}  // namespace tolvane::test
