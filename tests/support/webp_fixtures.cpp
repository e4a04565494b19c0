/*
 * Builds WebP test files from a generated pattern and reads WebP files back with libwebp's
 * decoders for comparison. WebpSourcePicture makes the RGBA samples and Encode turns them into a
 * bare bitstream. WebpBytes returns that bitstream as it is, or runs it through a muxer to add an
 * ICCP chunk, or hands animated fixtures to Animation, which encodes each frame and pushes it into
 * a muxer before Assemble serialises the result. Any libwebp or muxer failure is thrown as
 * std::runtime_error.
 */
#include "support/webp_fixtures.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <memory>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/write_bytes.h"

namespace tolvane::test {
namespace {

// Lets unique_ptr release the buffers that libwebp's encoders and decoders allocate.
struct WebpFree {
    void operator()(uint8_t* bytes) const { WebPFree(bytes); }
};
using Encoded = std::unique_ptr<uint8_t, WebpFree>;

struct MuxDelete {
    void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};
using Mux = std::unique_ptr<WebPMux, MuxDelete>;

// Turns any muxer status other than WEBP_MUX_OK into an exception that names the step that failed.
void Check(WebPMuxError error, const char* what) {
    if (error != WEBP_MUX_OK) {
        throw std::runtime_error(std::string("libwebpmux: ") + what);
    }
}

// A bare WebP file of the picture (RGBA samples), as libwebp's simple
// encoders write it.
Bytes Encode(const Picture& rgba, bool lossless, bool alpha, int quality) {
    Picture source = rgba;
    // The RGB encoders need three samples per pixel, so every fourth sample is dropped: a
    // two-pixel row of 8 samples becomes 6.
    if (!alpha) {
        source.components = 3;
        source.samples.clear();
        for (size_t i = 0; i < rgba.samples.size(); i += 4) {
            source.samples.insert(source.samples.end(),
                                  {rgba.samples[i], rgba.samples[i + 1], rgba.samples[i + 2]});
        }
    }
    // Row stride in bytes, for example 64 × 3 = 192 for a 64-pixel RGB row.
    const int stride = source.width * source.components;
    uint8_t* out = nullptr;
    size_t size = 0;
    if (lossless) {
        size = alpha ? WebPEncodeLosslessRGBA(source.samples.data(), source.width, source.height,
                                              stride, &out)
                     : WebPEncodeLosslessRGB(source.samples.data(), source.width, source.height,
                                             stride, &out);
    } else {
        size = alpha ? WebPEncodeRGBA(source.samples.data(), source.width, source.height, stride,
                                      static_cast<float>(quality), &out)
                     : WebPEncodeRGB(source.samples.data(), source.width, source.height, stride,
                                     static_cast<float>(quality), &out);
    }
    // Ownership is taken before the size check, so the encoder's buffer is freed on the throwing
    // path too, and otherwise after Bytes has copied it.
    const Encoded owned(out);
    if (size == 0) {
        throw std::runtime_error("libwebp could not encode the fixture");
    }
    return Bytes(out, out + size);
}

// Copies the assembled file out of the muxer's buffer and then clears that buffer.
Bytes Assemble(WebPMux* mux) {
    WebPData assembled;
    WebPDataInit(&assembled);
    Check(WebPMuxAssemble(mux, &assembled), "assemble");
    Bytes bytes(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    return bytes;
}

Bytes Animation(const WebpFixture& f) {
    Mux mux(WebPMuxNew());
    Check(WebPMuxSetCanvasSize(mux.get(), f.width, f.height), "canvas");
    // Background colour 0 and loop count 0, which in WebP means the animation loops forever.
    WebPMuxAnimParams params = {0x00000000u, 0};
    Check(WebPMuxSetAnimationParams(mux.get(), &params), "animation");
    std::vector<Bytes> frames;
    for (int i = 0; i < f.frames; ++i) {
        // Only the first frame is offset, and it covers the canvas from its offset to the edges: a
        // 64×48 canvas with firstLeft 4 and firstTop 2 gives a 60×46 frame.
        const int left = i == 0 ? f.firstLeft : 0;
        const int top = i == 0 ? f.firstTop : 0;
        const Picture whole = WebpSourcePicture(f.width, f.height, i, f.grainy);
        Picture part;
        part.width = f.width - left;
        part.height = f.height - top;
        part.components = 4;
        for (int y = top; y < f.height; ++y) {
            const uint8_t* from = whole.At(left, y);
            part.samples.insert(part.samples.end(), from, from + part.width * 4);
        }
        // Odd frames are lossless and even frames lossy, all with alpha, so one animation mixes
        // both bitstream kinds.
        frames.push_back(Encode(part, i % 2 == 1, true, f.quality));
        WebPMuxFrameInfo frame{};
        frame.bitstream = {frames.back().data(), frames.back().size()};
        frame.x_offset = left;
        frame.y_offset = top;
        frame.duration = 100;
        frame.id = WEBP_CHUNK_ANMF;
        frame.dispose_method = WEBP_MUX_DISPOSE_NONE;
        frame.blend_method = WEBP_MUX_NO_BLEND;
        // The copy flag 1 makes the muxer keep its own copy of the frame's bitstream.
        Check(WebPMuxPushFrame(mux.get(), &frame, 1), "frame");
    }
    if (!f.iccProfile.empty()) {
        const WebPData profile = {f.iccProfile.data(), f.iccProfile.size()};
        Check(WebPMuxSetChunk(mux.get(), "ICCP", &profile, 1), "ICCP");
    }
    return Assemble(mux.get());
}

}  // namespace

Picture WebpSourcePicture(int width, int height, int frame, bool grainy) {
    const Picture pattern = MakePattern(width, height, 3);
    Picture rgba;
    rgba.width = width;
    rgba.height = height;
    rgba.components = 4;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* px = pattern.At(x, y);
            // A seed derived from x and y; shade then advances it as a linear congruential
            // generator once per channel, and its top 6 bits minus 32 give an offset from −32 to
            // 31.
            uint32_t grain = static_cast<uint32_t>(x * 7919 + y * 104729) * 2654435761u;
            const auto shade = [&](uint8_t v) {
                // Odd frames invert the colour channels, so consecutive frames differ everywhere.
                int level = frame % 2 == 0 ? v : 255 - v;
                if (grainy) {
                    grain = grain * 1103515245u + 12345u;
                    level += static_cast<int>(grain >> 26) - 32;
                }
                return static_cast<uint8_t>(std::clamp(level, 0, 255));
            };
            // Alpha falls from 255 at the left column to 55 at the right. std::max(1, …) keeps a
            // one-pixel-wide picture from dividing by zero.
            rgba.samples.insert(rgba.samples.end(),
                                {shade(px[0]), shade(px[1]), shade(px[2]),
                                 static_cast<uint8_t>(255 - (x * 200 / std::max(1, width - 1)))});
        }
    }
    return rgba;
}

Bytes WebpBytes(const WebpFixture& f) {
    if (f.kind == WebpKind::kAnimated) {
        return Animation(f);
    }
    Bytes bytes = Encode(WebpSourcePicture(f.width, f.height, 0, f.grainy),
                         f.kind == WebpKind::kLossless, f.alpha, f.quality);
    if (f.iccProfile.empty()) {
        return bytes;
    }
    // An ICC profile needs the extended container, so the bare file is parsed into a muxer, the
    // chunk is added, and the file is assembled again.
    const WebPData image = {bytes.data(), bytes.size()};
    Mux mux(WebPMuxCreate(&image, 1));
    if (mux == nullptr) {
        throw std::runtime_error("libwebpmux cannot read the fixture");
    }
    const WebPData profile = {f.iccProfile.data(), f.iccProfile.size()};
    Check(WebPMuxSetChunk(mux.get(), "ICCP", &profile, 1), "ICCP");
    return Assemble(mux.get());
}

void WriteWebp(const std::string& path, const WebpFixture& fixture) {
    WriteFixtureBytes(path, WebpBytes(fixture));
}

Picture DecodeWebp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WebPBitstreamFeatures features;
    // The features give the size and whether the file has animation or alpha; a file libwebp
    // cannot parse throws here.
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
        throw std::runtime_error("libwebp cannot read " + path);
    }
    Picture picture;
    picture.width = features.width;
    picture.height = features.height;
    // Only the first frame is decoded. The animation decoder composes it onto the whole canvas in
    // RGBA, and the canvas buffer belongs to the decoder, so it is copied before the decoder is
    // deleted.
    if (features.has_animation) {
        const WebPData data = {bytes.data(), bytes.size()};
        WebPAnimDecoderOptions options;
        WebPAnimDecoderOptionsInit(&options);
        options.color_mode = MODE_RGBA;
        WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
        uint8_t* canvas = nullptr;
        int timestamp = 0;
        WebPAnimInfo info{};
        if (decoder == nullptr || !WebPAnimDecoderGetInfo(decoder, &info) ||
            !WebPAnimDecoderGetNext(decoder, &canvas, &timestamp)) {
            WebPAnimDecoderDelete(decoder);
            throw std::runtime_error("libwebp cannot decode the animation " + path);
        }
        picture.width = static_cast<int>(info.canvas_width);
        picture.height = static_cast<int>(info.canvas_height);
        picture.components = 4;
        picture.samples.assign(canvas,
                               canvas + static_cast<size_t>(picture.width) * picture.height * 4);
        WebPAnimDecoderDelete(decoder);
        return picture;
    }
    // Still pictures keep three or four components as the file has them, so the sample count is
    // width × height × components.
    picture.components = features.has_alpha ? 4 : 3;
    int width = 0;
    int height = 0;
    uint8_t* decoded = features.has_alpha
                           ? WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height)
                           : WebPDecodeRGB(bytes.data(), bytes.size(), &width, &height);
    const Encoded owned(decoded);
    if (decoded == nullptr) {
        throw std::runtime_error("libwebp cannot decode " + path);
    }
    picture.samples.assign(decoded,
                           decoded + static_cast<size_t>(width) * height * picture.components);
    return picture;
}

}  // namespace tolvane::test
