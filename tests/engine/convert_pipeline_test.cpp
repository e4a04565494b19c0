// A conversion decodes on the calling thread and encodes on a second one,
// the encoder taking each row as soon as the reader says it is final. These
// tests hold it to what a conversion that decodes first and encodes after
// gives: the same bytes, the same result codes, nothing left behind.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/codecs/bmp_reader.h"
#include "engine/codecs/heif_reader.h"
#include "engine/codecs/jpeg_reader.h"
#include "engine/codecs/jpeg_writer.h"
#include "engine/codecs/pcx_reader.h"
#include "engine/codecs/photocd_reader.h"
#include "engine/codecs/png_reader.h"
#include "engine/codecs/tiff_reader.h"
#include "engine/codecs/webp_reader.h"
#include "engine/convert.h"
#include "engine/image_buffer.h"
#include "engine/reader_chain.h"
#include "engine/row_feed.h"
#include "support/fixtures.h"
#include "support/source_kinds.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using test::SourceKind;

// Threads of this process: a conversion must not leave one running.
size_t ThreadCount() {
    // ThreadSanitizer starts a thread of its own along with a program's first
    // one; have it there before anything is counted.
    static const bool started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)started;
    return test::ListFolder("/proc/self/task").size();
}

// The output of the same picture decoded whole, its colours transformed in
// one piece after decoding (as its feed does when nothing takes rows on the
// way), turned into the writer's depth in one piece, and encoded: what a
// conversion gave before it was split over two threads.
std::vector<uint8_t> DecodeThenEncode(const std::string& source, const std::string& out,
                                      int32_t grayscale) {
    RowFeed feed;
    ImageBuffer image;
    if (LoadAnyImage(source.c_str(), image) != kConvertOk) {
        return {};
    }
    image.SetFeed(&feed);
    feed.Finish(true);
    ImageBuffer converted;
    if (!image.ConvertTo(converted, grayscale == 1 ? 8 : 24)) {
        return {};
    }
    JpegWriter writer;
    if (writer.Save(out.c_str(), converted, 60, grayscale == 1 ? 0 : 1, 1, 0, nullptr) != 1) {
        return {};
    }
    return test::ReadFileBytes(out);
}

class PipelineTest : public ::testing::TestWithParam<SourceKind> {
  protected:
    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;

    std::string WriteSource(int width, int height) {
        const std::string path = m_dir.File(std::string("source-") + GetParam().name);
        GetParam().write(path, width, height);
        return path;
    }
    void TearDown() override { EXPECT_TRUE(m_temp.Leftovers().empty()); }
};

// Odd sizes, so that the last rows of the encoder's 16-row groups and of
// the readers' strips, blocks and tiles are partial. A picture many times
// taller than the rows a conversion holds at once goes through a window:
// a reader that hands its rows on from the top writes them where rows the
// encoder has taken were, on two threads or as one thread takes turns, and
// each row must still be encoded before its place is taken.
TEST_P(PipelineTest, WritesTheBytesOfDecodingThenEncoding) {
    struct Size {
        int width, height;
        const char* name;
    };
    for (const Size& size : {Size{157, 93, "held whole"}, Size{37, 1211, "through a window"}}) {
        const std::string source = WriteSource(size.width, size.height);
        const size_t threads = ThreadCount();
        for (int32_t grayscale : {0, 1}) {
            SCOPED_TRACE(std::string(size.name) +
                         (grayscale == 1 ? ", grey output" : ", colour output"));
            const std::vector<uint8_t> expected =
                DecodeThenEncode(source, m_dir.File("reference.jpg"), grayscale);
            ASSERT_FALSE(expected.empty());
            const std::string both = m_dir.File("two-threads.jpg");
            const std::string one = m_dir.File("one-thread.jpg");
            ASSERT_EQ(kConvertOk, ConvertImage(source.c_str(), both.c_str(), grayscale, 60, 1, 0));
            ASSERT_EQ(kConvertOk,
                      test::ConvertOnOneThread(source.c_str(), one.c_str(), grayscale, 60, 1, 0));
            EXPECT_EQ(expected, test::ReadFileBytes(both));
            EXPECT_EQ(expected, test::ReadFileBytes(one));
        }
        EXPECT_EQ(threads, ThreadCount());
    }
}

// The encoder starts while the source is still open; the output takes the
// source's place only once the reader has closed it.
TEST_P(PipelineTest, ConvertsAFileOntoItself) {
    const std::string source = WriteSource(64, 48);
    const std::vector<uint8_t> expected = DecodeThenEncode(source, m_dir.File("reference.jpg"), 0);
    ASSERT_EQ(kConvertOk, ConvertImage(source.c_str(), source.c_str(), 0, 60, 1, 0));
    EXPECT_EQ(expected, test::ReadFileBytes(source));
    EXPECT_EQ(2u, test::ListFolder(m_dir.Path()).size()) << "only the source and the reference";
}

// A second thread copies every row the moment it is handed on, as the
// encoder does. A row handed on before the reader was done with it would
// differ from the finished picture (and a build with ThreadSanitizer sees
// the race).
TEST_P(PipelineTest, RowsHandedOnAreFinal) {
    const std::string source = WriteSource(301, 203);
    RowFeed feed;
    ImageBuffer image;
    image.SetFeed(&feed);
    std::vector<std::vector<uint8_t>> copies;
    std::thread consumer([&] {
        int32_t ready = feed.WaitFor(1);
        int32_t y = 0;
        while (ready != RowFeed::kFailed && y < image.Height()) {
            if (ready != RowFeed::kAllRows && ready <= y) {
                ready = feed.WaitFor(y + 1);
                continue;
            }
            const uint8_t* row = image.Row(y);
            copies.emplace_back(row, row + image.Stride());
            ++y;
        }
    });
    const int32_t result = LoadAnyImage(source.c_str(), image);
    feed.Finish(result == kConvertOk);
    consumer.join();
    ASSERT_EQ(kConvertOk, result);
    ASSERT_EQ(static_cast<size_t>(image.Height()), copies.size());
    for (int32_t y = 0; y < image.Height(); ++y) {
        const uint8_t* row = image.Row(y);
        ASSERT_EQ(std::vector<uint8_t>(row, row + image.Stride()), copies[y]) << "row " << y;
    }
}

// What the feed had been told at each progress report of a decode.
struct Handed {
    int32_t row;
    int32_t published;
};
RowFeed* g_feed = nullptr;
std::vector<Handed> g_handed;
void RecordHanded(int32_t direction, int32_t, int32_t row, int32_t) {
    if (direction == kDecoding) {
        g_handed.push_back({row, g_feed->Published()});
    }
}

// The reader chain's order, with a progress callback.
template <typename Reader, typename... Extra>
int32_t TryWithProgress(const std::string& path, ImageBuffer& image, Extra... extra) {
    Reader reader;
    if (reader.Open(path.c_str(), &image, extra..., RecordHanded) != 1) {
        return -1;
    }
    return reader.Decode();
}

int32_t DecodeWithProgress(const std::string& path, ImageBuffer& image) {
    for (auto attempt :
         {TryWithProgress<JpegReader>, TryWithProgress<BmpReader>, TryWithProgress<TiffReader>,
          TryWithProgress<PngReader>, TryWithProgress<PcxReader>}) {
        const int32_t result = attempt(path, image);
        if (result != -1) {
            return result;
        }
    }
    const int32_t result = TryWithProgress<PhotoCdReader>(path, image, 2);
    if (result != -1) {
        return result;
    }
    for (auto attempt : {TryWithProgress<HeifReader>, TryWithProgress<WebpReader>}) {
        const int32_t later = attempt(path, image);
        if (later != -1) {
            return later;
        }
    }
    return -1;
}

// Rows are handed on top first while the rest is still being decoded, not
// all at the end; a picture that has to be turned first is handed on whole.
TEST_P(PipelineTest, RowsAreHandedOnAsTheyAreDecoded) {
    const std::string source = WriteSource(120, 90);
    RowFeed feed;
    ImageBuffer image;
    image.SetFeed(&feed);
    g_feed = &feed;
    g_handed.clear();
    ASSERT_EQ(1, DecodeWithProgress(source, image));
    ASSERT_FALSE(g_handed.empty());
    const int32_t height = image.Height();
    if (!GetParam().streams) {
        for (const Handed& h : g_handed) {
            EXPECT_EQ(0, h.published) << "row " << h.row;
        }
        return;
    }
    bool handedEarly = false;
    int32_t last = 0;
    for (const Handed& h : g_handed) {
        // Interlaced files hand nothing on before their last pass; from then
        // on every reported row has been handed on.
        if (h.published != 0) {
            EXPECT_GE(h.published, h.row + 1) << "row " << h.row << " reported, not handed on";
        }
        EXPECT_GE(h.published, last) << "the count went back";
        last = h.published;
        handedEarly = handedEarly || (h.published > 0 && h.published < height);
    }
    EXPECT_TRUE(handedEarly) << "every row was handed on only at the end";
    EXPECT_EQ(height, last);
}

// Once the encoder has given up (a full disk, a closed pipe), the reader
// stops within a chunk of rows instead of decoding a picture nobody will
// write, and says nothing of its own: the writing failed.
TEST_P(PipelineTest, TheReaderStopsWhenTheEncoderGivesUp) {
    const std::string source = WriteSource(120, 90);
    RowFeed feed;
    ImageBuffer image;
    image.SetFeed(&feed);
    feed.GiveUp();
    g_feed = &feed;
    g_handed.clear();
    EXPECT_EQ(0, DecodeWithProgress(source, image));
    // Every reader reports the last row once more when it ends.
    const auto rows =
        std::count_if(g_handed.begin(), g_handed.end(), [](const Handed& h) { return h.row < 60; });
    EXPECT_LT(rows, 60) << "the reader decoded on after the encoder gave up";
}

INSTANTIATE_TEST_SUITE_P(Sources, PipelineTest, ::testing::ValuesIn(test::kEverySourceKind),
                         test::CaseName());

// ---- failures on either side -------------------------------------------------

// A PNG large enough that the encoder has rows to work on, cut short in its
// image data: its reader hands rows on, then fails.
std::string WriteTruncatedPng(const std::string& path) {
    test::PngFixture fixture;
    fixture.width = 600;
    fixture.height = 400;
    fixture.samples = test::MakePattern(600, 400, 3).samples;
    test::WritePng(path, fixture);
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    bytes.resize(bytes.size() * 2 / 3);
    test::WriteFileBytes(path, bytes);
    return path;
}

class PipelineFailureTest : public ::testing::Test {
  protected:
    test::PrivateTempFolder m_temp;
    test::ScopedTempDir m_dir;
    void TearDown() override { EXPECT_TRUE(m_temp.Leftovers().empty()); }
};

// The writer's failure is -4 whatever the reader did, since it stops the
// reader; the reader's own failure is -3. Nothing is left behind either
// way, and no thread keeps running.
TEST_F(PipelineFailureTest, ResultCodesWhicheverSideFails) {
    const std::string good = m_dir.File("good.png");
    test::PngFixture fixture;
    fixture.width = 600;
    fixture.height = 400;
    fixture.samples = test::MakePattern(600, 400, 3).samples;
    test::WritePng(good, fixture);
    const std::string cut = WriteTruncatedPng(m_dir.File("cut.png"));
    const std::string folder = m_dir.File("folder");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string old = m_dir.File("old.jpg");
    const std::vector<uint8_t> oldBytes(5000, 0x5A);

    struct Case {
        const char* name;
        std::string source;
        std::string destination;
        int32_t expected;
    } cases[] = {
        {"writer fails, picture decodes", good, m_dir.File("missing/out.jpg"), kConvertWriteFailed},
        {"writer fails on a folder", good, folder, kConvertWriteFailed},
        // The writer's failure comes first and stops the reader.
        {"both fail", cut, m_dir.File("missing/out.jpg"), kConvertWriteFailed},
        {"reader fails, new destination", cut, m_dir.File("new.jpg"), kConvertNotReadable},
        {"reader fails, old destination", cut, old, kConvertNotReadable},
        {"reader fails onto itself", cut, cut, kConvertNotReadable},
    };
    for (auto convert : {ConvertImage, test::ConvertOnOneThread}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            test::WriteFileBytes(old, oldBytes);
            const std::vector<uint8_t> cutBytes = test::ReadFileBytes(cut);
            const std::vector<std::string> before = test::ListFolder(m_dir.Path());
            const size_t threads = ThreadCount();
            EXPECT_EQ(c.expected, convert(c.source.c_str(), c.destination.c_str(), 0, 60, 1, 0));
            EXPECT_EQ(threads, ThreadCount());
            EXPECT_EQ(before, test::ListFolder(m_dir.Path()));
            EXPECT_EQ(oldBytes, test::ReadFileBytes(old));
            EXPECT_EQ(cutBytes, test::ReadFileBytes(cut));
            EXPECT_TRUE(test::ListFolder(folder).empty());
        }
    }
}

// Encoding reports: one per row written, then one for the end.
std::atomic<int32_t> g_encodeReports{0};
void CountEncoded(int32_t direction, int32_t, int32_t, int32_t) {
    if (direction == kEncoding) {
        ++g_encodeReports;
    }
}

// The encoder has written rows when the reader fails: what it wrote goes,
// and the destination stays as it was.
TEST_F(PipelineFailureTest, AFailedDecodeDiscardsWhatTheEncoderWrote) {
    const std::vector<uint8_t> oldBytes(5000, 0x5A);
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing file" : "into a new file");
        const std::string out = m_dir.File("out.jpg");
        if (existing) {
            test::WriteFileBytes(out, oldBytes);
        }
        ImageBuffer image;
        ASSERT_TRUE(image.Create(200, 300, 24, 0));
        RowFeed feed;
        image.SetFeed(&feed);
        JpegWriter writer;
        g_encodeReports = 0;
        ASSERT_TRUE(writer.StartSave(out.c_str(), 60, 1, 1, 0, CountEncoded));
        bool encoded = true;
        std::thread encoder([&] { encoded = writer.Encode(feed); });
        feed.Publish(100);
        // Not a timing: the encoder is waited for, however long it takes.
        while (g_encodeReports < 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        feed.Finish(false);
        encoder.join();
        EXPECT_FALSE(encoded);
        EXPECT_EQ(101, g_encodeReports.load()) << "the rows handed on, and the end";
        writer.Close();
        if (existing) {
            EXPECT_EQ(oldBytes, test::ReadFileBytes(out));
            EXPECT_EQ(std::vector<std::string>{"out.jpg"}, test::ListFolder(m_dir.Path()));
        } else {
            EXPECT_TRUE(test::ListFolder(m_dir.Path()).empty());
        }
        unlink(out.c_str());
    }
}

}  // namespace
}  // namespace tolvane
