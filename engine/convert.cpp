#include "engine/convert.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/codecs/jpeg_writer.h"
#include "engine/image_buffer.h"
#include "engine/modules.h"
#include "engine/outcome.h"
#include "engine/quality_search.h"
#include "engine/reader_chain.h"
#include "engine/row_feed.h"

namespace tolvane {
namespace {

struct Settings {
    const char* source;
    const char* destination;
    int32_t colour;
    int32_t quality;
    int32_t optimize;
    int32_t smoothing;
};

// Opens the output; when there is nowhere to write, the reader need not go
// on.
bool StartOutput(JpegWriter& writer, RowSource& rows, const Settings& settings) {
    if (!writer.StartSave(settings.destination, settings.quality, settings.colour,
                          settings.optimize, settings.smoothing, nullptr)) {
        rows.GiveUp();
        return false;
    }
    return true;
}

// The writer's half of a conversion, once the output is open: reads the
// metadata to keep while the picture is being decoded, then encodes the
// rows as they come. Leaves the output uncommitted.
bool EncodeFromRows(JpegWriter& writer, RowSource& rows, MetadataSource* metadata,
                    const Settings& settings) {
    if (metadata != nullptr) {
        metadata->Read(settings.source);
    }
    return writer.Encode(rows);
}

// The encoding thread of one conversion. Whatever path the decoding takes,
// the feed is finished and the thread joined before the image, the feed or
// the writer go away, so the thread never outlives what it reads.
class Encoder {
  public:
    Encoder(JpegWriter& writer, RowSource& rows, RowFeed& feed, MetadataSource* metadata,
            const Settings& settings)
        : m_feed(feed) {
        try {
            m_thread = std::thread([this, &writer, &rows, metadata, settings] {
                m_encoded = EncodeFromRows(writer, rows, metadata, settings);
            });
        } catch (const std::system_error&) {
            // No thread to be had: the caller encodes after decoding.
        }
    }
    ~Encoder() {
        if (m_thread.joinable()) {
            Join(false);
        }
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    bool Running() const { return m_thread.joinable(); }

    // Tells the encoder how decoding ended and waits for it to finish.
    bool Join(bool decoded) {
        m_feed.Finish(decoded);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_encoded;
    }

  private:
    RowFeed& m_feed;
    std::thread m_thread;
    bool m_encoded = false;
};

// The first argument out of range, or none.
int32_t InvalidSetting(const char* source, const char* destination, int32_t quality,
                       int32_t smoothing, const ConvertOptions& options) {
    if (source == nullptr) {
        return kSettingSource;
    }
    if (destination == nullptr) {
        return kSettingDestination;
    }
    if (quality < 1 || quality > 100) {
        return kSettingQuality;
    }
    if (smoothing < 0 || smoothing > 100) {
        return kSettingSmoothing;
    }
    if (options.longEdge < 0) {
        return kSettingLongEdge;
    }
    if (options.maxBytes < 0) {
        return kSettingMaxBytes;
    }
    return kSettingNone;
}

// The first encode, at the quality asked for, went into `tried` while the
// picture was decoded. From the whole picture, the search encodes it again
// at the qualities it names, keeping the best file that fits, and puts that
// in the output.
int32_t FitInBudget(JpegWriter& writer, ImageBuffer& picture, int32_t quality, uint64_t budget,
                    std::vector<uint8_t>& tried, int32_t& used, Outcome& outcome) {
    QualitySearch search(quality, budget);
    std::vector<uint8_t> kept;
    uint64_t smallest = UINT64_MAX;
    for (int32_t next = search.Next(); next > 0; next = search.Next()) {
        if (search.Tries() > 0 && !writer.EncodeAgain(picture, next)) {
            return kConvertWriteFailed;
        }
        search.Record(next, tried.size());
        smallest = std::min<uint64_t>(smallest, tried.size());
        // Each file that fits is of a higher quality than the one kept.
        if (tried.size() <= budget) {
            kept.swap(tried);
        }
    }
    tried = std::vector<uint8_t>();
    if (search.Best() == 0) {
        const std::string detail = "at quality 1 it takes " + std::to_string(smallest) + " bytes";
        outcome.Fail(Failure{kReasonDoesNotFit, detail});
        return kConvertDoesNotFit;
    }
    used = search.Best();
    return writer.WriteOutput(kept) ? kConvertOk : kConvertWriteFailed;
}

int32_t Convert(const char* source, const char* destination, int32_t grayscale, int32_t quality,
                int32_t optimize, int32_t smoothing, ConvertOptions& options, Outcome& outcome) {
    options.outputBytes = 0;
    options.qualityUsed = 0;
    const int32_t invalid = InvalidSetting(source, destination, quality, smoothing, options);
    if (invalid != kSettingNone) {
        outcome.Fail(Failure{kReasonInvalidSettings, {}, kVariantNone, 0, invalid});
        return kConvertInvalidArguments;
    }
    const Settings settings{source,  destination, grayscale == 1 ? 0 : 1,
                            quality, optimize,    smoothing};
    // Declared in this order so that the encoder is joined before the writer,
    // the image, the feeds and the metadata it uses are destroyed.
    RowFeed feed;
    ImageBuffer image;
    image.SetFeed(&feed);
    image.SetLongEdgeLimit(options.longEdge);
    std::unique_ptr<ScaledRows> scaled;
    if (options.longEdge > 0) {
        const ResizeModule* resize = Resize();
        if (resize == nullptr) {
            outcome.Fail(ModuleMissing());
            return kConvertWriteFailed;
        }
        scaled.reset(resize->make(feed, options.longEdge, settings.colour == 1));
        if (scaled == nullptr) {
            outcome.Fail(Failure{kReasonOutOfMemory});
            return kConvertWriteFailed;
        }
    }
    RowSource& rows = scaled != nullptr ? static_cast<RowSource&>(*scaled) : feed;
    std::unique_ptr<MetadataSource> metadata;
    if (options.keepMetadata != 0) {
        const MetadataModule* module = Metadata();
        if (module == nullptr) {
            outcome.Fail(ModuleMissing());
            return kConvertWriteFailed;
        }
        metadata.reset(module->make(options.keepLocation != 0));
        if (metadata == nullptr) {
            outcome.Fail(Failure{kReasonOutOfMemory});
            return kConvertWriteFailed;
        }
    }
    const uint64_t budget = static_cast<uint64_t>(options.maxBytes);
    std::vector<uint8_t> tried;
    JpegWriter writer;
    writer.SetSegments(metadata.get());
    if (budget > 0) {
        writer.EncodeIntoMemory(&tried);
    }
    bool encoded = false;
    int32_t result = kConvertNotReadable;
    // The output is opened before anything is decoded: a destination that
    // cannot be written stops the reader at once, and one that takes the
    // bytes as they come (a device, a pipe) must wait for the whole picture.
    const bool started = StartOutput(writer, rows, settings);
    // Rows that are encoded once and never read again need not all be held:
    // a reader that writes them in order may keep them in a window. A pipe
    // waits for the whole picture, and the budget's search encodes it again.
    image.AllowWindow(started && !writer.SavesDirectly() && budget == 0);
    bool twoThreads = options.oneThread == 0 && started;
    if (twoThreads) {
        Encoder encoder(writer, rows, feed, metadata.get(), settings);
        if (encoder.Running()) {
            result = LoadAnyImage(source, image, &outcome);
            // Every source file is closed by now, so the output may take the
            // place of the very file it was made from.
            encoded = encoder.Join(result == kConvertOk);
        } else {
            twoThreads = false;
        }
    }
    if (!twoThreads) {
        if (started && metadata != nullptr) {
            metadata->Read(source);
        }
        // A window's rows are encoded as the reader hands them over; a whole
        // picture after it is decoded.
        const bool stepwise = started && budget == 0 && !writer.SavesDirectly();
        if (stepwise) {
            feed.EncodeOnPublish([&writer, &rows] { return writer.EncodeReadyRows(rows); });
        }
        result = LoadAnyImage(source, image, &outcome);
        feed.Finish(result == kConvertOk);
        if (result == kConvertOk && started) {
            encoded = stepwise ? writer.FinishSteps(rows) : writer.Encode(rows);
        }
    }
    outcome.AddWarnings(feed.Warnings());
    if (metadata != nullptr) {
        outcome.AddWarnings(metadata->Warnings());
    }
    // What went wrong on the output's side: scaling the picture down or
    // writing the JPEG.
    const Outcome& output = scaled != nullptr && scaled->GetOutcome().Failed()
                                ? scaled->GetOutcome()
                                : writer.GetOutcome();
    // Once the output side has failed the reader stops, with or without a
    // reason of its own: what went wrong is the output. A missing source is
    // said before either starts.
    if (output.Failed() && result != kConvertSourceMissing) {
        result = kConvertWriteFailed;
    }
    int32_t used = quality;
    if (result == kConvertOk && encoded && budget > 0) {
        result = FitInBudget(writer, rows.Picture(), quality, budget, tried, used, outcome);
    }
    if (result == kConvertOk && encoded) {
        options.outputBytes = writer.SavedBytes();
        options.qualityUsed = used;
        if (options.largestOutput > 0 && options.outputBytes > options.largestOutput &&
            !writer.SavesDirectly()) {
            result = kConvertLargerThanAllowed;
            outcome.Fail(Failure{kReasonLargerThanAllowed});
        } else if (!writer.CommitSave()) {
            result = kConvertWriteFailed;
        }
    } else if (result == kConvertOk) {
        result = kConvertWriteFailed;
    }
    if (result == kConvertWriteFailed) {
        // The output's reason replaces one the stopped reader may have given.
        Outcome written;
        written.AddFailure(output.Failed() ? output : writer.GetOutcome());
        written.Fail(Failure{kReasonWriteFailed});
        written.SetFormat(outcome.Format());
        written.AddWarnings(outcome);
        outcome = written;
    }
    // A file that was not committed goes with the writer.
    writer.Close();
    image.Reset();
    return result;
}

}  // namespace
}  // namespace tolvane

// Nothing the engine does is meant to throw, but a C caller must never see
// an exception: anything unforeseen is an unreadable source.
extern "C" int32_t ConvertImage(const char* source, const char* destination, int32_t grayscale,
                                int32_t quality, int32_t optimize, int32_t smoothing) {
    return ConvertImageWith(source, destination, grayscale, quality, optimize, smoothing, nullptr);
}

extern "C" int32_t ConvertImageWith(const char* source, const char* destination, int32_t grayscale,
                                    int32_t quality, int32_t optimize, int32_t smoothing,
                                    ConvertOptions* options) {
    ConvertOptions none{};
    ConvertOptions& chosen = options != nullptr ? *options : none;
    tolvane::Outcome outcome;
    int32_t result = kConvertNotReadable;
    try {
        result = tolvane::Convert(source, destination, grayscale, quality, optimize, smoothing,
                                  chosen, outcome);
    } catch (const std::bad_alloc&) {
        chosen.outputBytes = 0;
        chosen.qualityUsed = 0;
        outcome.Fail(tolvane::Failure{kReasonOutOfMemory});
    } catch (...) {
        chosen.outputBytes = 0;
        chosen.qualityUsed = 0;
        outcome.Fail(tolvane::Failure{kReasonInternal});
    }
    chosen.outcome = outcome.Data();
    return result;
}
