#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane::test {

// ICC profiles made with littleCMS at known primaries and tone curves, as
// the bytes a file would embed.
using Profile = std::vector<uint8_t>;

// D65 white, the sRGB tone curve: a phone's Display P3.
Profile DisplayP3Profile();
// sRGB's primaries with red and green swapped, gamma 2.2: a picture read
// through it without a transform shows its reds green.
Profile SwappedPrimariesProfile();
// sRGB made from its primaries and curve, as an editor writes it.
Profile SrgbProfile();
// Grey with a gamma of 1.8, and grey with the sRGB curve.
Profile GreyGamma18Profile();
Profile GreySrgbProfile();
// A printer's grey profile whose curve adds 20 % dot gain at the middle, as
// print work tags grey pictures: midtones darker than the numbers say.
Profile GreyDotGainProfile();

// A printer's RGB profile: Display P3 in the class of output devices.
Profile RgbOutputProfile();

// Profiles no picture here can be read through.
Profile CmykInputProfile();    // an input profile, but of CMYK
Profile LabProfile();          // littleCMS's Lab identity, an abstract profile
Profile RgbDeviceLink();       // a device link from RGB to RGB
Profile AbstractRgbProfile();  // brightness and contrast, abstract

// The APP2 payloads that carry `profile` in `parts` segments of about equal
// size: "ICC_PROFILE\0", sequence number from 1, count, part.
std::vector<std::vector<uint8_t>> IccSegments(const Profile& profile, int parts);

// littleCMS's own transform to sRGB (grey: to grey with the sRGB curve),
// relative colorimetric with black point compensation, in place over
// `count` pixels of the form.
enum class PixelForm { kRgb, kArgb, kGrey };
void LittleCmsTransform(const Profile& profile, PixelForm form, uint8_t* pixels, std::size_t count);

}  // namespace tolvane::test
