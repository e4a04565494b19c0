// The engine linked whole into one program (the tests, the fuzz targets,
// the benchmarks): the modules are part of it.

#include "engine/modules.h"

namespace tolvane {

const ResizeModule* Resize() {
    return TolvaneResizeModule();
}

const MetadataModule* Metadata() {
    return TolvaneMetadataModule();
}

const HeifModule* Heif() {
    return TolvaneHeifModule();
}

void SetUpModuleLibraries() {
    TolvaneResizeModule()->setUp();
    TolvaneMetadataModule()->setUp();
}

}  // namespace tolvane
