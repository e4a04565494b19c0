#pragma once

#include <iosfwd>
#include <string>

namespace tolvane::test {

// A picture file of one kind the reader chain reads, written at a given
// size (Photo CD packs have their one fixed size). Together the kinds cover
// every reader and the paths through them: each depth the image buffer
// takes, rows stored bottom-up, interlacing, tiles, quarter turns, colour
// profiles.
struct SourceKind {
    const char* name;
    void (*write)(const std::string& path, int width, int height);
    bool sized;  // false: the picture has a fixed, large size
    // The reader hands rows on as it decodes them; false for pictures it
    // can only hand on whole (turned upright after decoding).
    bool streams = true;
};
void PrintTo(const SourceKind& kind, std::ostream* out);

// One kind of each reader.
extern const SourceKind kSourceKinds[8];
// Those and the variants of each reader.
extern const SourceKind kEverySourceKind[29];

}  // namespace tolvane::test
