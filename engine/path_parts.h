#pragma once

#include <string_view>

namespace tolvane {

// A path cut at its last "/": the folder with that "/" (empty when the path
// has none) and the name after it. Paths are bytes; UTF-8, and the GBK of
// names made on Chinese systems, never hold the byte '/' inside a character,
// so the last '/' byte is always a separator.
struct PathParts {
    std::string_view folder;
    std::string_view name;
};

inline PathParts SplitPath(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {std::string_view(), path};
    }
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The folder both programs put beside the first picture ("reduced
// pictures"), with its trailing "/".
inline constexpr std::string_view kAutomaticFolderName = "缩小后图/";

}  // namespace tolvane
