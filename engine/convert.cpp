#include "engine/convert.h"

#include <new>
#include <system_error>
#include <thread>

#include "engine/codecs/jpeg_writer.h"
#include "engine/image_buffer.h"
#include "engine/outcome.h"
#include "engine/reader_chain.h"
#include "engine/row_feed.h"

namespace tolvane {
namespace {

struct Settings {
    const char* destination;
    int32_t colour;
    int32_t quality;
    int32_t optimize;
    int32_t smoothing;
};

// Opens the output; when there is nowhere to write, the reader need not go
// on.
bool StartOutput(JpegWriter& writer, RowFeed& feed, const Settings& settings) {
    if (!writer.StartSave(settings.destination, settings.quality, settings.colour,
                          settings.optimize, settings.smoothing, nullptr)) {
        feed.GiveUp();
        return false;
    }
    return true;
}

// The writer's half of a conversion: opens the output, then encodes the
// image's rows as the feed hands them on. Leaves the output uncommitted.
bool EncodeFromFeed(JpegWriter& writer, ImageBuffer& image, RowFeed& feed,
                    const Settings& settings) {
    return StartOutput(writer, feed, settings) && writer.Encode(image, feed);
}

// The encoding thread of one conversion. Whatever path the decoding takes,
// the feed is finished and the thread joined before the image, the feed or
// the writer go away, so the thread never outlives what it reads.
class Encoder {
  public:
    Encoder(JpegWriter& writer, ImageBuffer& image, RowFeed& feed, const Settings& settings)
        : m_feed(feed) {
        try {
            m_thread = std::thread([this, &writer, &image, &feed, settings] {
                m_encoded = EncodeFromFeed(writer, image, feed, settings);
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
                       int32_t smoothing) {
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
    return kSettingNone;
}

int32_t Convert(const char* source, const char* destination, int32_t grayscale, int32_t quality,
                int32_t optimize, int32_t smoothing, ConvertOptions& options, Outcome& outcome) {
    options.outputBytes = 0;
    const int32_t invalid = InvalidSetting(source, destination, quality, smoothing);
    if (invalid != kSettingNone) {
        outcome.Fail(Failure{kReasonInvalidSettings, {}, kVariantNone, 0, invalid});
        return kConvertInvalidArguments;
    }
    const Settings settings{destination, grayscale == 1 ? 0 : 1, quality, optimize, smoothing};
    // Declared in this order so that the encoder is joined before the writer,
    // the image and the feed it uses are destroyed.
    RowFeed feed;
    ImageBuffer image;
    image.SetFeed(&feed);
    JpegWriter writer;
    bool encoded = false;
    int32_t result = kConvertNotReadable;
    bool twoThreads = options.oneThread == 0;
    if (twoThreads) {
        Encoder encoder(writer, image, feed, settings);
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
        // The output is opened first here too, so that a destination that
        // cannot be written fails the same way, without a whole decode.
        const bool started = StartOutput(writer, feed, settings);
        result = LoadAnyImage(source, image, &outcome);
        feed.Finish(result == kConvertOk);
        encoded = result == kConvertOk && started && writer.Encode(image, feed);
    }
    outcome.AddWarnings(feed.Warnings());
    // Once the writer has failed the reader stops, with or without a reason
    // of its own: what went wrong is the writing. A missing source is said
    // before either starts.
    const bool writerFailed = writer.GetOutcome().Failed() && result != kConvertSourceMissing;
    if (writerFailed) {
        result = kConvertWriteFailed;
    }
    if (result == kConvertOk && encoded) {
        options.outputBytes = writer.SavedBytes();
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
        // The writer's reason replaces one the stopped reader may have given.
        Outcome written;
        written.AddFailure(writer.GetOutcome());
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
        outcome.Fail(tolvane::Failure{kReasonOutOfMemory});
    } catch (...) {
        chosen.outputBytes = 0;
        outcome.Fail(tolvane::Failure{kReasonInternal});
    }
    chosen.outcome = outcome.Data();
    return result;
}
