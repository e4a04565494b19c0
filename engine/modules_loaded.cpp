// The engine's shared library: each module is loaded from the engine's own
// folder the first time a conversion asks for it, and stays loaded.

#include <atomic>
#include <mutex>

#include "engine/modules.h"
#include "engine/platform/modules.h"

namespace tolvane {
namespace {

std::atomic<bool> g_setUpWanted{false};

template <typename Table>
struct Slot {
    std::once_flag once;
    const Table* table = nullptr;
};

// A module whose table has a set-up applies the program's choice as it
// loads, before any conversion can use it.
template <typename Table>
void SetUpOnLoad(const Table* table) {
    if constexpr (requires { table->setUp; }) {
        if (table != nullptr && g_setUpWanted.load()) {
            table->setUp();
        }
    }
}

template <typename Table>
const Table* Load(Slot<Table>& slot, const char* fileName, const char* entry) {
    std::call_once(slot.once, [&] {
        using Entry = const Table* (*)();
        if (void* found = platform::LoadModuleFunction(fileName, entry)) {
            slot.table = reinterpret_cast<Entry>(found)();
            SetUpOnLoad(slot.table);
        }
    });
    return slot.table;
}

Slot<ResizeModule> g_resize;
Slot<MetadataModule> g_metadata;
Slot<HeifModule> g_heif;

}  // namespace

const ResizeModule* Resize() {
    return Load(g_resize, "libtolvane_resize.so", "TolvaneResizeModule");
}

const MetadataModule* Metadata() {
    return Load(g_metadata, "libtolvane_metadata.so", "TolvaneMetadataModule");
}

const HeifModule* Heif() {
    return Load(g_heif, "libtolvane_heif.so", "TolvaneHeifModule");
}

// Called by a program before its first conversion, so no module is loaded
// yet; those loaded later set themselves up.
void SetUpModuleLibraries() {
    g_setUpWanted.store(true);
}

}  // namespace tolvane
