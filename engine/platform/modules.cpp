#include "engine/platform/modules.h"

#include <dlfcn.h>

#include <string>

namespace tolvane::platform {

void* LoadModuleFunction(const char* fileName, const char* entry) {
    // The engine's own file, found through an address inside it.
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&LoadModuleFunction), &info) == 0 ||
        info.dli_fname == nullptr) {
        return nullptr;
    }
    std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    path =
        slash == std::string::npos ? std::string(fileName) : path.substr(0, slash + 1) + fileName;
    // RTLD_LOCAL: the module's libraries stay out of everyone else's way;
    // RTLD_NOW: a module that cannot be bound fails here, not mid-picture.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        return nullptr;
    }
    return dlsym(module, entry);
}

}  // namespace tolvane::platform
