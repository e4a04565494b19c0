#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

namespace tolvane {

// The size of the canvas a HEIF's primary picture is put together on when
// it is a grid of tiles or an overlay: the output size its item data
// declares. libheif allocates that canvas before it checks anything more
// than a fixed 32768 x 32768, and does not report it (the picture's size it
// reports comes from another box), so a file of a few hundred bytes can
// make it allocate gigabytes; the reader checks the size first.
struct HeifCanvas {
    uint32_t width = 0;
    uint32_t height = 0;
};

// Reads the 'meta' box of the file (`size` bytes) for its primary item and
// gives the largest output size in the item data of the grids and overlays
// it is made of, itself included (a grid's tile may be an overlay, with a
// canvas of its own). Nothing for a primary picture made of no grid or
// overlay, and for boxes that cannot be read this way (libheif then finds
// what is wrong with them). `unreadable`, when given, tells whether the
// canvas of one of those grids or overlays could not be read from its data
// (cut short, or placed where no valid 'iloc' puts it): how much libheif
// would allocate for it is then unknown.
std::optional<HeifCanvas> PrimaryCanvas(std::FILE* file, uint64_t size, bool* unreadable = nullptr);

// Whether every item the primary picture is made of (a grid's tiles, an
// overlay's or an identity transform's pictures, and theirs) is there and
// is a picture libheif decodes. libheif 1.15 ends the whole process (a
// failed assertion) when it decodes a picture made of an item that is not
// one, so the reader refuses such a file first. True for a primary picture
// that is made of nothing, and for boxes that cannot be read this way.
bool PrimaryPartsArePictures(std::FILE* file, uint64_t size);

}  // namespace tolvane
