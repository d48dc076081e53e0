// What `reelhouse shares` and `reelhouse settings` share.
#include "app/store_command.h"

#include <cerrno>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "app/folder_access.h"
#include "app/server_lock.h"
#include "catalogue/directory_list.h"
#include "catalogue/directory_store.h"
#include "server/log_text.h"

namespace fs = std::filesystem;

namespace store_command {
namespace {

bool isTerminal(std::FILE* stream) {
#ifdef _WIN32
    return ::_isatty(::_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) == 1;
#endif
}

} // namespace

// With -0 the stream is not even asked whether it is a terminal, so the bytes stay exact on a
// terminal too.
Output::Output(std::FILE* out, bool nulSeparated)
    : out_(out), nulSeparated_(nulSeparated), terminal_(!nulSeparated && isTerminal(out)) {}

void Output::record(std::initializer_list<std::string_view> fields) {
    std::size_t i = 0;
    for (const std::string_view field : fields) {
        const std::string shown = terminal_ ? log_text::Showable(field, std::string::npos) : std::string(field);
        std::fwrite(shown.data(), 1, shown.size(), out_);
        const bool last = ++i == fields.size();
        // The fields "3", "/films/" and "*.avi" come out as 3, tab, /films/, tab, *.avi, line
        // feed; with -0 each of the three ends in a NUL and no line feed follows.
        std::fputc(nulSeparated_ ? '\0' : last ? '\n' : '\t', out_);
    }
}

void complain(std::FILE* err, std::string_view message) {
    std::fprintf(err, "reelhouse: %s\n", log_text::Showable(message, std::string::npos).c_str());
}

std::optional<directory_store::Contents> read(const fs::path& storePath, std::FILE* err) {
    std::error_code error;
    // Only a definite "not found" counts as an empty list. When the status itself fails, for want
    // of permission say, the type is another one and load() gets to tell the reason.
    if (fs::status(storePath, error).type() == fs::file_type::not_found) return directory_store::Contents{};
    Expected<directory_store::Contents, directory_store::LoadFailure> loaded =
        directory_store::load(storePath, DirectoryList::kFieldWidth);
    if (!loaded) {
        complain(err, loaded.error());
        return std::nullopt;
    }
    return std::move(loaded.value());
}

// Wraps `change` to learn whether it altered anything, runs it through the locked update, and only
// after a successful save deals with the file's owner and a running server.
bool update(const fs::path& storePath, const std::function<Expected<void>(directory_store::Contents&)>& change,
            std::FILE* err) {
    // Looked up before the update: the save renames a new file over the old one, and when root
    // runs this the old owner could not be read from it afterwards.
    const std::optional<folder_access::Reader> owner = folder_access::storeOwner(storePath);
    bool changed = false;
    const auto changeSeen = [&](directory_store::Contents& contents) -> Expected<void> {
        const directory_store::Contents before = contents;
        Expected<void> done = change(contents);
        // A change that succeeds but leaves rows and settings as they were, such as adding a row
        // already held, does not count, so no server is mentioned.
        changed = done && (contents.rows != before.rows || contents.settings != before.settings);
        return done;
    };
    if (const Expected<void> updated = directory_store::update(storePath, DirectoryList::kFieldWidth, changeSeen);
        !updated) {
        complain(err, updated.error() + "; nothing changed");
        return false;
    }
#ifndef _WIN32 // no file owners to give back on Windows
    // A store of root's own user and group needs no chown. A failed chown is told but still
    // returns true, because the change itself is already on disk.
    if (owner && ::geteuid() == 0 && (owner->uid != 0 || owner->gid != 0)) {
        if (::chown(storePath.c_str(), owner->uid, owner->gid) != 0)
            complain(err, "give " + storePath.string() + " back to its owner: " +
                              std::error_code(errno, std::generic_category()).message());
    }
#endif
    if (changed) {
        if (const std::optional<server_lock::Holder> server = server_lock::holder(storePath))
            complain(err, server_lock::pickedUp(*server));
    }
    return true;
}

} // namespace store_command
