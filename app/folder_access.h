// Whether the user a server runs as can list a shared folder, told before the server finds out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// A server lists a shared folder only when its user may read and search it
// and search every folder on the way to it; one that may not lists nothing
// there. The server runs as the owner of its store file (the system service
// as `reelhouse`, a user's window or user service as that user), so the
// `shares` command asks on that user's behalf: the current user's own rights
// when it owns the store (access(2), which knows ACLs too), else, when root
// edits another user's store, that user's and groups' permission bits (ACLs
// are not read then).
//
// Windows: no answer; every folder counts as readable.
namespace folder_access {

// A user whose rights count: the store's owner.
struct Reader {
    std::uint32_t uid = 0; // uid_t and gid_t on Linux
    std::uint32_t gid = 0;
    std::string name; // "reelhouse", or the number when the user has no name
};

// The owner of `storePath`, or of its folder while the file does not exist yet.
std::optional<Reader> storeOwner(const std::filesystem::path& storePath);

// The user this process runs as: the one a running server's rights are.
// Nothing on Windows.
std::optional<Reader> currentUser();

// Why `reader` cannot list `folder`: "the user reelhouse cannot search
// /home/ann (drwx------ ann:ann)" (a folder on the way), "cannot read
// /srv/private/ (...)", or "cannot search" it (read but not search rights:
// its names are seen, its files cannot be opened). Nothing when it can, when
// the folder does not exist (the caller says that itself), or on Windows.
std::optional<std::string> problem(const std::string& folder, const Reader& reader);

} // namespace folder_access
