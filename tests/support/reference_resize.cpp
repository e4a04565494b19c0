/*
 * Reference pictures for the scaling tests: a separable three-lobe Lanczos resize in double
 * precision, a wave-sum texture, a picture stored as an EXIF orientation would store it, and a
 * grey conversion. LanczosResize asks Weigh for one list of normalised taps per output column and
 * per output row. It applies the column taps to every source row into a buffer of doubles, then
 * applies the row taps to that buffer. Level rounds and clamps each sample once, at the end;
 * MakeTexture rounds through Level too, while ToGrey uses integer arithmetic of its own.
 */
#include "support/reference_resize.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace tolvane::test {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLobes = 3.0;

// Normalised sinc, sin(pi x) / (pi x); x of zero is its limit 1, not 0 / 0.
double Sinc(double x) {
    if (x == 0.0) {
        return 1.0;
    }
    x *= kPi;
    return std::sin(x) / x;
}

// Zero outside the open interval (-3, 3), so each side of the centre has at most three lobes.
double Lanczos(double x) {
    return x > -kLobes && x < kLobes ? Sinc(x) * Sinc(x / kLobes) : 0.0;
}

// The weights of each output position along one axis.
struct Taps {
    // Source index that weights[0] applies to; the weights cover consecutive samples from there.
    int first;
    std::vector<double> weights;
};

// With scale = from / to, a reduction (scale above 1) widens the kernel by scale, and an
// enlargement keeps it at width 1. Centres are in source coordinates where sample j spans [j, j +
// 1). Example, 10 to 5: scale 2, support 6; for i = 0 the centre is 1, first = max(0, int(-4.5)) =
// 0 and last = min(10, int(7.5)) = 7. That gives taps 0..6 with arguments (j - 0.5) / 2, from
// -0.25 to 2.75.
std::vector<Taps> Weigh(int from, int to) {
    const double scale = static_cast<double>(from) / to;
    const double stretch = std::max(scale, 1.0);
    const double support = kLobes * stretch;
    std::vector<Taps> taps(static_cast<size_t>(to));
    for (int i = 0; i < to; ++i) {
        const double centre = (i + 0.5) * scale;
        const int first = std::max(0, static_cast<int>(centre - support + 0.5));
        const int last = std::min(from, static_cast<int>(centre + support + 0.5));
        Taps& t = taps[static_cast<size_t>(i)];
        t.first = first;
        double total = 0;
        for (int j = first; j < last; ++j) {
            // Distance from sample j's centre, j + 0.5, to the output centre, measured in widened
            // kernel units.
            const double w = Lanczos((j - centre + 0.5) / stretch);
            t.weights.push_back(w);
            total += w;
        }
        for (double& w : t.weights) {
            // Normalising to a sum of 1 keeps flat areas at their level; a zero total leaves every
            // weight 0.
            w = total != 0 ? w / total : 0;
        }
    }
    return taps;
}

// Negative lobes can overshoot, so sums below 0 or above 255 are clamped after rounding half away
// from zero.
uint8_t Level(double value) {
    return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

Picture LanczosResize(const Picture& source, int width, int height) {
    const int c = source.components;
    const std::vector<Taps> across = Weigh(source.width, width);
    const std::vector<Taps> down = Weigh(source.height, height);
    // Across first, kept in double precision, then down.
    std::vector<double> middle(static_cast<size_t>(width) * source.height * c);
    for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Taps& t = across[static_cast<size_t>(x)];
            for (int k = 0; k < c; ++k) {
                double sum = 0;
                for (size_t j = 0; j < t.weights.size(); ++j) {
                    sum += t.weights[j] * source.At(t.first + static_cast<int>(j), y)[k];
                }
                middle[(static_cast<size_t>(y) * width + x) * c + k] = sum;
            }
        }
    }
    Picture out;
    out.width = width;
    out.height = height;
    out.components = c;
    out.samples.resize(static_cast<size_t>(width) * height * c);
    for (int y = 0; y < height; ++y) {
        const Taps& t = down[static_cast<size_t>(y)];
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < c; ++k) {
                double sum = 0;
                for (size_t j = 0; j < t.weights.size(); ++j) {
                    const size_t row = static_cast<size_t>(t.first) + j;
                    sum += t.weights[j] * middle[(row * width + x) * c + k];
                }
                out.samples[(static_cast<size_t>(y) * width + x) * c + k] = Level(sum);
            }
        }
    }
    return out;
}

// Each sample is a gradient (128, plus up to 40 across, minus up to 30 down, plus 10 per
// component) plus six sines. The amplitudes add up to 93, so Level clamps the peaks.
Picture MakeTexture(int width, int height, int components) {
    // Waves per pixel and phases chosen to share no simple ratio.
    struct Wave {
        double fx, fy, phase, amplitude;
    };
    static constexpr Wave kWaves[] = {
        {0.0021, 0.0013, 0.3, 38}, {0.0173, -0.0091, 1.7, 22}, {0.0457, 0.0311, 2.9, 14},
        {-0.0613, 0.0789, 0.8, 9}, {0.1190, 0.0530, 4.1, 6},   {0.0970, -0.1470, 5.3, 4},
    };
    Picture p;
    p.width = width;
    p.height = height;
    p.components = components;
    p.samples.resize(static_cast<size_t>(width) * height * components);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < components; ++k) {
                // Each component gets its own shading and its own phases.
                double v = 128 + 40.0 * (x + 1.0) / width - 30.0 * (y + 1.0) / height + 10 * k;
                for (const Wave& w : kWaves) {
                    v += w.amplitude * std::sin(2 * kPi * (w.fx * x + w.fy * y) + w.phase + k);
                }
                p.samples[(static_cast<size_t>(y) * width + x) * components + k] = Level(v);
            }
        }
    }
    return p;
}

// Orientations 5 to 8 swap width and height; any other value copies the picture unchanged.
// Example, orientation 6 with a 4 x 3 upright picture: the stored picture is 3 x 4, and upright
// (0, 0) goes to stored (0, 3).
Picture StoreTurned(const Picture& upright, int orientation) {
    const bool quarter = orientation >= 5 && orientation <= 8;
    Picture stored;
    stored.width = quarter ? upright.height : upright.width;
    stored.height = quarter ? upright.width : upright.height;
    stored.components = upright.components;
    stored.samples.resize(upright.samples.size());
    const int w = upright.width;
    const int h = upright.height;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Where the upright pixel (x, y) is stored.
            int sx = x;
            int sy = y;
            switch (orientation) {
                case 2:
                    sx = w - 1 - x;
                    break;
                case 3:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case 4:
                    sy = h - 1 - y;
                    break;
                case 5:
                    sx = y;
                    sy = x;
                    break;
                case 6:
                    sx = y;
                    sy = w - 1 - x;
                    break;
                case 7:
                    sx = h - 1 - y;
                    sy = w - 1 - x;
                    break;
                case 8:
                    sx = h - 1 - y;
                    sy = x;
                    break;
                default:
                    break;
            }
            std::copy_n(upright.At(x, y), upright.components,
                        stored.samples.data() +
                            (static_cast<size_t>(sy) * stored.width + sx) * stored.components);
        }
    }
    return stored;
}

// The weights 306, 601 and 117 add up to 1024, so the shift by 10 divides by it and truncates:
// white (255, 255, 255) stays 255. One-component pictures are copied.
Picture ToGrey(const Picture& picture) {
    Picture grey;
    grey.width = picture.width;
    grey.height = picture.height;
    grey.components = 1;
    grey.samples.resize(static_cast<size_t>(picture.width) * picture.height);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const uint8_t* p = picture.At(x, y);
            grey.samples[static_cast<size_t>(y) * picture.width + x] =
                picture.components == 1
                    ? p[0]
                    : static_cast<uint8_t>((306u * p[0] + 601u * p[1] + 117u * p[2]) >> 10);
        }
    }
    return grey;
}

}  // namespace tolvane::test
