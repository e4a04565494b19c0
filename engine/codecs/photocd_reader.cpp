#include "engine/codecs/photocd_reader.h"

#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/file_helpers.h"
#include "engine/platform/file_system.h"

namespace tolvane {

namespace {

// Every image pack carries this signature in its information block at 2048;
// without the test any large file would "decode" as a picture of noise.
constexpr long kSignatureOffset = 0x800;
constexpr char kSignature[] = "PCD_IPI";
constexpr std::size_t kSignatureLength = sizeof kSignature - 1;

constexpr const char* kEndsEarly = "the pack ends inside the image data";

// The uncompressed images sit at fixed offsets. Each is a run of row pairs:
// the luma of the upper row, the luma of the lower row, then width / 2 bytes
// of C1 and width / 2 of C2, chroma sample k serving pixels 2k and 2k + 1 of
// both rows.
struct Resolution {
    int32_t width;
    int32_t height;
    long dataOffset;
    int32_t code;
};
constexpr std::array<Resolution, 3> kResolutions{{
    {192, 128, 0x2000, 11},   // Base/16
    {384, 256, 0xB800, 12},   // Base/4
    {768, 512, 0x30000, 13},  // Base
}};

// Where a resolution's image data ends: 1.5 bytes per pixel from its offset.
// A pack needs to be no longer (the larger images after it are not read),
// and one cut before it is damaged.
constexpr long ImageDataEnd(const Resolution& resolution) {
    return resolution.dataOffset + resolution.width * resolution.height / 2 * 3;
}
static_assert(ImageDataEnd(kResolutions[0]) == 45056);
static_assert(ImageDataEnd(kResolutions[1]) == 194560);
static_assert(ImageDataEnd(kResolutions[2]) == 786432);

// Chroma is stored with these offsets from zero.
constexpr int32_t kC1Offset = 156;
constexpr int32_t kC2Offset = 137;

uint8_t ToSample(double value) {
    const double rounded = std::floor(value + 0.5);
    if (rounded < 0.0) {
        return 0;
    }
    if (rounded > 255.0) {
        return 255;
    }
    return static_cast<uint8_t>(rounded);
}

// One image row from its luma row and the pair's chroma block. The order of
// the operations is kept as written so results match to the last bit.
void ConvertRow(const uint8_t* luma, const uint8_t* chroma, int32_t width, uint8_t* out) {
    const int32_t half = width / 2;
    for (int32_t x = 0; x < width; ++x) {
        const double y = luma[x];
        const double c1 = chroma[x / 2] - kC1Offset;
        const double c2 = chroma[half + x / 2] - kC2Offset;
        const double red = (1.3230336 * c2 + 0.0000256 * c1) + 1.407488 * y;
        const double green = 1.407488 * y - (0.67392 * c2 + 0.3954176 * c1);
        const double blue = (0.0000256 * c2 + 2.0360448 * c1) + 1.407488 * y;
        out[3 * x] = ToSample(red);
        out[3 * x + 1] = ToSample(green);
        out[3 * x + 2] = ToSample(blue);
    }
}

const Resolution* FindResolution(int32_t code) {
    for (const Resolution& resolution : kResolutions) {
        if (resolution.code == code) {
            return &resolution;
        }
    }
    return nullptr;
}

}  // namespace

PhotoCdReader::PhotoCdReader() {
    Reset();
}

PhotoCdReader::~PhotoCdReader() {
    Close();
}

void PhotoCdReader::Reset() {
    m_state.Clear();
    m_file = nullptr;
    m_resolutionCode = 0;
    m_width = 0;
    m_height = 0;
}

void PhotoCdReader::ReleaseScratch() {
    m_upperLuma.Release(true);
    m_lowerLuma.Release(true);
    m_chroma.Release(true);
}

int32_t PhotoCdReader::Close() {
    ReleaseScratch();
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
    Reset();
    return 1;
}

int32_t PhotoCdReader::PackSizeFor(int32_t resolution) {
    const uint32_t index = static_cast<uint32_t>(resolution) & 0xFFu;
    return index < kResolutions.size() ? static_cast<int32_t>(ImageDataEnd(kResolutions[index]))
                                       : 0;
}

int32_t PhotoCdReader::Open(const char* path, ImageBuffer* image, int32_t resolution,
                            ProgressCallback callback) {
    // A reader opened twice would otherwise keep its first file open.
    Close();
    m_state.Begin();
    if (path == nullptr || image == nullptr) {
        return m_state.Refuse(*this);
    }
    const uint32_t index = static_cast<uint32_t>(resolution) & 0xFFu;
    if (index >= kResolutions.size()) {
        return m_state.Refuse(*this);
    }
    m_file = platform::OpenForReading(path);
    if (m_file == nullptr) {
        return m_state.Refuse(*this);
    }
    char signature[kSignatureLength];
    if (std::fseek(m_file, kSignatureOffset, SEEK_SET) != 0 ||
        !ReadExactly(m_file, signature, sizeof signature) ||
        std::memcmp(signature, kSignature, kSignatureLength) != 0) {
        return m_state.Refuse(*this);
    }
    m_state.Recognise(kFormatPhotoCd);
    uint64_t fileBytes = 0;
    if (!platform::StreamFileSize(m_file, fileBytes) ||
        fileBytes < static_cast<uint64_t>(PackSizeFor(resolution))) {
        return m_state.Refuse(*this, Damaged("the pack ends inside the image asked for"));
    }
    m_width = kResolutions[index].width;
    m_height = kResolutions[index].height;
    m_resolutionCode = kResolutions[index].code;
    return m_state.Accept(image, callback);
}

int32_t PhotoCdReader::Decode() {
    Failure failure{kReasonInternal};
    bool decoded = false;
    try {
        decoded = DecodeImage(failure);
    } catch (const std::bad_alloc&) {
        failure = Failure{kReasonOutOfMemory};
    } catch (...) {
        failure = Failure{kReasonInternal};
    }
    ReportProgress(m_state.Callback(), kDecoding, m_height - 1, m_height);
    if (!decoded) {
        return m_state.Fail(*this, failure);
    }
    Close();
    return 1;
}

bool PhotoCdReader::DecodeImage(Failure& failure) {
    ImageBuffer* image = m_state.Image();
    if (!m_state.Opened() || image == nullptr) {
        return false;
    }
    const Resolution* resolution = FindResolution(m_resolutionCode);
    if (resolution == nullptr) {
        return false;
    }
    if (!image->CreateStreaming(m_width, m_height, 24, 0, 2)) {
        failure = ReaderState::CreateFailure(*image);
        return false;
    }
    const auto width = static_cast<uint32_t>(m_width);
    for (MappedTempFile* scratch : {&m_upperLuma, &m_lowerLuma, &m_chroma}) {
        if (!scratch->Allocate(width, kTempPrefix)) {
            failure = ScratchFailure(scratch->Error());
            return false;
        }
    }
    if (std::fseek(m_file, resolution->dataOffset, SEEK_SET) != 0) {
        failure = Damaged(kEndsEarly);
        return false;
    }
    for (int32_t y = 0; y < m_height; y += 2) {
        if (!ReadExactly(m_file, m_upperLuma.Data(), width) ||
            !ReadExactly(m_file, m_lowerLuma.Data(), width) ||
            !ReadExactly(m_file, m_chroma.Data(), width)) {
            failure = Damaged(kEndsEarly);
            return false;
        }
        ConvertRow(m_upperLuma.Data(), m_chroma.Data(), m_width, image->Row(y));
        ConvertRow(m_lowerLuma.Data(), m_chroma.Data(), m_width, image->Row(y + 1));
        if (!image->PublishRows(y + 2)) {
            failure = Failure{};  // the encoder gave up
            return false;
        }
        ReportProgress(m_state.Callback(), kDecoding, y, m_height);
    }
    return true;
}

}  // namespace tolvane
