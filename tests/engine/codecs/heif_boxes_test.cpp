#include "engine/codecs/heif_boxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tolvane {
namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& to, const Bytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

Bytes Big(uint64_t value, int bytes) {
    Bytes out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
    return out;
}

Bytes Text(const char* text) {
    return Bytes(text, text + std::strlen(text));
}

Bytes MakeBox(const char* type, const Bytes& payload) {
    Bytes box = Big(8 + payload.size(), 4);
    Append(box, Text(type));
    Append(box, payload);
    return box;
}

Bytes MakeFullBox(const char* type, uint8_t version, const Bytes& payload) {
    Bytes body = {version, 0, 0, 0};
    Append(body, payload);
    return MakeBox(type, body);
}

// A file of one item, the primary one, of `type`, with its data in 'idat'
// or in an 'mdat' after the 'meta' box, described by boxes of the given
// versions.
struct ItemFile {
    const char* name;
    const char* type;
    Bytes data;
    bool inIdat;
    uint8_t ilocVersion;
    uint8_t pitmVersion;
    uint8_t infeVersion;
    std::optional<HeifCanvas> expected;
};
void PrintTo(const ItemFile& c, std::ostream* out) {
    *out << c.name;
}

Bytes Meta(const ItemFile& c, uint64_t dataOffset) {
    const int idBytes = c.ilocVersion < 2 ? 2 : 4;
    Bytes iloc = {0x44, 0x00};  // 4-byte offsets and lengths, no base offset, no index
    Append(iloc, Big(1, idBytes));
    Append(iloc, Big(1, idBytes));
    if (c.ilocVersion >= 1) {
        Append(iloc, Big(c.inIdat ? 1 : 0, 2));
    }
    Append(iloc, Big(0, 2));  // data reference
    Append(iloc, Big(1, 2));  // one extent
    Append(iloc, Big(dataOffset, 4));
    Append(iloc, Big(c.data.size(), 4));

    Bytes infe = Big(1, c.infeVersion == 2 ? 2 : 4);
    Append(infe, Big(0, 2));
    Append(infe, Text(c.type));
    infe.push_back(0);
    Bytes iinf = Big(1, 2);
    Append(iinf, MakeFullBox("infe", c.infeVersion, infe));

    Bytes hdlr(4, 0);  // pre-defined
    Append(hdlr, Text("pict"));
    Append(hdlr, Bytes(13, 0));  // reserved, and an empty name
    Bytes children = MakeFullBox("hdlr", 0, hdlr);
    Append(children, MakeFullBox("pitm", c.pitmVersion, Big(1, c.pitmVersion == 0 ? 2 : 4)));
    Append(children, MakeFullBox("iinf", 0, iinf));
    Append(children, MakeFullBox("iloc", c.ilocVersion, iloc));
    if (c.inIdat) {
        Append(children, MakeBox("idat", c.data));
    }
    return MakeFullBox("meta", 0, children);
}

Bytes FileOf(const ItemFile& c) {
    Bytes brands = Text("heic");
    Append(brands, Big(0, 4));  // minor version
    Append(brands, Text("mif1heic"));
    Bytes file = MakeBox("ftyp", brands);
    // Built once to learn where 'mdat' starts, then with that offset.
    const uint64_t metaEnd = file.size() + Meta(c, 0).size();
    Append(file, Meta(c, c.inIdat ? 0 : metaEnd + 8));
    if (!c.inIdat) {
        Append(file, MakeBox("mdat", c.data));
    }
    return file;
}

// version 0, flags, then the grid's rows and columns less one, or the
// overlay's fill colour, then the output size of 16 or 32 bits.
Bytes GridData(uint32_t width, uint32_t height, bool wide) {
    Bytes data = {0, static_cast<uint8_t>(wide ? 1 : 0), 1, 2};
    Append(data, Big(width, wide ? 4 : 2));
    Append(data, Big(height, wide ? 4 : 2));
    return data;
}

Bytes OverlayData(uint32_t width, uint32_t height) {
    Bytes data = {0, 0};
    Append(data, Bytes(8, 0xFF));
    Append(data, Big(width, 2));
    Append(data, Big(height, 2));
    Append(data, Bytes(4, 0));  // the offset of its one picture
    return data;
}

const ItemFile kItemFiles[] = {
    {"grid-in-idat", "grid", GridData(300, 200, false), true, 1, 0, 2, HeifCanvas{300, 200}},
    {"grid-of-32-bit-sizes-in-mdat", "grid", GridData(70000, 3, true), false, 0, 0, 2,
     HeifCanvas{70000, 3}},
    {"overlay-with-32-bit-ids", "iovl", OverlayData(640, 480), true, 2, 1, 3, HeifCanvas{640, 480}},
    {"coded-picture", "hvc1", Bytes(40, 0), false, 1, 0, 2, std::nullopt},
    {"grid-data-cut-short", "grid", Bytes{0, 0, 1, 2, 0x01}, true, 1, 0, 2, std::nullopt},
};

class HeifBoxesTest : public ::testing::TestWithParam<ItemFile> {};

TEST_P(HeifBoxesTest, FindsTheCanvasOfAPrimaryGridOrOverlay) {
    test::ScopedTempDir dir;
    const std::string path = dir.File("item.heif");
    const Bytes bytes = FileOf(GetParam());
    test::WriteFileBytes(path, bytes);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                               std::fclose);
    ASSERT_NE(nullptr, file);
    const std::optional<HeifCanvas> canvas = PrimaryCanvas(file.get(), bytes.size());
    const std::optional<HeifCanvas>& expected = GetParam().expected;
    ASSERT_EQ(expected.has_value(), canvas.has_value());
    if (expected) {
        EXPECT_EQ(expected->width, canvas->width);
        EXPECT_EQ(expected->height, canvas->height);
    }
    // A grid or an overlay whose canvas cannot be read is said to be so.
    bool unreadable = false;
    PrimaryCanvas(file.get(), bytes.size(), &unreadable);
    const std::string type = GetParam().type;
    EXPECT_EQ((type == "grid" || type == "iovl") && !expected.has_value(), unreadable);
    // A file cut inside its 'meta' box tells nothing.
    EXPECT_FALSE(PrimaryCanvas(file.get(), 60, &unreadable).has_value());
    EXPECT_FALSE(unreadable);
}

INSTANTIATE_TEST_SUITE_P(Files, HeifBoxesTest, ::testing::ValuesIn(kItemFiles), test::CaseName());

// ---- what the primary picture is made of -----------------------------------

struct Item {
    uint32_t id;
    const char* type;
};
struct Reference {
    uint32_t from;
    std::vector<uint32_t> to;
};
struct PartsCase {
    const char* name;
    std::vector<Item> items;
    std::vector<Reference> parts;  // 'dimg' references
    uint8_t irefVersion;
    bool partsArePictures;
    // The references' boxes state a size of their own, as a damaged file
    // may: libheif reads the fields after each header all the same.
    uint32_t statedReferenceSize = 0;
};
void PrintTo(const PartsCase& c, std::ostream* out) {
    *out << c.name;
}

// A file whose primary item is item 1, with the given items (infe version
// 2) and references; no data, which the check does not read.
Bytes FileOf(const PartsCase& c) {
    Bytes iinf = Big(c.items.size(), 2);
    for (const Item& item : c.items) {
        Bytes infe = Big(item.id, 2);
        Append(infe, Big(0, 2));
        Append(infe, Text(item.type));
        infe.push_back(0);
        Append(iinf, MakeFullBox("infe", 2, infe));
    }
    const int idBytes = c.irefVersion == 0 ? 2 : 4;
    Bytes iref;
    for (const Reference& reference : c.parts) {
        Bytes entry = Big(reference.from, idBytes);
        Append(entry, Big(reference.to.size(), 2));
        for (const uint32_t to : reference.to) {
            Append(entry, Big(to, idBytes));
        }
        Bytes box = MakeBox("dimg", entry);
        if (c.statedReferenceSize != 0) {
            const Bytes size = Big(c.statedReferenceSize, 4);
            std::copy(size.begin(), size.end(), box.begin());
        }
        Append(iref, box);
    }
    Bytes children = MakeFullBox("pitm", 0, Big(1, 2));
    Append(children, MakeFullBox("iinf", 0, iinf));
    Append(children, MakeFullBox("iref", c.irefVersion, iref));
    Bytes brands = Text("heic");
    Append(brands, Big(0, 4));
    Append(brands, Text("mif1heic"));
    Bytes file = MakeBox("ftyp", brands);
    Append(file, MakeFullBox("meta", 0, children));
    return file;
}

const PartsCase kPartsCases[] = {
    {"coded-picture", {{1, "hvc1"}}, {}, 0, true},
    {"grid-of-hevc-tiles", {{1, "grid"}, {2, "hvc1"}, {3, "hvc1"}}, {{1, {2, 3}}}, 0, true},
    {"identity-of-an-av1-picture", {{1, "iden"}, {2, "av01"}}, {{1, {2}}}, 1, true},
    {"overlay-of-a-grid-of-tiles",
     {{1, "iovl"}, {2, "grid"}, {3, "hvc1"}},
     {{1, {2}}, {2, {3}}},
     0,
     true},
    {"identity-of-an-unknown-item-type", {{1, "iden"}, {2, "hvc2"}}, {{1, {2}}}, 0, false},
    {"grid-with-a-missing-tile", {{1, "grid"}, {2, "hvc1"}}, {{1, {2, 7}}}, 0, false},
    {"grid-of-metadata", {{1, "grid"}, {2, "Exif"}}, {{1, {2}}}, 1, false},
    {"identity-of-an-unknown-item-in-a-reference-of-a-wrong-size",
     {{1, "iden"}, {2, "hv_1"}},
     {{1, {2}}},
     0,
     false,
     0x1000000E},
    {"grid-of-tiles-in-a-reference-of-a-wrong-size",
     {{1, "grid"}, {2, "hvc1"}},
     {{1, {2}}},
     0,
     true,
     3},
    {"overlay-of-a-grid-with-a-missing-tile",
     {{1, "iovl"}, {2, "grid"}, {3, "hvc1"}},
     {{1, {2}}, {2, {3, 9}}},
     0,
     false},
};

class HeifPartsTest : public ::testing::TestWithParam<PartsCase> {};

TEST_P(HeifPartsTest, TellsWhetherThePrimaryPictureIsMadeOfPictures) {
    test::ScopedTempDir dir;
    const std::string path = dir.File("parts.heif");
    const Bytes bytes = FileOf(GetParam());
    test::WriteFileBytes(path, bytes);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                               std::fclose);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(GetParam().partsArePictures, PrimaryPartsArePictures(file.get(), bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(Files, HeifPartsTest, ::testing::ValuesIn(kPartsCases), test::CaseName());

}  // namespace
}  // namespace tolvane
