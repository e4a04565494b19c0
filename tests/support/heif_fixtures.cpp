/*
 * Builds HEIF fixtures with libheif and decodes them back as the reference picture.
 * HeifSourceSamples makes the sample values, SourceImage packs them into a libheif image at the
 * fixture's depth, and HeifBytes encodes that image with the chosen codec, colour boxes,
 * orientation and Exif, collecting the file in memory through AppendBytes. WriteHeif stores those
 * bytes, and DecodeHeif reads a file back and reduces deep samples to 8 bits. Every libheif object
 * is held by a unique_ptr with its own release functor, so when a Check throws partway through,
 * whatever was already made is still freed.
 */
#include "support/heif_fixtures.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "support/write_bytes.h"

namespace tolvane::test {
namespace {

// Turns any libheif failure into an exception naming the step, so a test that builds a fixture
// stops at the first error instead of writing a broken file.
void Check(const heif_error& error, const char* what) {
    if (error.code != heif_error_Ok) {
        throw std::runtime_error(std::string("libheif: ") + what + ": " + error.message);
    }
}

struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct ImageRelease {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct HandleRelease {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct EncoderRelease {
    void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
struct OptionsFree {
    void operator()(heif_encoding_options* options) const { heif_encoding_options_free(options); }
};
struct NclxFree {
    void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};

using Context = std::unique_ptr<heif_context, ContextFree>;
using Image = std::unique_ptr<heif_image, ImageRelease>;
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;

// libheif's writer callback: userdata is the Bytes passed to heif_context_write, and each chunk
// handed over is appended in order, so the vector ends up holding the whole file.
heif_error AppendBytes(heif_context*, const void* data, size_t size, void* userdata) {
    auto* bytes = static_cast<Bytes*>(userdata);
    const auto* from = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), from, from + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

Image SourceImage(const HeifFixture& f) {
    const bool deep = f.bits > 8;
    // Deep samples take the 16-bit little-endian interleaved layouts, which is why the loop below
    // writes each value as a low byte then a high byte.
    const heif_chroma chroma =
        deep ? (f.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : (f.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* made = nullptr;
    Check(heif_image_create(f.width, f.height, heif_colorspace_RGB, chroma, &made), "image");
    Image image(made);
    Check(heif_image_add_plane(image.get(), heif_channel_interleaved, f.width, f.height, f.bits),
          "plane");
    int stride = 0;
    // Rows are addressed through the stride libheif reports, which may be wider than the row's
    // samples, never through width times channels.
    uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    // Samples come row-major with perRow values per row, matching the chroma chosen above: 3 per
    // pixel, or 4 with alpha.
    const std::vector<uint16_t> samples = HeifSourceSamples(f);
    const size_t perRow = static_cast<size_t>(f.width) * (f.alpha ? 4 : 3);
    for (int y = 0; y < f.height; ++y) {
        uint8_t* row = plane + static_cast<size_t>(y) * stride;
        for (size_t i = 0; i < perRow; ++i) {
            const uint16_t value = samples[static_cast<size_t>(y) * perRow + i];
            if (deep) {
                row[2 * i] = static_cast<uint8_t>(value);
                row[2 * i + 1] = static_cast<uint8_t>(value >> 8);
            } else {
                row[i] = static_cast<uint8_t>(value);
            }
        }
    }
    if (!f.iccProfile.empty()) {
        Check(heif_image_set_raw_color_profile(image.get(), "prof", f.iccProfile.data(),
                                               f.iccProfile.size()),
              "ICC profile");
    }
    return image;
}

}  // namespace

std::vector<uint16_t> HeifSourceSamples(const HeifFixture& f) {
    const Picture pattern = MakePattern(f.width, f.height, 3);
    // For 10 bits the shift is 2 and the ripple mask is 3: a pattern value of 200 at x = 2, y = 0
    // becomes 200 << 2 | (6 & 3) = 802. At 8 bits the shift is 0, the mask 0 and the ripple always
    // 0.
    const int shift = f.bits - 8;
    const int channels = f.alpha ? 4 : 3;
    std::vector<uint16_t> samples;
    samples.reserve(static_cast<size_t>(f.width) * f.height * channels);
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            const uint8_t* px = pattern.At(x, y);
            const uint16_t ripple = static_cast<uint16_t>((x * 3 + y) & ((1 << shift) - 1));
            for (int c = 0; c < 3; ++c) {
                samples.push_back(static_cast<uint16_t>((px[c] << shift) | ripple));
            }
            if (f.alpha) {
                // The alpha ramp rises from 0 at the left edge to 255 at the right, offset by the
                // row and wrapped: at width 64, x = 63, y = 5 gives (255 + 5) % 256 = 4. The max
                // keeps a one-pixel-wide picture from dividing by zero.
                const int level = (x * 255 / std::max(1, f.width - 1) + y) % 256;
                samples.push_back(static_cast<uint16_t>((level << shift) | ripple));
            }
        }
    }
    return samples;
}

Bytes HeifBytes(const HeifFixture& f) {
    Image image = SourceImage(f);
    Context context(heif_context_alloc());
    heif_encoder* made = nullptr;
    Check(heif_context_get_encoder_for_format(
              context.get(),
              f.codec == HeifCodec::kHevc ? heif_compression_HEVC : heif_compression_AV1, &made),
          "encoder");
    const std::unique_ptr<heif_encoder, EncoderRelease> encoder(made);
    Check(heif_encoder_set_lossy_quality(encoder.get(), f.quality), "quality");
    const std::unique_ptr<heif_encoding_options, OptionsFree> options(
        heif_encoding_options_alloc());
    // cropWithGrid sets the option that codes an odd size as a grid of one tile; otherwise the
    // crop is written as the header describes, with a clap box.
    options->macOS_compatibility_workaround = f.cropWithGrid ? 1 : 0;
    // The fixture's orientation is cast directly, since its 1 to 8 uses the same numbering as
    // heif_orientation.
    options->image_orientation = static_cast<heif_orientation>(f.orientation);
    std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx;
    if (f.nclxPrimaries != 0) {
        nclx.reset(heif_nclx_color_profile_alloc());
        Check(heif_nclx_color_profile_set_color_primaries(nclx.get(),
                                                          static_cast<uint16_t>(f.nclxPrimaries)),
              "nclx primaries");
        Check(heif_nclx_color_profile_set_transfer_characteristics(
                  nclx.get(), static_cast<uint16_t>(f.nclxTransfer)),
              "nclx transfer");
        // The matrix coefficients are fixed at 6 and the range is full; only the primaries and the
        // transfer come from the fixture.
        Check(heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), 6), "nclx matrix");
        nclx->full_range_flag = 1;
        Check(heif_image_set_nclx_color_profile(image.get(), nclx.get()), "nclx");
        // The options point at the nclx object, which is why it lives in a unique_ptr until the
        // function returns. Turning off the no-nclx workaround lets the box be written.
        options->output_nclx_profile = nclx.get();
        options->macOS_compatibility_workaround_no_nclx_profile = 0;
    }
    heif_image_handle* handle = nullptr;
    Check(heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(),
                                    &handle),
          "encode");
    const Handle owned(handle);
    // Exif is added after encoding because it is attached to the handle the encode returns.
    if (f.exifOrientation != 0) {
        const std::vector<uint8_t> exif = ExifOrientationBlock(f.exifOrientation);
        Check(heif_context_add_exif_metadata(context.get(), owned.get(), exif.data(),
                                             static_cast<int>(exif.size())),
              "Exif");
    }
    Bytes bytes;
    // Version 1 writer: libheif calls AppendBytes with the address of bytes as userdata.
    heif_writer writer = {1, AppendBytes};
    Check(heif_context_write(context.get(), &writer, &bytes), "write");
    return bytes;
}

void WriteHeif(const std::string& path, const HeifFixture& fixture) {
    WriteFixtureBytes(path, HeifBytes(fixture));
}

Picture DecodeHeif(const std::string& path) {
    Context context(heif_context_alloc());
    Check(heif_context_read_from_file(context.get(), path.c_str(), nullptr), "read");
    heif_image_handle* handle = nullptr;
    Check(heif_context_get_primary_image_handle(context.get(), &handle), "primary picture");
    const Handle owned(handle);
    const bool alpha = heif_image_handle_has_alpha_channel(owned.get()) != 0;
    // The output layout follows the file's luma depth and alpha, so a 10- or 12-bit file is
    // decoded at full depth and reduced here, not by libheif.
    const bool deep = heif_image_handle_get_luma_bits_per_pixel(owned.get()) > 8;
    const heif_chroma chroma =
        deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* made = nullptr;
    Check(heif_decode_image(owned.get(), &made, heif_colorspace_RGB, chroma, nullptr), "decode");
    const Image image(made);
    Picture picture;
    // Width and height come from the decoded image, not from the fixture, because the applied
    // rotation can swap them.
    picture.width = heif_image_get_width(image.get(), heif_channel_interleaved);
    picture.height = heif_image_get_height(image.get(), heif_channel_interleaved);
    picture.components = alpha ? 4 : 3;
    const int bits = heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved);
    // top is the largest value at the decoded depth; for 10 bits a value of 512 maps to lround(512
    // × 255 / 1023) = 128, and 1023 maps to 255.
    const int top = (1 << bits) - 1;
    int stride = 0;
    const uint8_t* plane =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const size_t perRow = static_cast<size_t>(picture.width) * picture.components;
    for (int y = 0; y < picture.height; ++y) {
        const uint8_t* row = plane + static_cast<size_t>(y) * stride;
        for (size_t i = 0; i < perRow; ++i) {
            if (deep) {
                const int value = row[2 * i] | (row[2 * i + 1] << 8);
                // To the nearest level, written differently from the reader.
                picture.samples.push_back(static_cast<uint8_t>(std::lround(value * 255.0 / top)));
            } else {
                picture.samples.push_back(row[i]);
            }
        }
    }
    return picture;
}

}  // namespace tolvane::test
