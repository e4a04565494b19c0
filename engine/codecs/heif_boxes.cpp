#include "engine/codecs/heif_boxes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "engine/platform/file_system.h"

namespace tolvane {
namespace {

// A 'meta' box holds item descriptions, not pixels: a few hundred bytes, a
// few kilobytes with a large ICC profile or many tiles. One larger than this
// is left to libheif.
constexpr uint64_t kLargestMeta = uint64_t{1} << 20;
// The grid's and the overlay's fields up to their output size.
constexpr std::size_t kDerivedHeader = 32;
// Pictures made of pictures are followed this many levels down; libheif
// refuses deeper or looping ones.
constexpr int kDeepestParts = 8;

// Big-endian fields read one after the other; reading past the end sets
// `failed` and gives 0, so a parser checks once at the end of a step.
class Fields {
  public:
    explicit Fields(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    uint64_t Read(std::size_t count) {
        if (count > 8 || m_at + count > m_bytes.size()) {
            m_failed = true;
            m_at = m_bytes.size();
            return 0;
        }
        uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            value = (value << 8) | m_bytes[m_at++];
        }
        return value;
    }
    uint32_t Read32() { return static_cast<uint32_t>(Read(4)); }
    uint16_t Read16() { return static_cast<uint16_t>(Read(2)); }
    uint8_t Read8() { return static_cast<uint8_t>(Read(1)); }
    void Skip(std::size_t count) {
        if (m_at + count > m_bytes.size()) {
            m_failed = true;
            m_at = m_bytes.size();
            return;
        }
        m_at += count;
    }
    bool Failed() const { return m_failed; }
    bool AtEnd() const { return m_at >= m_bytes.size(); }
    std::size_t At() const { return m_at; }
    std::span<const uint8_t> Rest() const { return m_bytes.subspan(m_at); }

  private:
    std::span<const uint8_t> m_bytes;
    std::size_t m_at = 0;
    bool m_failed = false;
};

constexpr uint32_t FourCc(const char (&code)[5]) {
    return (uint32_t{static_cast<uint8_t>(code[0])} << 24) |
           (uint32_t{static_cast<uint8_t>(code[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(code[2])} << 8) | uint32_t{static_cast<uint8_t>(code[3])};
}

// One box: its type and payload, within the bytes it was found in.
struct Box {
    uint32_t type = 0;
    std::span<const uint8_t> payload;
};

// The next box of `fields`; false at the end or for a box that runs past it.
bool NextBox(Fields& fields, Box& box) {
    if (fields.AtEnd()) {
        return false;
    }
    const std::size_t start = fields.At();
    uint64_t size = fields.Read32();
    box.type = fields.Read32();
    if (size == 1) {
        size = fields.Read(8);
    } else if (size == 0) {
        size = fields.At() - start + fields.Rest().size();
    }
    const std::size_t header = fields.At() - start;
    if (fields.Failed() || size < header || size - header > fields.Rest().size()) {
        return false;
    }
    box.payload = fields.Rest().subspan(0, static_cast<std::size_t>(size - header));
    fields.Skip(static_cast<std::size_t>(size - header));
    return true;
}

// Where an item's data begins: the first extent, in the file or in 'idat'.
struct ItemPlace {
    bool found = false;
    bool inIdat = false;
    uint64_t offset = 0;
};

// iloc, versions 0 to 2: the place of `item`'s first extent.
ItemPlace FindItem(std::span<const uint8_t> iloc, uint32_t item) {
    Fields fields(iloc);
    const uint8_t version = fields.Read8();
    fields.Skip(3);
    const uint8_t sizes = fields.Read8();
    const uint8_t more = fields.Read8();
    const std::size_t offsetSize = sizes >> 4;
    const std::size_t lengthSize = sizes & 0x0F;
    const std::size_t baseOffsetSize = more >> 4;
    const std::size_t indexSize = version >= 1 ? (more & 0x0F) : 0;
    const uint32_t count = version < 2 ? fields.Read16() : fields.Read32();
    for (uint32_t i = 0; i < count && !fields.Failed(); ++i) {
        const uint32_t id = version < 2 ? fields.Read16() : fields.Read32();
        const uint8_t method = version >= 1 ? static_cast<uint8_t>(fields.Read16() & 0x0F) : 0;
        fields.Skip(2);  // data reference index
        const uint64_t base = fields.Read(baseOffsetSize);
        const uint16_t extents = fields.Read16();
        for (uint16_t e = 0; e < extents && !fields.Failed(); ++e) {
            fields.Skip(indexSize);
            const uint64_t offset = fields.Read(offsetSize);
            fields.Skip(lengthSize);
            if (id == item && e == 0 && !fields.Failed() && method <= 1) {
                return ItemPlace{true, method == 1, base + offset};
            }
        }
    }
    return {};
}

// iinf: the type of `item`, from its infe box of version 2 or 3.
uint32_t ItemType(std::span<const uint8_t> iinf, uint32_t item) {
    Fields fields(iinf);
    const uint8_t version = fields.Read8();
    fields.Skip(3);
    fields.Skip(version == 0 ? 2 : 4);
    Box infe;
    while (!fields.Failed() && NextBox(fields, infe)) {
        if (infe.type != FourCc("infe")) {
            continue;
        }
        Fields entry(infe.payload);
        const uint8_t entryVersion = entry.Read8();
        entry.Skip(3);
        if (entryVersion < 2) {
            continue;
        }
        const uint32_t id = entryVersion == 2 ? entry.Read16() : entry.Read32();
        entry.Skip(2);  // protection index
        const uint32_t type = entry.Read32();
        if (!entry.Failed() && id == item) {
            return type;
        }
    }
    return 0;
}

// The output size in a grid's or an overlay's data: version, flags (bit 0:
// 32-bit sizes), then the grid's rows and columns less one, or the
// overlay's fill colour, four 16-bit values.
std::optional<HeifCanvas> DerivedSize(uint32_t type, std::span<const uint8_t> data) {
    Fields fields(data);
    fields.Skip(1);
    const uint8_t flags = fields.Read8();
    fields.Skip(type == FourCc("grid") ? 2 : 8);
    const std::size_t sizeBytes = (flags & 1) != 0 ? 4 : 2;
    const auto width = static_cast<uint32_t>(fields.Read(sizeBytes));
    const auto height = static_cast<uint32_t>(fields.Read(sizeBytes));
    if (fields.Failed()) {
        return std::nullopt;
    }
    return HeifCanvas{width, height};
}

// The item boxes of the file's 'meta' box, read whole into `bytes`.
struct MetaBoxes {
    std::vector<uint8_t> bytes;
    uint32_t primary = 0;
    std::span<const uint8_t> iinf;
    std::span<const uint8_t> iloc;
    std::span<const uint8_t> idat;
    std::span<const uint8_t> iref;
};

bool ReadMeta(std::FILE* file, uint64_t size, MetaBoxes& meta) {
    // The top-level boxes up to 'meta', by their headers alone.
    uint64_t offset = 0;
    uint64_t metaSize = 0;
    while (offset + 16 <= size) {
        std::array<uint8_t, 16> header{};
        if (platform::ReadAt(file, offset, header.data(), header.size()) != header.size()) {
            return false;
        }
        Fields fields(header);
        uint64_t boxSize = fields.Read32();
        const uint32_t type = fields.Read32();
        if (boxSize == 1) {
            boxSize = fields.Read(8);
        } else if (boxSize == 0) {
            boxSize = size - offset;
        }
        if (boxSize < fields.At() || boxSize > size - offset) {
            return false;
        }
        if (type == FourCc("meta")) {
            metaSize = boxSize;
            break;
        }
        offset += boxSize;
    }
    if (metaSize == 0 || metaSize > kLargestMeta) {
        return false;
    }
    try {
        meta.bytes.resize(static_cast<std::size_t>(metaSize));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (platform::ReadAt(file, offset, meta.bytes.data(), meta.bytes.size()) != meta.bytes.size()) {
        return false;
    }
    Fields top(meta.bytes);
    Box metaBox;
    if (!NextBox(top, metaBox)) {
        return false;
    }
    // A full box: version and flags, then the item boxes.
    Fields children(metaBox.payload);
    children.Skip(4);
    bool havePrimary = false;
    Box box;
    while (!children.Failed() && NextBox(children, box)) {
        // The first box of each type counts, as for libheif.
        if (box.type == FourCc("pitm") && !havePrimary) {
            Fields pitm(box.payload);
            const uint8_t version = pitm.Read8();
            pitm.Skip(3);
            meta.primary = version == 0 ? pitm.Read16() : pitm.Read32();
            havePrimary = !pitm.Failed();
        } else if (box.type == FourCc("iinf") && meta.iinf.empty()) {
            meta.iinf = box.payload;
        } else if (box.type == FourCc("iloc") && meta.iloc.empty()) {
            meta.iloc = box.payload;
        } else if (box.type == FourCc("idat") && meta.idat.empty()) {
            meta.idat = box.payload;
        } else if (box.type == FourCc("iref") && meta.iref.empty()) {
            meta.iref = box.payload;
        }
    }
    return havePrimary;
}

bool Derived(uint32_t type) {
    return type == FourCc("grid") || type == FourCc("iovl") || type == FourCc("iden");
}

// Pictures libheif 1.15 decodes: HEVC and AV1 coded ones, and those made
// of others.
bool Picture(uint32_t type) {
    return type == FourCc("hvc1") || type == FourCc("av01") || Derived(type);
}

// iref, versions 0 and 1: the items `item` is made of ('dimg'). Read as
// libheif reads it: each reference's header, then its fields one after the
// other, whatever size the header gives; a reference cut short still counts
// with the items it names.
std::vector<uint32_t> Parts(std::span<const uint8_t> iref, uint32_t item) {
    std::vector<uint32_t> parts;
    Fields fields(iref);
    const uint8_t version = fields.Read8();
    fields.Skip(3);
    const std::size_t idBytes = version == 0 ? 2 : 4;
    while (!fields.AtEnd() && !fields.Failed()) {
        const uint32_t size = fields.Read32();
        const uint32_t type = fields.Read32();
        if (size == 1) {
            fields.Skip(8);
        }
        if (type == FourCc("uuid")) {
            fields.Skip(16);
        }
        const auto from = static_cast<uint32_t>(fields.Read(idBytes));
        const uint16_t count = fields.Read16();
        for (uint16_t i = 0; i < count && !fields.Failed(); ++i) {
            const auto to = static_cast<uint32_t>(fields.Read(idBytes));
            if (!fields.Failed() && type == FourCc("dimg") && from == item) {
                parts.push_back(to);
            }
        }
    }
    return parts;
}

// Whether every item `item` is made of is a picture, through parts made of
// parts, down to `depth` levels (libheif refuses deeper or looping ones).
bool PartsArePictures(const MetaBoxes& meta, uint32_t item, int depth) {
    if (depth == 0) {
        return true;
    }
    for (const uint32_t part : Parts(meta.iref, item)) {
        const uint32_t type = ItemType(meta.iinf, part);
        if (!Picture(type) || (Derived(type) && !PartsArePictures(meta, part, depth - 1))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool PrimaryPartsArePictures(std::FILE* file, uint64_t size) {
    MetaBoxes meta;
    if (!ReadMeta(file, size, meta)) {
        return true;  // libheif finds what is wrong with the file
    }
    return !Derived(ItemType(meta.iinf, meta.primary)) ||
           PartsArePictures(meta, meta.primary, kDeepestParts);
}

namespace {

// The canvas of item `item` of `type`, a grid or an overlay, from its data.
std::optional<HeifCanvas> ItemCanvas(std::FILE* file, uint64_t size, const MetaBoxes& meta,
                                     uint32_t item, uint32_t type) {
    const ItemPlace place = FindItem(meta.iloc, item);
    if (!place.found) {
        return std::nullopt;
    }
    std::array<uint8_t, kDerivedHeader> data{};
    std::size_t got = 0;
    if (place.inIdat) {
        if (place.offset < meta.idat.size()) {
            got = std::min<std::size_t>(data.size(),
                                        meta.idat.size() - static_cast<std::size_t>(place.offset));
            std::memcpy(data.data(), meta.idat.data() + place.offset, got);
        }
    } else if (place.offset < size) {
        got = platform::ReadAt(file, place.offset, data.data(), data.size());
    }
    return DerivedSize(type, std::span<const uint8_t>(data.data(), got));
}

uint64_t Area(const HeifCanvas& canvas) {
    return uint64_t{canvas.width} * canvas.height;
}

// The largest canvas of `item` and of the pictures it is made of, down to
// `depth` levels: a grid's tile may itself be an overlay.
std::optional<HeifCanvas> LargestCanvas(std::FILE* file, uint64_t size, const MetaBoxes& meta,
                                        uint32_t item, int depth, bool& unreadable) {
    const uint32_t type = ItemType(meta.iinf, item);
    std::optional<HeifCanvas> largest;
    if (type == FourCc("grid") || type == FourCc("iovl")) {
        largest = ItemCanvas(file, size, meta, item, type);
        unreadable = unreadable || !largest;
    }
    if (depth == 0 || !Derived(type)) {
        return largest;
    }
    for (const uint32_t part : Parts(meta.iref, item)) {
        const std::optional<HeifCanvas> canvas =
            LargestCanvas(file, size, meta, part, depth - 1, unreadable);
        if (canvas && (!largest || Area(*canvas) > Area(*largest))) {
            largest = canvas;
        }
    }
    return largest;
}

}  // namespace

std::optional<HeifCanvas> PrimaryCanvas(std::FILE* file, uint64_t size, bool* unreadable) {
    MetaBoxes meta;
    bool cannotRead = false;
    std::optional<HeifCanvas> largest;
    if (ReadMeta(file, size, meta)) {
        largest = LargestCanvas(file, size, meta, meta.primary, kDeepestParts, cannotRead);
    }
    if (unreadable != nullptr) {
        *unreadable = cannotRead;
    }
    return largest;
}

}  // namespace tolvane
