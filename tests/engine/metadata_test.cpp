// What a JPEG keeps of its source's metadata, field by field, read back
// with exiv2: with keepMetadata, with keepLocation too, and by default.

#include "engine/metadata.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/convert.h"
#include "support/fixtures.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using test::Picture;

// The three ways a conversion is asked to treat metadata. The order matches kModeNames, which is
// indexed with int(mode).
enum class Mode { kNothing, kMetadata, kLocationToo };

constexpr const char* kModeNames[] = {"nothing", "metadata", "location_too"};

// What one output file holds, as exiv2 reads it.
struct ReadBack {
    std::map<std::string, std::string> exif;
    std::map<std::string, std::string> xmp;
    size_t thumbnailBytes = 0;
    // Set once any EXIF datum is the MakerNote tag or belongs to a group that exiv2 counts as a
    // maker's.
    bool makerNote = false;
    int width = 0;
    int height = 0;
};

// Opens a file with exiv2 and copies every EXIF and XMP datum into maps keyed by exiv2 key, with
// values as exiv2 prints them. The thumbnail size is the length of the EXIF thumbnail's copy,
// which is zero when there is none. Width and height come from the image itself, not from its
// tags.
ReadBack Read(const std::string& path) {
    ReadBack found;
    auto image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    for (const Exiv2::Exifdatum& datum : exif) {
        found.exif[datum.key()] = datum.toString();
        found.makerNote = found.makerNote || datum.key() == "Exif.Photo.MakerNote" ||
                          Exiv2::ExifTags::isMakerGroup(datum.groupName());
    }
    for (const Exiv2::Xmpdatum& datum : image->xmpData()) {
        found.xmp[datum.key()] = datum.toString();
    }
    found.thumbnailBytes = Exiv2::ExifThumbC(exif).copy().size_;
    found.width = image->pixelWidth();
    found.height = image->pixelHeight();
    return found;
}

// Sources of each format that carries metadata, all with the same fields.
enum class Format { kJpeg, kPng, kTiff };
constexpr const char* kFormatNames[] = {"jpeg", "png", "tiff"};

// 96 x 64 upright; the JPEG stored on its side with orientation 6.
void WritePixels(const std::string& path, Format format) {
    const Picture upright = test::MakePattern(96, 64, 3);
    switch (format) {
        // The JPEG is stored 64 x 96, on its side. AddMetadata gives only the JPEG an EXIF
        // orientation of 6, so the conversion has to turn it before its output can match the other
        // sources' 96 x 64.
        case Format::kJpeg: {
            Picture stored;
            stored.width = 64;
            stored.height = 96;
            stored.components = 3;
            for (int y = 0; y < 96; ++y) {
                for (int x = 0; x < 64; ++x) {
                    const uint8_t* p = upright.At(y, 63 - x);
                    stored.samples.insert(stored.samples.end(), p, p + 3);
                }
            }
            test::WriteJpeg(path, stored, 95);
            break;
        }
        case Format::kPng: {
            test::PngFixture png;
            png.width = 96;
            png.height = 64;
            png.colorType = PNG_COLOR_TYPE_RGB;
            png.samples = upright.samples;
            test::WritePng(path, png);
            break;
        }
        case Format::kTiff:
            test::WriteTiff(path, {"source", "", test::Colour::kRgb, COMPRESSION_LZW,
                                   test::Layout::kStrips, 96, 64});
            break;
    }
}

std::vector<uint8_t> SmallJpeg(const test::ScopedTempDir& dir) {
    const std::string path = dir.File("thumbnail.jpg");
    test::WriteJpeg(path, test::MakePattern(16, 12, 3), 70);
    return test::ReadFileBytes(path);
}

// The fields every source carries: a capture date, a camera with a maker
// note, a location in EXIF and in XMP, a thumbnail, and properties that
// stop being true once the picture is upright and smaller.
void AddMetadata(const std::string& path, Format format, const test::ScopedTempDir& dir) {
    auto image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    exif["Exif.Image.Make"] = "Canon";
    exif["Exif.Image.Model"] = "Canon EOS 5D";
    exif["Exif.Photo.DateTimeOriginal"] = "2021:05:06 07:08:09";
    exif["Exif.Image.Artist"] = "A. Photographer";
    exif["Exif.Canon.OwnerName"] = "Owner of the camera";
    exif["Exif.GPSInfo.GPSVersionID"] = "2 3 0 0";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = "48/1 51/1 30/1";
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    exif["Exif.GPSInfo.GPSLongitude"] = "2/1 21/1 0/1";
    // Dimensions, colour space and subject area describe a 4000 x 3000 original and stop being
    // true after scaling. The outputs are expected to carry 48 and 32, colour space 1 (sRGB in
    // EXIF) in place of 65535, and no subject area.
    exif["Exif.Photo.PixelXDimension"] = static_cast<uint32_t>(4000);
    exif["Exif.Photo.PixelYDimension"] = static_cast<uint32_t>(3000);
    exif["Exif.Photo.ColorSpace"] = static_cast<uint16_t>(65535);
    exif["Exif.Photo.SubjectArea"] = "2000 1500 100 100";
    // Only the JPEG is stored on its side, so only it gets EXIF orientation 6. The XMP orientation
    // below is set for every format, and every output is expected to read 1 all the same.
    if (format == Format::kJpeg) {
        exif["Exif.Image.Orientation"] = static_cast<uint16_t>(6);
    }
    // A real small JPEG is embedded, so the source truly has a thumbnail. Every output must end up
    // without one.
    const std::vector<uint8_t> thumbnail = SmallJpeg(dir);
    Exiv2::ExifThumb(exif).setJpegThumbnail(thumbnail.data(), static_cast<long>(thumbnail.size()));
    Exiv2::XmpData& xmp = image->xmpData();
    xmp["Xmp.dc.title"] = "lang=x-default Elephants";
    xmp["Xmp.xmp.CreateDate"] = "2021-05-06T07:08:09";
    xmp["Xmp.photoshop.City"] = "Paris";
    xmp["Xmp.photoshop.Country"] = "France";
    xmp["Xmp.iptc.Location"] = "Jardin des Plantes";
    xmp["Xmp.exif.GPSLatitude"] = "48,51.5N";
    xmp["Xmp.exif.GPSLongitude"] = "2,21.0E";
    xmp["Xmp.tiff.Orientation"] = "6";
    xmp["Xmp.exif.PixelXDimension"] = "4000";
    image->writeMetadata();
}

class MetadataTest : public ::testing::Test {
  protected:
    // Builds every source and converts each one in all three modes, keeping what exiv2 reads back.
    // Any suite whose fixture derives from this class, as MetadataFieldTest does, runs this and
    // TearDownTestSuite for itself, so the files are made again for it.
    static void SetUpTestSuite() {
        s_dir = new test::ScopedTempDir;
        s_outputs = new std::map<std::pair<Format, Mode>, ReadBack>;
        for (const Format format : {Format::kJpeg, Format::kPng, Format::kTiff}) {
            const std::string source =
                s_dir->File(std::string("source.") + kFormatNames[int(format)]);
            WritePixels(source, format);
            AddMetadata(source, format, *s_dir);
            const ReadBack before = Read(source);
            // The fixture holds what the checks look for.
            ASSERT_GT(before.thumbnailBytes, 0u);
            ASSERT_TRUE(before.makerNote);
            ASSERT_EQ(1u, before.exif.count("Exif.GPSInfo.GPSLatitude"));
            for (const Mode mode : {Mode::kNothing, Mode::kMetadata, Mode::kLocationToo}) {
                const std::string out = s_dir->File(std::string(kFormatNames[int(format)]) + "-" +
                                                    kModeNames[int(mode)] + ".jpg");
                ConvertOptions options{};
                options.keepMetadata = mode != Mode::kNothing;
                options.keepLocation = mode == Mode::kLocationToo;
                // A long edge of 48 halves the 96 x 64 source to 48 x 32, the size the tags and
                // pixels are checked against.
                options.longEdge = 48;
                ASSERT_EQ(kConvertOk,
                          ConvertImageWith(source.c_str(), out.c_str(), 0, 80, 1, 0, &options));
                // The streamed text is built only when the check fails, so warnings[0] is read
                // only when there is at least one warning.
                EXPECT_EQ(0, options.outcome.warningCount) << options.outcome.warnings[0].text;
                (*s_outputs)[{format, mode}] = Read(out);
            }
        }
    }
    static void TearDownTestSuite() {
        delete s_outputs;
        delete s_dir;
    }

    // at() throws for a pair that was never converted, instead of adding an empty ReadBack.
    static const ReadBack& Output(Format format, Mode mode) {
        return s_outputs->at({format, mode});
    }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite, so the folder and its files live
    // exactly as long as the suite.
    static test::ScopedTempDir* s_dir;
    static std::map<std::pair<Format, Mode>, ReadBack>* s_outputs;
};

test::ScopedTempDir* MetadataTest::s_dir = nullptr;
std::map<std::pair<Format, Mode>, ReadBack>* MetadataTest::s_outputs = nullptr;

// One field: its value in the output of each mode; nullopt: absent.
struct FieldCase {
    const char* name;
    const char* key;
    // The expected value with keepMetadata alone and with keepLocation added; nullopt means the
    // key must be absent. Without keepMetadata, every key is expected to be absent.
    std::optional<std::string> withMetadata;
    std::optional<std::string> withLocation;
};
// Lets gtest name a case by its name field alone.
void PrintTo(const FieldCase& c, std::ostream* out) {
    *out << c.name;
}

class MetadataFieldTest : public MetadataTest, public ::testing::WithParamInterface<FieldCase> {};

std::optional<std::string> Find(const ReadBack& read, const std::string& key) {
    // A key beginning with Xmp. is looked up among the XMP fields, and any other key among the
    // EXIF fields.
    const auto& fields = key.rfind("Xmp.", 0) == 0 ? read.xmp : read.exif;
    const auto found = fields.find(key);
    return found == fields.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// Every field is checked for all three source formats, because each source carries the same
// metadata. The default mode must drop every field.
TEST_P(MetadataFieldTest, IsKeptDroppedOrMadeTrue) {
    const FieldCase& c = GetParam();
    for (const Format format : {Format::kJpeg, Format::kPng, Format::kTiff}) {
        SCOPED_TRACE(kFormatNames[int(format)]);
        EXPECT_EQ(std::nullopt, Find(Output(format, Mode::kNothing), c.key)) << "by default";
        EXPECT_EQ(c.withMetadata, Find(Output(format, Mode::kMetadata), c.key));
        EXPECT_EQ(c.withLocation, Find(Output(format, Mode::kLocationToo), c.key));
    }
}

const std::string kDate = "2021:05:06 07:08:09";
// Location, whether in EXIF GPS tags or in XMP place fields, survives only with keepLocation. The
// subject area, the maker-note field and the thumbnail offset never survive. Orientation,
// dimensions and colour space are rewritten to match the upright 48 x 32 output.
const FieldCase kFieldCases[] = {
    {"capture_date", "Exif.Photo.DateTimeOriginal", kDate, kDate},
    {"camera_make", "Exif.Image.Make", "Canon", "Canon"},
    {"camera_model", "Exif.Image.Model", "Canon EOS 5D", "Canon EOS 5D"},
    {"artist", "Exif.Image.Artist", "A. Photographer", "A. Photographer"},
    {"gps_latitude", "Exif.GPSInfo.GPSLatitude", std::nullopt, "48/1 51/1 30/1"},
    {"gps_longitude", "Exif.GPSInfo.GPSLongitude", std::nullopt, "2/1 21/1 0/1"},
    {"orientation_upright", "Exif.Image.Orientation", "1", "1"},
    {"new_width", "Exif.Photo.PixelXDimension", "48", "48"},
    {"new_height", "Exif.Photo.PixelYDimension", "32", "32"},
    {"colour_space_srgb", "Exif.Photo.ColorSpace", "1", "1"},
    {"subject_in_old_pixels", "Exif.Photo.SubjectArea", std::nullopt, std::nullopt},
    {"maker_note_field", "Exif.Canon.OwnerName", std::nullopt, std::nullopt},
    {"thumbnail_offset", "Exif.Thumbnail.JPEGInterchangeFormat", std::nullopt, std::nullopt},
    {"xmp_title", "Xmp.dc.title", "lang=\"x-default\" Elephants", "lang=\"x-default\" Elephants"},
    {"xmp_create_date", "Xmp.xmp.CreateDate", "2021-05-06T07:08:09", "2021-05-06T07:08:09"},
    {"xmp_gps", "Xmp.exif.GPSLatitude", std::nullopt, "48,51.5N"},
    {"xmp_city", "Xmp.photoshop.City", std::nullopt, "Paris"},
    {"xmp_country", "Xmp.photoshop.Country", std::nullopt, "France"},
    {"xmp_sublocation", "Xmp.iptc.Location", std::nullopt, "Jardin des Plantes"},
    {"xmp_orientation_upright", "Xmp.tiff.Orientation", "1", "1"},
    {"xmp_new_width", "Xmp.exif.PixelXDimension", "48", "48"},
};
INSTANTIATE_TEST_SUITE_P(Fields, MetadataFieldTest, ::testing::ValuesIn(kFieldCases),
                         test::CaseName());

// No thumbnail and no maker note of any maker, in any mode; the picture
// itself is 48 x 32 upright, as its tags say.
TEST_F(MetadataTest, NoThumbnailNoMakerNoteAndTheTrueSize) {
    for (const Format format : {Format::kJpeg, Format::kPng, Format::kTiff}) {
        for (const Mode mode : {Mode::kNothing, Mode::kMetadata, Mode::kLocationToo}) {
            SCOPED_TRACE(std::string(kFormatNames[int(format)]) + " " + kModeNames[int(mode)]);
            const ReadBack& read = Output(format, mode);
            // Even with keepMetadata the embedded thumbnail and every maker note must go. Width
            // and height here are the picture's own, not its tags.
            EXPECT_EQ(0u, read.thumbnailBytes);
            EXPECT_FALSE(read.makerNote);
            EXPECT_EQ(48, read.width);
            EXPECT_EQ(32, read.height);
        }
    }
}

// By default the JPEG holds nothing but its pixels: the same bytes as a
// conversion without options.
TEST_F(MetadataTest, ByDefaultNothingButThePixels) {
    // source.jpeg is the JPEG source made by this suite's setup, carrying all of AddMetadata's
    // fields.
    const std::string source = s_dir->File("source.jpeg");
    const std::string plain = s_dir->File("plain.jpg");
    const std::string asked = s_dir->File("asked-for-nothing.jpg");
    ASSERT_EQ(kConvertOk, ConvertImage(source.c_str(), plain.c_str(), 0, 80, 1, 0));
    ConvertOptions options{};
    options.keepLocation = 1;  // without keepMetadata it keeps nothing
    ASSERT_EQ(kConvertOk, ConvertImageWith(source.c_str(), asked.c_str(), 0, 80, 1, 0, &options));
    EXPECT_EQ(test::ReadFileBytes(plain), test::ReadFileBytes(asked));
    const ReadBack read = Read(plain);
    EXPECT_TRUE(read.exif.empty());
    EXPECT_TRUE(read.xmp.empty());
}

// ---- what cannot be kept ---------------------------------------------------------

struct LeftOutCase {
    const char* name;
    const char* why;
    std::function<void(const std::string& path)> write;
    int32_t warnings;               // kWarningMetadataLeftOut raised
    std::vector<std::string> kept;  // keys still there
};
void PrintTo(const LeftOutCase& c, std::ostream* out) {
    *out << c.name;
}

class MetadataLeftOutTest : public ::testing::TestWithParam<LeftOutCase> {};

// A JPEG whose APP1 segments are these payloads.
void WriteJpegWithApp1(const std::string& path, const std::vector<std::string>& payloads) {
    // Writes a plain 32 x 24 JPEG beside the target, then splices the payloads in as APP1
    // segments, in order, directly after the two-byte start-of-image marker.
    const std::string plain = path + ".plain";
    test::WriteJpeg(plain, test::MakePattern(32, 24, 3));
    std::vector<uint8_t> bytes = test::ReadFileBytes(plain);
    std::vector<uint8_t> segments;
    for (const std::string& payload : payloads) {
        // The segment length counts its own two bytes but not the marker. A 100-byte payload gives
        // 102, stored high byte first as 0x00 0x66, and a payload over 65533 bytes would not fit.
        const size_t length = payload.size() + 2;
        segments.insert(segments.end(), {0xFF, 0xE1, static_cast<uint8_t>(length >> 8),
                                         static_cast<uint8_t>(length & 0xFF)});
        segments.insert(segments.end(), payload.begin(), payload.end());
    }
    bytes.insert(bytes.begin() + 2, segments.begin(), segments.end());
    test::WriteFileBytes(path, bytes);
}

// The XMP identifier ends in a NUL that belongs to it. The explicit length of 29 keeps that byte,
// which a plain C-string constructor would stop before.
const std::string kXmpNamespace("http://ns.adobe.com/xap/1.0/\0", 29);
const std::string kGoodXmp =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
    "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:CreatorTool='camera'/></rdf:RDF></x:xmpmeta>";

// Converts each source with keepMetadata and counts only the metadata-left-out warnings. It then
// checks that every listed key still reaches the output.
TEST_P(MetadataLeftOutTest, ConvertsWithAWarningAndKeepsTheRest) {
    const LeftOutCase& c = GetParam();
    test::ScopedTempDir dir;
    const std::string source = dir.File("source");
    const std::string out = dir.File("out.jpg");
    c.write(source);
    ConvertOptions options{};
    options.keepMetadata = 1;
    ASSERT_EQ(kConvertOk, ConvertImageWith(source.c_str(), out.c_str(), 0, 80, 1, 0, &options))
        << c.why;
    int32_t leftOut = 0;
    // Only the first kConvertMaxWarnings entries are read, whatever warningCount says.
    for (int32_t i = 0; i < std::min<int32_t>(options.outcome.warningCount, kConvertMaxWarnings);
         ++i) {
        leftOut += options.outcome.warnings[i].kind == kWarningMetadataLeftOut ? 1 : 0;
    }
    EXPECT_EQ(c.warnings, leftOut) << c.why;
    const ReadBack read = Read(out);
    // An empty kept list checks nothing beyond the warning count.
    for (const std::string& key : c.kept) {
        EXPECT_TRUE(Find(read, key).has_value()) << key;
    }
}

// In the first case the EXIF is expected to survive, while the XMP, which gives exif:Make twice,
// is refused with one warning. In the second case the EXIF makes the whole file unreadable, so
// even the good XMP is lost, again with one warning. XMP alone and a BMP give no warning.
const LeftOutCase kLeftOutCases[] = {
    {"xmp-duplicate-property",
     "the XMP toolkit refuses it; the EXIF stays",
     [](const std::string& path) {
         WriteJpegWithApp1(
             path, {std::string("Exif\0\0", 6) +
                        std::string("II*\0\x08\0\0\0\x01\0\x0f\x01\x02\0\x04\0\0\0"
                                    "Cam\0\0\0\0\0",
                                    26),
                    kXmpNamespace + "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                                    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                                    "<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/'>"
                                    "<exif:Make>A</exif:Make><exif:Make>B</exif:Make>"
                                    "</rdf:Description></rdf:RDF></x:xmpmeta>"});
     },
     1,
     {"Exif.Image.Make"}},
    {"exif-offset-past-end",
     "exiv2 gives up on the file: nothing is kept, and that is said",
     [](const std::string& path) {
         WriteJpegWithApp1(
             path, {std::string("Exif\0\0II*\0\xff\xff\0\0", 14), kXmpNamespace + kGoodXmp});
     },
     1,
     {}},
    {"xmp-alone",
     "no EXIF: the XMP is kept all the same",
     [](const std::string& path) { WriteJpegWithApp1(path, {kXmpNamespace + kGoodXmp}); },
     0,
     {"Xmp.xmp.CreatorTool"}},
    {"bmp-has-none",
     "a format without metadata is no loss",
     [](const std::string& path) { test::WriteFileBytes(path, test::MakeBmp({})); },
     0,
     {}},
};
INSTANTIATE_TEST_SUITE_P(Sources, MetadataLeftOutTest, ::testing::ValuesIn(kLeftOutCases),
                         test::CaseName());

// Conversions on several threads at once each keep their own source's
// metadata: exiv2 is used under one lock, and nothing else is shared.
TEST(MetadataThreads, EachConversionKeepsItsOwnMetadata) {
    // Each thread converts its own source to its own output and writes only its own slot of
    // results, which is read after the joins. Three rounds give the threads more chances to
    // overlap.
    test::ScopedTempDir dir;
    constexpr int kThreads = 4;
    std::vector<std::string> sources;
    for (int i = 0; i < kThreads; ++i) {
        const std::string source = dir.File("source" + std::to_string(i) + ".jpg");
        test::WriteJpeg(source, test::MakePattern(64, 48, 3));
        // Each source gets a model and creator tool carrying its index, so an output holding
        // another thread's values fails the checks.
        auto image = Exiv2::ImageFactory::open(source);
        image->exifData()["Exif.Image.Model"] = "camera " + std::to_string(i);
        image->xmpData()["Xmp.xmp.CreatorTool"] = "tool " + std::to_string(i);
        image->writeMetadata();
        sources.push_back(source);
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        std::vector<int32_t> results(kThreads, 0);
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ConvertOptions options{};
                options.keepMetadata = 1;
                const std::string out = dir.File("out" + std::to_string(i) + ".jpg");
                results[static_cast<size_t>(i)] = ConvertImageWith(
                    sources[static_cast<size_t>(i)].c_str(), out.c_str(), 0, 80, 1, 0, &options);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (int i = 0; i < kThreads; ++i) {
            ASSERT_EQ(kConvertOk, results[static_cast<size_t>(i)]);
            // Outputs are written over at the same paths each round, so each round checks only its
            // own conversions.
            const ReadBack read = Read(dir.File("out" + std::to_string(i) + ".jpg"));
            EXPECT_EQ("camera " + std::to_string(i), read.exif.at("Exif.Image.Model"));
            EXPECT_EQ("tool " + std::to_string(i), read.xmp.at("Xmp.xmp.CreatorTool"));
        }
    }
}

}  // namespace
}  // namespace tolvane
