#include "engine/reader_chain.h"

#include "engine/codecs/bmp_reader.h"
#include "engine/codecs/jpeg_reader.h"
#include "engine/codecs/pcx_reader.h"
#include "engine/codecs/photocd_reader.h"
#include "engine/codecs/png_reader.h"
#include "engine/codecs/tiff_reader.h"
#include "engine/codecs/webp_reader.h"
#include "engine/convert.h"
#include "engine/file_helpers.h"
#include "engine/modules.h"
#include "engine/platform/file_system.h"

namespace tolvane {
namespace {

// One step of the chain: a refusal moves on, an acceptance decides. The
// reader is closed either way, so no source file stays open.
enum class Step { kRefused, kDecoded, kFailed };

// What the chain has learnt so far: the outcome of the reader that decided,
// or the first refusal by a reader that recognised the file.
struct Verdict {
    Outcome decided;
    Outcome refusal;
};

template <typename Reader, typename... OpenArgs>
Step TryReader(Verdict& verdict, OpenArgs... openArgs) {
    Reader reader;
    if (reader.Open(openArgs...) != 1) {
        reader.Close();
        const Outcome& said = reader.GetOutcome();
        if (said.Format() != kFormatNone && verdict.refusal.Format() == kFormatNone) {
            verdict.refusal = said;
        }
        return Step::kRefused;
    }
    const bool decoded = reader.Decode() == 1;
    reader.Close();
    verdict.decided = reader.GetOutcome();
    return decoded ? Step::kDecoded : Step::kFailed;
}

int32_t Result(Step step) {
    return step == Step::kDecoded ? kConvertOk : kConvertNotReadable;
}

// Whether any reader could read the file at all; when none could, the
// system's reason is the one to give.
bool Readable(const char* path, Outcome& outcome) {
    const int error = platform::ReadingError(path);
    if (error != 0) {
        outcome.Fail(ReadingFailure(error));
        return false;
    }
    return true;
}

int32_t RunChain(const char* path, ImageBuffer& image, Verdict& verdict) {
    constexpr ProgressCallback kNoProgress = nullptr;

    // Strong magic numbers first; the readers that probe through their
    // libraries next; the weak PCX and Photo CD tests last.
    Step step = TryReader<JpegReader>(verdict, path, &image, kNoProgress);
    if (step != Step::kRefused) return Result(step);
    step = TryReader<BmpReader>(verdict, path, &image, kNoProgress);
    if (step != Step::kRefused) return Result(step);
    step = TryReader<TiffReader>(verdict, path, &image, kNoProgress);
    if (step != Step::kRefused) return Result(step);
    step = TryReader<PngReader>(verdict, path, &image, kNoProgress);
    if (step != Step::kRefused) return Result(step);
    step = TryReader<PcxReader>(verdict, path, &image, kNoProgress);
    if (step != Step::kRefused) return Result(step);
    constexpr int32_t kBaseResolution = 2;  // the 768 x 512 image of the pack
    step = TryReader<PhotoCdReader>(verdict, path, &image, kBaseResolution, kNoProgress);
    if (step != Step::kRefused) return Result(step);
    // Phone and web pictures, after the six the chain has always tried in
    // this order, so that none of those files is read otherwise than before.
    step = TryReader<LoadedHeifReader>(verdict, path, &image, kNoProgress);
    if (step != Step::kRefused) return Result(step);
    step = TryReader<WebpReader>(verdict, path, &image, kNoProgress);
    if (step != Step::kRefused) return Result(step);

    verdict.decided = verdict.refusal;
    if (verdict.decided.Format() == kFormatNone) {
        verdict.decided.Fail(Failure{kReasonUnknownFormat});
    } else if (!verdict.decided.Failed()) {
        verdict.decided.Fail(Damaged());
    }
    return kConvertNotReadable;
}

}  // namespace

int32_t LoadAnyImage(const char* path, ImageBuffer& image, Outcome* outcome) {
    Outcome none;
    Outcome& told = outcome != nullptr ? *outcome : none;
    if (path == nullptr || !FileExists(path)) {
        told.Fail(Failure{kReasonSourceMissing});
        return kConvertSourceMissing;
    }
    if (!Readable(path, told)) {
        return kConvertNotReadable;
    }
    Verdict verdict;
    const int32_t result = RunChain(path, image, verdict);
    told.AddWarnings(verdict.decided);
    told.AddFailure(verdict.decided);
    if (told.Format() == kFormatNone) {
        told.SetFormat(verdict.decided.Format());
    }
    return result;
}

}  // namespace tolvane
