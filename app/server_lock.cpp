// One server per store: the holder's text, what is said about it, and taking the lock.
#include "app/server_lock.h"

#include <chrono>
#include <thread>
#include <utility>

#include "app/server_lock_parts.h"

namespace fs = std::filesystem;

namespace server_lock {
namespace {

// How long a lock found taken is looked at again for its holder's text: the
// holder writes it just after it locks (and on Windows a command's look holds
// the lock for an instant).
constexpr int kLooks = 50;
// Bounds the wait: take() sleeps between looks, at most 49 times (980 ms), while holder() sleeps
// after each failed look, at most 50 times (one second).
constexpr std::chrono::milliseconds kLookPause{20};

// Read both ways: format() writes these words and parse() matches them exactly, so changing one
// changes the file format. Unknown has no row.
constexpr struct {
    Holder::Kind kind;
    std::string_view name;
} kKindNames[] = {
    {Holder::Kind::Window, "window"},
    {Holder::Kind::Headless, "headless"},
    {Holder::Kind::UserService, "user-service"},
    {Holder::Kind::SystemService, "system-service"},
};

// The fallback word matches no row of the table, so parse() leaves such a holder's kind at Unknown
// and the round trip still holds.
std::string_view kindName(Holder::Kind kind) {
    for (const auto& k : kKindNames) {
        if (k.kind == kind) return k.name;
    }
    return "unknown";
}

// "reelhouse.service" -> "reelhouse", as systemctl takes it.
std::string unitName(const Holder& holder) {
    std::string unit = holder.unit.empty() ? "reelhouse.service" : holder.unit;
    // 8 is the length of ".service"; a unit name without that ending is kept whole.
    if (unit.ends_with(".service")) unit.resize(unit.size() - 8);
    return unit;
}

// "Reelhouse service (pid 812)"; empty for an unknown holder.
std::string noun(const Holder& holder) {
    const std::string pid = " (pid " + std::to_string(holder.pid) + ")";
    switch (holder.kind) {
    case Holder::Kind::Window: return "Reelhouse window" + pid;
    case Holder::Kind::Headless: return "Reelhouse server" + pid;
    case Holder::Kind::UserService: return "Reelhouse service" + pid;
    case Holder::Kind::SystemService: return "Reelhouse system service" + pid;
    case Holder::Kind::Unknown: break;
    }
    return {};
}

std::string howToStop(const Holder& holder) {
    switch (holder.kind) {
    case Holder::Kind::Window: return "close its window";
    case Holder::Kind::Headless:
        return "stop it with Ctrl+C where it runs, or `kill " + std::to_string(holder.pid) + "`";
    case Holder::Kind::UserService: return "`systemctl --user stop " + unitName(holder) + "`";
    case Holder::Kind::SystemService: return "`sudo systemctl stop " + unitName(holder) + "`";
    case Holder::Kind::Unknown: break;
    }
    return "stop it first";
}

// A last line without a newline is still visited, and a final newline adds no empty line after it:
// "a\n\nb\n" gives "a", "" and "b".
template <typename F>
void forEachLine(std::string_view text, F&& each) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        each(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
}

// The last path of the control group's lines ("ID:CONTROLLERS:PATH"): the
// unified hierarchy's ("0::"), else systemd's own ("name=systemd").
std::string_view unitPath(std::string_view cgroup) {
    // Both are views into `cgroup`, so the result lives only as long as that text. 14 is the
    // length of ":name=systemd:"; "1:name=systemd:/a.service" matches at 1 and leaves
    // "/a.service".
    std::string_view unified, named;
    forEachLine(cgroup, [&](std::string_view line) {
        if (line.starts_with("0::"))
            unified = line.substr(3);
        else if (const std::size_t at = line.find(":name=systemd:"); at != std::string_view::npos)
            named = line.substr(at + 14);
    });
    return unified.empty() ? named : unified;
}

} // namespace

fs::path lockPath(const fs::path& storePath) {
    // One store reached by two names (a link to it or to a folder above it)
    // is one lock, beside the file itself.
    std::error_code error;
    // The weak form accepts a path whose last parts do not exist yet, so a store that was never
    // saved can be locked too.
    fs::path path = fs::weakly_canonical(storePath, error);
    if (error) path = storePath;
    // Appends to the file name rather than replacing its extension: "directories.cds" becomes
    // "directories.cds.pid".
    path += ".pid";
    return path;
}

std::string format(const Holder& holder) {
    std::string text = "pid=" + std::to_string(holder.pid) + "\nkind=" + std::string(kindName(holder.kind)) + "\n";
    if (!holder.unit.empty()) text += "unit=" + holder.unit + "\n";
    return text;
}

// Lines without "=" and unknown keys are skipped, and an unknown kind stays Unknown. Only a usable
// pid is required.
std::optional<Holder> parse(std::string_view text) {
    Holder holder;
    forEachLine(text, [&](std::string_view line) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "pid") {
            long long pid = 0;
            for (const char c : value) {
                // Checked before the multiplication, so the largest value reached is about ten
                // trillion, well inside a long long. The return leaves only this line's callback:
                // "12x" sets no pid, and the other lines are still read.
                if (c < '0' || c > '9' || pid > 1'000'000'000'000LL) return;
                pid = pid * 10 + (c - '0');
            }
            holder.pid = pid;
        } else if (key == "kind") {
            for (const auto& k : kKindNames) {
                if (k.name == value) holder.kind = k.kind;
            }
        } else if (key == "unit") {
            holder.unit = std::string(value);
        }
    });
    // Covers a missing, empty, malformed or zero pid alike, as each leaves 0 here.
    if (holder.pid <= 0) return std::nullopt;
    return holder;
}

Holder describe(const ProcessFacts& facts) {
    Holder holder{facts.window ? Holder::Kind::Window : Holder::Kind::Headless, facts.pid, {}};
    if (facts.window || !facts.parentIsManager) return holder;
    const std::string_view path = unitPath(facts.cgroup);
    const std::size_t slash = path.rfind('/');
    const std::string_view unit = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!unit.ends_with(".service")) return holder;
    const bool user = path.find("/user@") != std::string_view::npos;
    holder.kind = user ? Holder::Kind::UserService : Holder::Kind::SystemService;
    // Copied, as `unit` only points into `facts.cgroup`.
    holder.unit = std::string(unit);
    return holder;
}

Holder self(bool window) {
    ProcessFacts facts = processFacts();
    facts.window = window;
    return describe(facts);
}

std::string refusal(const Holder& holder, const fs::path& storePath) {
    // noun() is empty for an unknown holder, so that case needs its own wording before an article
    // is added.
    const std::string name = holder.kind == Holder::Kind::Unknown         ? "another Reelhouse"
                             : holder.kind == Holder::Kind::SystemService ? "the " + noun(holder)
                                                                          : "a " + noun(holder);
    return name + " uses this list (" + storePath.string() + "): " + howToStop(holder);
}

std::string pickedUp(const Holder& holder) {
    if (holder.kind == Holder::Kind::Unknown) return "the Reelhouse running on this list picks the change up";
    std::string text = "the running " + noun(holder) + " picks the change up";
    if (holder.kind == Holder::Kind::Window) text += ", unless an edit in its window is not posted yet";
    return text;
}

Lock::~Lock() {
    release();
}

// The source is left at kNone, so its destructor releases nothing and the lock has one owner.
Lock::Lock(Lock&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
    // Without this test a self-move would release the lock and leave the object empty.
    if (this != &other) {
        release();
        native_ = std::exchange(other.native_, kNone);
    }
    return *this;
}

Expected<Lock, TakeFailure> take(const fs::path& storePath, const Holder& self) {
    const fs::path file = lockPath(storePath);
    // Each look tries the lock afresh, so a holder that ends during the wait lets this caller take
    // it.
    for (int look = 0;; ++look) {
        Lock lock;
        std::string cause;
        switch (LockFile::tryLock(lock, file, cause)) {
        case LockFile::Attempt::Held:
            // Written only once the lock is held, so two servers starting together cannot
            // overwrite each other's text.
            LockFile::write(lock, format(self));
            return lock;
        case LockFile::Attempt::Unavailable: {
            TakeFailure failure;
            failure.message = "lock " + file.string() + ": " + cause;
            return failure;
        }
        // Leaves the switch only; the holder's text is read next.
        case LockFile::Attempt::Busy: break;
        }
        const std::optional<std::string> text = LockFile::read(file);
        std::optional<Holder> holder = text ? parse(*text) : std::nullopt;
        // A readable holder ends the wait at once. After the last look the failure still says
        // `inUse`, with a default Holder of unknown kind.
        if (holder || look + 1 >= kLooks) {
            TakeFailure failure;
            failure.inUse = true;
            failure.holder = holder.value_or(Holder{});
            failure.message = refusal(failure.holder, storePath);
            return failure;
        }
        std::this_thread::sleep_for(kLookPause);
    }
}

std::optional<Holder> holder(const fs::path& storePath) {
    const fs::path file = lockPath(storePath);
    for (int look = 0; look < kLooks; ++look) {
        // Asked before each read, since text left by a killed server must not count. A lock let go
        // during the wait gives nothing.
        if (!LockFile::lockedElsewhere(file)) return std::nullopt;
        const std::optional<std::string> text = LockFile::read(file);
        if (std::optional<Holder> found = text ? parse(*text) : std::nullopt) return found;
        std::this_thread::sleep_for(kLookPause);
    }
    // Still locked but never readable: an unknown holder, which callers can tell from no holder at
    // all.
    return Holder{};
}

} // namespace server_lock
