#pragma once

// Loading the engine's own modules: shared objects that live beside the
// engine's library.

namespace tolvane::platform {

// Loads the module `fileName` from the folder the engine's library was
// loaded from (once; it is never unloaded) and gives the address of its
// function `entry`; null when either cannot be found. Safe on any thread.
void* LoadModuleFunction(const char* fileName, const char* entry);

}  // namespace tolvane::platform
