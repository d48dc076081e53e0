// Whether the user a server runs as can list a shared folder: access(2), or permission bits for another user.
#include "app/folder_access.h"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace folder_access {
namespace {

std::string userName(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry ? entry->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return entry ? entry->gr_name : std::to_string(gid);
}

// "drwx------ ann:ann", as ls shows a folder.
std::string describe(const struct stat& info) {
    std::string bits = "d---------";
    static constexpr mode_t kBits[] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    for (std::size_t i = 0; i < std::size(kBits); ++i) {
        if (info.st_mode & kBits[i]) bits[i + 1] = "rwx"[i % 3];
    }
    return bits + " " + userName(info.st_uid) + ":" + groupName(info.st_gid);
}

// The groups `reader` belongs to, its own group first.
std::vector<gid_t> groupsOf(const Reader& reader) {
    std::vector<gid_t> groups(64);
    const passwd* entry = ::getpwuid(reader.uid);
    if (!entry) return {reader.gid};
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(entry->pw_name, reader.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        ::getgrouplist(entry->pw_name, reader.gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    return groups;
}

// Whether the permission bits give `reader` every right of `wanted` (R_OK, X_OK).
bool allowed(const struct stat& info, const Reader& reader, const std::vector<gid_t>& groups, int wanted) {
    if (reader.uid == 0) return true;
    int shift = 0; // others
    if (info.st_uid == reader.uid)
        shift = 6;
    else if (std::find(groups.begin(), groups.end(), info.st_gid) != groups.end())
        shift = 3;
    const int granted = static_cast<int>((info.st_mode >> shift) & 07);
    return (granted & wanted) == wanted;
}

} // namespace

std::optional<Reader> storeOwner(const fs::path& storePath) {
    struct stat info {};
    if (::stat(storePath.c_str(), &info) != 0 && ::stat(storePath.parent_path().c_str(), &info) != 0)
        return std::nullopt;
    return Reader{info.st_uid, info.st_gid, userName(info.st_uid)};
}

std::optional<Reader> currentUser() {
    return Reader{::geteuid(), ::getegid(), userName(::geteuid())};
}

std::optional<std::string> problem(const std::string& folder, const Reader& reader) {
    const std::string who = "the user " + reader.name;
    const fs::path normal = fs::path(folder).lexically_normal();
    const fs::path target = normal.has_filename() ? normal : normal.parent_path();
    // "cannot read" or "cannot search" the folder itself, whichever right it lacks.
    const auto lacking = [&](const struct stat& info, bool canRead) {
        return who + (canRead ? " cannot search " : " cannot read ") + folder + " (" + describe(info) + ")";
    };

    if (reader.uid == ::geteuid()) {
        if (::access(folder.c_str(), R_OK | X_OK) == 0) return std::nullopt;
        if (errno != EACCES) return std::nullopt; // missing: the caller says that itself
        // The first folder on the way that cannot be searched hides the rest.
        fs::path walked;
        for (const fs::path& part : target.parent_path()) {
            walked /= part;
            struct stat info {};
            if (::access(walked.c_str(), X_OK) != 0 && ::stat(walked.c_str(), &info) == 0)
                return who + " cannot search " + walked.string() + " (" + describe(info) + ")";
        }
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
        return lacking(info, ::access(folder.c_str(), R_OK) == 0);
    }

    struct stat targetInfo {};
    if (::stat(folder.c_str(), &targetInfo) != 0 || !S_ISDIR(targetInfo.st_mode)) return std::nullopt;
    // Every folder on the way must be searchable, the folder itself readable and searchable.
    const std::vector<gid_t> groups = groupsOf(reader);
    fs::path walked;
    for (const fs::path& part : target.parent_path()) {
        walked /= part;
        struct stat info {};
        if (::stat(walked.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
        if (!allowed(info, reader, groups, X_OK))
            return who + " cannot search " + walked.string() + " (" + describe(info) + ")";
    }
    if (!allowed(targetInfo, reader, groups, R_OK | X_OK))
        return lacking(targetInfo, allowed(targetInfo, reader, groups, R_OK));
    return std::nullopt;
}

} // namespace folder_access
