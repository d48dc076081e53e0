// What server_lock's platform parts give its shared part.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/server_lock.h"

namespace server_lock {

// The lock file's operations, one implementation per platform.
class LockFile {
public:
    enum class Attempt { Held, Busy, Unavailable };
    // One try at the lock on `file` for `lock`, made when missing, never
    // waiting; `cause` says why when Unavailable.
    static Attempt tryLock(Lock& lock, const std::filesystem::path& file, std::string& cause);
    // Replaces the text of the file `lock` holds.
    static void write(Lock& lock, std::string_view text);
    // Whether another holds the lock on `file`; false when it cannot be opened.
    static bool lockedElsewhere(const std::filesystem::path& file);
    static std::optional<std::string> read(const std::filesystem::path& file);
};

// The facts of this process besides `window` (ProcessFacts).
ProcessFacts processFacts();

} // namespace server_lock
