#include "engine/convert.h"
#include "engine/modules.h"

// A program's own choice, made once before any conversion: the libraries'
// process-wide logs and toolkits, set up in each module as it is loaded.
extern "C" void ConvertSetUpLibraries(void) {
    tolvane::SetUpModuleLibraries();
}
