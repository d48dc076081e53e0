// Whether a shared folder can be listed: Windows keeps no owners the command could act for.
#include "app/folder_access.h"

namespace folder_access {

std::optional<Reader> storeOwner(const std::filesystem::path&) {
    return std::nullopt;
}

std::optional<Reader> currentUser() {
    return std::nullopt;
}

std::optional<std::string> problem(const std::string&, const Reader&) {
    return std::nullopt;
}

} // namespace folder_access
