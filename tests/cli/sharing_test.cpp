// Photos for sharing: --long-edge, --keep-metadata, --keep-location and
// --max-bytes, for one file and for batches, as a user runs them.

#include <exiv2/exiv2.hpp>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/reference_resize.h"
#include "support/test_support.h"
#include "tool_run.h"

namespace tolvane::test {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// ASSERT_EQ needs a void function; on failure it returns only from this helper, and the calling
// test goes on.
void MakeFolder(const std::string& path) {
    ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path;
}

// A camera's photo: stored on its side (EXIF orientation 6), with a capture
// date, a camera, a location and an XMP title.
void WriteCameraPhoto(const std::string& path, int uprightWidth, int uprightHeight) {
    // The pixels are stored turned, so the upright sizes given here are what a converter that
    // applies the orientation should write. The cases below expect 900×600 from a 900×600 upright
    // photo.
    WriteJpeg(path, StoreTurned(MakeTexture(uprightWidth, uprightHeight, 3), 6), 92);
    // The metadata goes in after the JPEG is written: exiv2 opens the saved file, and
    // writeMetadata rewrites it in place.
    auto image = Exiv2::ImageFactory::open(path);
    Exiv2::ExifData& exif = image->exifData();
    exif["Exif.Image.Make"] = "Canon";
    exif["Exif.Image.Model"] = "Canon EOS 5D";
    exif["Exif.Image.Orientation"] = static_cast<uint16_t>(6);
    exif["Exif.Photo.DateTimeOriginal"] = "2021:05:06 07:08:09";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = "48/1 51/1 30/1";
    // In exiv2's text form, a "lang=x-default" prefix sets the language of an XMP
    // language-alternative value.
    image->xmpData()["Xmp.dc.title"] = "lang=x-default Elephants";
    image->xmpData()["Xmp.photoshop.City"] = "Paris";
    image->writeMetadata();
}

struct Metadata {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
};

// readMetadata must run before the containers hold the file's data. Both are copied into the
// returned struct, so they outlive the image.
Metadata ReadMetadata(const std::string& path) {
    auto image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    return {image->exifData(), image->xmpData()};
}

// A key's "Xmp." prefix picks the container to search; any other key is looked up as EXIF.
bool Has(const Metadata& m, const std::string& key) {
    return key.rfind("Xmp.", 0) == 0 ? m.xmp.findKey(Exiv2::XmpKey(key)) != m.xmp.end()
                                     : m.exif.findKey(Exiv2::ExifKey(key)) != m.exif.end();
}

// ---- one file -------------------------------------------------------------------

struct SharingCase {
    const char* name;
    std::vector<std::string> options;
    // The sizes of the output, which are upright because the orientation has been applied.
    int width, height;                // of the JPEG written
    std::vector<std::string> kept;    // keys it holds
    std::vector<std::string> absent;  // keys it does not
};
// PrintTo lets gtest show a failing parameter by its name instead of its bytes.
void PrintTo(const SharingCase& c, std::ostream* out) {
    *out << c.name;
}

class SharingOptions : public ConvertTool, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(SharingOptions, WriteTheJpegTheyAskFor) {
    const SharingCase& c = GetParam();
    const std::string source = m_dir.File("camera.jpg");
    const std::string out = m_dir.File("out.jpg");
    WriteCameraPhoto(source, 900, 600);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--to", out, source});

    const Outcome run = RunTool(args);

    EXPECT_EQ(0, run.status) << run.err;
    // A clean conversion says nothing on stderr, so any warning fails the case.
    EXPECT_THAT(run.err, IsEmpty());
    const Picture written = ReadJpeg(out);
    EXPECT_EQ(c.width, written.width);
    EXPECT_EQ(c.height, written.height);
    const Metadata metadata = ReadMetadata(out);
    for (const std::string& key : c.kept) {
        EXPECT_TRUE(Has(metadata, key)) << key << " was not kept";
    }
    for (const std::string& key : c.absent) {
        EXPECT_FALSE(Has(metadata, key)) << key << " was kept";
    }
}

// The source is 900×600 upright. A long edge of 300 scales it by a third to 300×200, while 2000
// would enlarge it, so the size stays. Without --keep-metadata nothing is kept; with it, the date,
// model and title are kept, but the GPS and city stay out unless --keep-location is added. The
// last case joins a 450 long edge (450×300), kept metadata and a 40K budget.
const SharingCase kSharingCases[] = {
    {"nothing_but_pixels",
     {},
     900,
     600,
     {},
     {"Exif.Photo.DateTimeOriginal", "Exif.Image.Model", "Xmp.dc.title"}},
    {"long_edge_upright", {"--long-edge", "300"}, 300, 200, {}, {"Exif.Image.Model"}},
    {"long_edge_not_enlarging", {"--long-edge", "2000"}, 900, 600, {}, {}},
    {"keep_metadata",
     {"--keep-metadata"},
     900,
     600,
     {"Exif.Photo.DateTimeOriginal", "Exif.Image.Model", "Xmp.dc.title"},
     {"Exif.GPSInfo.GPSLatitude", "Xmp.photoshop.City"}},
    {"keep_location",
     {"--keep-metadata", "--keep-location"},
     900,
     600,
     {"Exif.Photo.DateTimeOriginal", "Exif.GPSInfo.GPSLatitude", "Xmp.photoshop.City"},
     {}},
    {"all_together",
     {"--long-edge", "450", "--keep-metadata", "--max-bytes", "40K"},
     450,
     300,
     {"Exif.Photo.DateTimeOriginal", "Exif.Image.Model"},
     {"Exif.GPSInfo.GPSLatitude"}},
};
INSTANTIATE_TEST_SUITE_P(Options, SharingOptions, ::testing::ValuesIn(kSharingCases),
                         CaseName());

// The orientation is 1 and the sizes are the new ones.
TEST_F(ConvertTool, KeptMetadataTellsTheTruthAboutTheNewFile) {
    const std::string source = m_dir.File("camera.jpg");
    const std::string out = m_dir.File("out.jpg");
    WriteCameraPhoto(source, 900, 600);
    // 900×600 with a long edge of 300 gives 300×200. The orientation must read 1, because the
    // written pixels are already upright.
    ASSERT_EQ(0, RunTool({"--long-edge", "300", "--keep-metadata", "--to", out, source}).status);
    Metadata metadata = ReadMetadata(out);
    EXPECT_EQ(1, metadata.exif["Exif.Image.Orientation"].toLong());
    EXPECT_EQ(300, metadata.exif["Exif.Photo.PixelXDimension"].toLong());
    EXPECT_EQ(200, metadata.exif["Exif.Photo.PixelYDimension"].toLong());
}

TEST_F(ConvertTool, MaxBytesWritesAFileThatFits) {
    const std::string source = m_dir.File("photo.jpg");
    WriteJpeg(source, MakeTexture(800, 600, 3), 95);
    // One budget in each accepted form: plain bytes, K (25 × 1024) and M. Quality 95 is asked for
    // so that the budget has to bite.
    for (const auto& [size, bytes] : std::vector<std::pair<std::string, uint64_t>>{
             {"30000", 30000}, {"25K", 25 * 1024}, {"1M", 1024 * 1024}}) {
        SCOPED_TRACE(size);
        const std::string out = m_dir.File("out.jpg");
        const Outcome run = RunTool({"-q", "95", "--max-bytes", size, "--to", out, source});
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_THAT(run.err, IsEmpty());
        // Only an upper bound is checked. Status 0 and an empty stderr mean that lowering the
        // quality to fit is not reported as a warning.
        EXPECT_LE(SizeOf(out), bytes);
    }
}

// Not even quality 1 fits: status 9, said on stderr, nothing written.
TEST_F(ConvertTool, APictureThatFitsAtNoQualityFailsWithItsOwnStatus) {
    const std::string source = m_dir.File("photo.jpg");
    const std::string out = m_dir.File("out.jpg");
    WriteJpeg(source, MakeTexture(800, 600, 3), 95);

    // The test expects even quality 1 of an 800×600 texture to exceed 2K.
    const Outcome run = RunTool({"--max-bytes", "2K", "--to", out, source});

    EXPECT_EQ(9, run.status);
    // Exactly one line: the program's own reason, with nothing from a library.
    EXPECT_EQ(1u, LineCount(run.err)) << run.err;
    EXPECT_THAT(run.err, AllOf(StartsWith("tolvane-convert: '" + source + "': "),
                               HasSubstr("no JPEG of it fits in the bytes allowed"),
                               HasSubstr("at quality 1 it takes")));
    // A file that cannot fit leaves no output behind.
    EXPECT_FALSE(PathExists(out));
}

// exiv2's and the XMP toolkit's own messages stay out of the terminal: what
// matters is said once, by the program, as a warning.
TEST_F(ConvertTool, MetadataThatCannotBeReadIsAWarningOfOurOwn) {
    const std::string source = m_dir.File("photo.jpg");
    const std::string plain = source + ".plain";
    WriteJpeg(plain, MakePattern(64, 48, 3));
    std::vector<uint8_t> bytes = ReadFileBytes(plain);
    // The explicit length 29 keeps the NUL that ends the XMP header inside the string. The packet
    // gives exif:Make twice, and the test expects the XMP not to be readable.
    const std::string xmp =
        std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "xmlns:exif='http://ns.adobe.com/exif/1.0/'><exif:Make>A</exif:Make>"
        "<exif:Make>B</exif:Make></rdf:Description></rdf:RDF></x:xmpmeta>";
    // A JPEG segment's length counts its own two bytes but not the marker. It is written high byte
    // first.
    const size_t length = xmp.size() + 2;
    std::vector<uint8_t> segment = {0xFF, 0xE1, static_cast<uint8_t>(length >> 8),
                                    static_cast<uint8_t>(length & 0xFF)};
    segment.insert(segment.end(), xmp.begin(), xmp.end());
    // Inserting at offset 2 puts the APP1 segment straight after the start-of-image marker.
    bytes.insert(bytes.begin() + 2, segment.begin(), segment.end());
    WriteFileBytes(source, bytes);

    const Outcome run = RunTool({"--keep-metadata", "--to", m_dir.File("out.jpg"), source});

    EXPECT_EQ(0, run.status);
    // Exact equality proves the whole stderr is this one warning line and that the run still
    // succeeds.
    EXPECT_EQ(run.err, "tolvane-convert: '" + source +
                           "': converted, but its metadata was not kept in full (the XMP could "
                           "not be read)\n");
}

// ---- batches ----------------------------------------------------------------------

// The issue's own example, as a user types it.
TEST_F(ConvertTool, SharingATreeOfPhotos) {
    MakeFolder(m_dir.File("Photos"));
    MakeFolder(m_dir.File("Photos/2021"));
    WriteCameraPhoto(m_dir.File("Photos/a.jpg"), 2400, 1600);
    WriteCameraPhoto(m_dir.File("Photos/2021/b.jpg"), 1200, 900);
    WriteSamplePng(m_dir.File("Photos/2021/c.png"), 300, 200);

    // The run happens in m_dir, so the relative "Photos/" and "shared/" resolve there. With -r,
    // the subfolder layout is repeated under the output folder.
    const Outcome run = RunTool({"-r", "--long-edge", "2048", "--keep-metadata", "--max-bytes",
                                 "1M", "-o", "shared/", "Photos/"},
                                m_dir.Path());

    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_THAT(run.err, IsEmpty());
    EXPECT_THAT(run.out, AllOf(StartsWith("files converted: 3, failed: 0, skipped: 0"),
                               HasSubstr("; quality: ")));
    const Picture a = ReadJpeg(m_dir.File("shared/a.jpg"));
    EXPECT_EQ(2048, a.width);
    // 2400×1600 scaled to a long edge of 2048 gives 1600 × 2048 / 2400 = 1365.33, written as 1365.
    EXPECT_EQ(1365, a.height);
    // 1200 is below 2048, so b.jpg keeps its width.
    EXPECT_EQ(1200, ReadJpeg(m_dir.File("shared/2021/b.jpg")).width);
    // The PNG's output keeps its full name, extension included, yet holds a JPEG.
    EXPECT_EQ(300, ReadJpeg(m_dir.File("shared/2021/c.png")).width);
    for (const char* name : {"shared/a.jpg", "shared/2021/b.jpg"}) {
        EXPECT_LE(SizeOf(m_dir.File(name)), 1024u * 1024u) << name;
        const Metadata metadata = ReadMetadata(m_dir.File(name));
        EXPECT_TRUE(Has(metadata, "Exif.Photo.DateTimeOriginal")) << name;
        // --keep-metadata without --keep-location keeps the date but drops the latitude.
        EXPECT_FALSE(Has(metadata, "Exif.GPSInfo.GPSLatitude")) << name;
    }
}

// The quality chosen for each file is in the report, the lowest and the
// highest in the summary; a file that cannot fit fails with its own code.
TEST_F(ConvertTool, JsonGivesTheQualityChosen) {
    WriteJpeg(m_dir.File("big.jpg"), MakeTexture(800, 600, 3), 95);
    WriteJpeg(m_dir.File("small.jpg"), MakeTexture(160, 120, 3), 95);
    WriteJpeg(m_dir.File("flat.jpg"), MakePattern(40, 30, 3), 95);
    WriteJpeg(m_dir.File("huge.jpg"), MakeTexture(3000, 2000, 3), 95);

    // Quality 90 is the ceiling, and each file is lowered only as far as 20K requires.
    const Outcome run = RunTool({"--json", "-q", "90", "--max-bytes", "20K", "-o", "out",
                                 "big.jpg", "small.jpg", "flat.jpg", "huge.jpg"},
                                m_dir.Path());

    // Status 1 because one file of the batch fails while the others convert.
    EXPECT_EQ(1, run.status);
    EXPECT_THAT(run.err, HasSubstr("'huge.jpg': no JPEG of it fits in the bytes allowed"));
    const nlohmann::json report = nlohmann::json::parse(run.out);
    const nlohmann::json& files = report["files"];
    ASSERT_EQ(4u, files.size());
    // The report lists the files in argument order, so indexes 0, 2 and 3 are big, flat and huge.
    const int big = files[0]["quality"];
    EXPECT_LT(big, 90);
    EXPECT_GE(big, 1);
    // Being the flat 40×30 file that keeps 90 also makes 90 the highest quality in the summary.
    EXPECT_EQ(90, files[2]["quality"]) << "a flat picture fits as asked";
    EXPECT_EQ("failed", files[3]["status"]);
    EXPECT_EQ("does-not-fit", files[3]["reason"]["code"]);
    // A failed file has a null quality and is left out of the lowest and highest.
    EXPECT_TRUE(files[3]["quality"].is_null());
    // The summary's lowest must equal big's quality, so no converted file went lower than big.
    EXPECT_EQ(big, report["summary"]["lowest_quality"]);
    EXPECT_EQ(90, report["summary"]["highest_quality"]);
    EXPECT_FALSE(PathExists(m_dir.File("out/huge.jpg")));
}

TEST_F(ConvertTool, TheSummaryGivesTheQualitiesOnlyUnderABudget) {
    WriteJpeg(m_dir.File("a.jpg"), MakeTexture(400, 300, 3), 95);
    const Outcome plain = RunTool({"-o", "plain", "a.jpg"}, m_dir.Path());
    // Without --max-bytes, the summary names no quality at all.
    EXPECT_THAT(plain.out, Not(HasSubstr("quality")));
    const Outcome budget = RunTool({"-q", "80", "--max-bytes", "1M", "-o", "budget", "a.jpg"},
                                   m_dir.Path());
    // A 1M budget leaves the asked 80 unchanged, and the quality ends the summary line.
    EXPECT_THAT(budget.out, EndsWith("; quality: 80\n"));
}

// ---- refused ------------------------------------------------------------------------

struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    const char* words;
};
void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class SharingUsage : public ConvertTool, public ::testing::WithParamInterface<RefusedCase> {};

// The source a.png is never created, so the refusal comes from the options alone. An empty folder
// afterwards shows that not even an output was made.
TEST_P(SharingUsage, IsRefusedWithStatus2) {
    const Outcome run = RunTool(GetParam().args, m_dir.Path());
    EXPECT_EQ(2, run.status);
    EXPECT_THAT(run.err, HasSubstr(GetParam().words));
    EXPECT_THAT(ListFolder(m_dir.Path()), IsEmpty());
}

// Size texts are quoted back in the message, while the other refusals name the option concerned;
// --keep-location is refused unless --keep-metadata is given as well.
const RefusedCase kRefusedCases[] = {
    {"long_edge_zero", {"--long-edge", "0", "a.png"}, "--long-edge"},
    {"long_edge_negative", {"--long-edge", "-5", "a.png"}, "--long-edge"},
    {"long_edge_not_a_number", {"--long-edge", "big", "a.png"}, "--long-edge"},
    {"max_bytes_zero", {"--max-bytes", "0", "a.png"}, "'0' is not a size"},
    {"max_bytes_fraction", {"--max-bytes", "1.5M", "a.png"}, "'1.5M' is not a size"},
    {"max_bytes_gigabytes", {"--max-bytes", "1G", "a.png"}, "'1G' is not a size"},
    {"location_without_metadata", {"--keep-location", "a.png"}, "--keep-metadata"},
};
INSTANTIATE_TEST_SUITE_P(Errors, SharingUsage, ::testing::ValuesIn(kRefusedCases), CaseName());

}  // namespace
}  // namespace tolvane::test
