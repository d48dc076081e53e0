// The cache database's one table and the rows that hold MediaDetails.
#include "media/details_cache.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdlib>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// openDatabase compares this with the file's user_version and, when they differ, drops both tables
// and makes them anew. Raise it with a change to the columns or their meaning: CREATE TABLE IF NOT
// EXISTS leaves a table that is already there as it is, so old rows would be read under the new
// layout.
constexpr int kFormatVersion = 2; // 2: the change time in both tables

// Both tables key a row by device and inode alone, so a changed file replaces its old row instead
// of adding a second. Both keep SQLite's implicit rowid, which the art methods use to address a
// row. The index on used gives evictArt the oldest entries first without sorting the table.
constexpr const char* kCreate = R"(CREATE TABLE IF NOT EXISTS MediaDetails(
  device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL,
  changed INTEGER NOT NULL, failure TEXT,
  kind INTEGER, container TEXT, brand TEXT, duration INTEGER, bitrate INTEGER, has_cover INTEGER,
  ts_packet_size INTEGER, ts_timestamps INTEGER,
  video_codec TEXT, width INTEGER, height INTEGER, video_profile INTEGER, video_level INTEGER,
  frame_rate REAL, interlaced INTEGER, video_bitrate INTEGER,
  audio_codec TEXT, audio_profile INTEGER, sample_rate INTEGER, channels INTEGER, bits_per_sample INTEGER,
  audio_bitrate INTEGER,
  title TEXT, artist TEXT, album TEXT, album_artist TEXT, genre TEXT, track INTEGER, date TEXT,
  PRIMARY KEY(device, inode));
CREATE TABLE IF NOT EXISTS Art(
  device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL,
  changed INTEGER NOT NULL, jpeg BLOB, failure TEXT, used INTEGER NOT NULL,
  PRIMARY KEY(device, inode));
CREATE INDEX IF NOT EXISTS ArtByUse ON Art(used))";

// Column order of every row read or written below.
constexpr const char* kColumns =
    "device, inode, size, modified, failure, kind, container, brand, duration, bitrate, has_cover, "
    "ts_packet_size, ts_timestamps, video_codec, width, height, video_profile, video_level, frame_rate, "
    "interlaced, video_bitrate, audio_codec, audio_profile, sample_rate, channels, bits_per_sample, "
    "audio_bitrate, title, artist, album, album_artist, genre, track, date, changed";
// Must equal the number of names in kColumns: store writes this many placeholders and binds the
// change time to the last. A name put in before the end shifts the fixed numbers in bindDetails
// and detailsOf as well.
constexpr int kColumnCount = 35;

// Device and inode numbers are unsigned 64-bit; SQLite's integers are signed.
std::int64_t asSigned(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// A new file reports user_version 0, so it takes the same path as a file of another version.
// Errors leave as SQLite::Exception, which open depends on to tell that the file must be started
// again.
std::unique_ptr<SQLite::Database> openDatabase(const fs::path& file)
{
    auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->setBusyTimeout(5000);
    db->exec("PRAGMA journal_mode = WAL");
    // Under WAL this skips the sync at each commit. A power cut may lose the latest rows but does
    // not corrupt the file, and a lost row only costs another probe.
    db->exec("PRAGMA synchronous = NORMAL");
    const int version = db->execAndGet("PRAGMA user_version").getInt();
    if (version != kFormatVersion) {
        db->exec("DROP TABLE IF EXISTS MediaDetails");
        db->exec("DROP TABLE IF EXISTS Art");
        db->exec(kCreate);
        // Written last, so that a process stopped halfway leaves the old number behind and the
        // next open builds the tables again.
        db->exec("PRAGMA user_version = " + std::to_string(kFormatVersion));
    }
    return db;
}

// Fills parameters 6 to 34 of store's INSERT; store binds the stamp itself. Parameters count from
// 1 and result columns from 0, so what is bound at n here is read at n - 1 in detailsOf. A
// parameter left unbound is stored as NULL, which is how a missing duration, video or audio is
// recorded.
void bindDetails(SQLite::Statement& s, const MediaDetails& d)
{
    s.bind(6, static_cast<int>(d.kind));
    s.bind(7, d.container);
    s.bind(8, d.brand);
    if (d.durationMs)
        s.bind(9, *d.durationMs);
    s.bind(10, d.bitRate);
    s.bind(11, d.hasCover ? 1 : 0);
    s.bind(12, d.transportPacketSize);
    s.bind(13, d.transportTimestamps ? 1 : 0);
    // The codec column doubles as the mark that there is a video stream: an empty codec name is
    // stored as empty text, not NULL, so the stream still comes back. The audio block below works
    // the same way.
    if (d.video) {
        const MediaDetails::Video& v = *d.video;
        s.bind(14, v.codec);
        s.bind(15, v.width);
        s.bind(16, v.height);
        s.bind(17, v.profile);
        s.bind(18, v.level);
        s.bind(19, v.frameRate);
        s.bind(20, v.interlaced ? 1 : 0);
        s.bind(21, v.bitRate);
    }
    if (d.audio) {
        const MediaDetails::Audio& a = *d.audio;
        s.bind(22, a.codec);
        s.bind(23, a.profile);
        s.bind(24, a.sampleRate);
        s.bind(25, a.channels);
        s.bind(26, a.bitsPerSample);
        s.bind(27, a.bitRate);
    }
    s.bind(28, d.tags.title);
    s.bind(29, d.tags.artist);
    s.bind(30, d.tags.album);
    s.bind(31, d.tags.albumArtist);
    s.bind(32, d.tags.genre);
    s.bind(33, d.tags.trackNumber);
    s.bind(34, d.tags.date);
}

// Rebuilds what bindDetails stored from the row the statement stands on. The caller must have
// stepped to a row and found its failure column NULL; a failure row has NULL in all the columns
// read here and would come out as empty details.
MediaDetails detailsOf(SQLite::Statement& s)
{
    MediaDetails d;
    d.kind = static_cast<MediaDetails::Kind>(s.getColumn(5).getInt());
    d.container = s.getColumn(6).getString();
    d.brand = s.getColumn(7).getString();
    if (!s.getColumn(8).isNull())
        d.durationMs = s.getColumn(8).getInt64();
    d.bitRate = s.getColumn(9).getInt64();
    d.hasCover = s.getColumn(10).getInt() != 0;
    d.transportPacketSize = s.getColumn(11).getInt();
    d.transportTimestamps = s.getColumn(12).getInt() != 0;
    if (!s.getColumn(13).isNull()) {
        MediaDetails::Video v;
        v.codec = s.getColumn(13).getString();
        v.width = s.getColumn(14).getInt();
        v.height = s.getColumn(15).getInt();
        v.profile = s.getColumn(16).getInt();
        v.level = s.getColumn(17).getInt();
        v.frameRate = s.getColumn(18).getDouble();
        v.interlaced = s.getColumn(19).getInt() != 0;
        v.bitRate = s.getColumn(20).getInt64();
        d.video = v;
    }
    if (!s.getColumn(21).isNull()) {
        MediaDetails::Audio a;
        a.codec = s.getColumn(21).getString();
        a.profile = s.getColumn(22).getInt();
        a.sampleRate = s.getColumn(23).getInt();
        a.channels = s.getColumn(24).getInt();
        a.bitsPerSample = s.getColumn(25).getInt();
        a.bitRate = s.getColumn(26).getInt64();
        d.audio = a;
    }
    d.tags.title = s.getColumn(27).getString();
    d.tags.artist = s.getColumn(28).getString();
    d.tags.album = s.getColumn(29).getString();
    d.tags.albumArtist = s.getColumn(30).getString();
    d.tags.genre = s.getColumn(31).getString();
    d.tags.trackNumber = s.getColumn(32).getInt();
    d.tags.date = s.getColumn(33).getString();
    return d;
}

} // namespace

std::optional<FileStamp> StampOf(const std::string& path)
{
    struct stat st {};
    // A path with a NUL inside would be cut short by c_str() and could name a different file, so
    // it is refused before stat sees it.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileStamp{FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                     static_cast<std::int64_t>(st.st_size),
                     NanosecondsOf(st.st_mtim), NanosecondsOf(st.st_ctim)};
}

fs::path DetailsCache::defaultPath()
{
    // A relative XDG_CACHE_HOME is passed over as if unset, since it would put the cache in a
    // place that depends on the working directory.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        return fs::path(xdg) / "reelhouse" / "media.db";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".cache" / "reelhouse" / "media.db";
    return {};
}

DetailsCache::DetailsCache(std::unique_ptr<SQLite::Database> db, fs::path file, std::int64_t artBytes)
    : db_(std::move(db)), file_(std::move(file)), artLimit_(artBytes)
{
    // Both counters live in memory and are rebuilt from the table here, COALESCE giving 0 for an
    // empty one. If the newest mark in the file is 41, the next use gets 42, so the order of use
    // carries on across a restart.
    artBytes_ = db_->execAndGet("SELECT COALESCE(SUM(LENGTH(jpeg)), 0) FROM Art").getInt64();
    lastUse_ = db_->execAndGet("SELECT COALESCE(MAX(used), 0) FROM Art").getInt64();
}

DetailsCache::~DetailsCache() = default;

Expected<std::unique_ptr<DetailsCache>> DetailsCache::open(const fs::path& file, std::int64_t artBytes)
{
    std::error_code error;
    // A bare file name has no folder to create. A folder that cannot be made is reported at once,
    // before any database file is touched.
    if (file.has_parent_path())
        fs::create_directories(file.parent_path(), error);
    if (error)
        return Failure{"open " + file.string() + ": " + error.message()};
    try {
        // The constructor is private, so make_unique cannot reach it. It also queries the Art
        // table, so a file with the right version but no such table fails here and is started
        // again too.
        return std::unique_ptr<DetailsCache>(new DetailsCache(openDatabase(file), file, artBytes));
    } catch (const SQLite::Exception&) {
        // Not a database (or a damaged one): a cache is started again.
    }
    // The failed attempt has closed its connection by now. The log and shared-memory files go too,
    // because they belong to the old database. Errors from remove are not looked at: if the file
    // is still unusable, the second attempt reports it.
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(file.string() + suffix, error);
    try {
        return std::unique_ptr<DetailsCache>(new DetailsCache(openDatabase(file), file, artBytes));
    } catch (const SQLite::Exception& e) {
        return Failure{"open " + file.string() + ": " + e.what()};
    }
}

// The outer nullopt means nothing is known and the file should be probed; a Failure inside means
// the probe is known to fail for this very stamp, so it need not be repeated. A row whose size or
// times differ is left in place until store replaces it.
std::optional<Expected<MediaDetails>> DetailsCache::lookup(const FileStamp& stamp)
{
    std::lock_guard lock(mutex_);
    try {
        SQLite::Statement s(*db_, std::string("SELECT ") + kColumns
                                      + " FROM MediaDetails WHERE device = ? AND inode = ? AND size = ? AND modified = ?"
                                        " AND changed = ?");
        s.bind(1, asSigned(stamp.identity.device));
        s.bind(2, asSigned(stamp.identity.inode));
        s.bind(3, stamp.size);
        s.bind(4, stamp.modifiedNs);
        s.bind(5, stamp.changedNs);
        if (!s.executeStep())
            return std::nullopt;
        if (!s.getColumn(4).isNull())
            return Expected<MediaDetails>(Failure{s.getColumn(4).getString()});
        return Expected<MediaDetails>(detailsOf(s));
    } catch (const SQLite::Exception&) {
        return std::nullopt; // probed again, and stored again if the database lets us
    }
}

// The outcome may be a failure: then only the stamp and parameter 5 are bound and the detail
// columns stay NULL. With details, parameter 5 stays NULL, and that is what lookup tests.
Expected<void> DetailsCache::store(const FileStamp& stamp, const Expected<MediaDetails>& outcome)
{
    std::lock_guard lock(mutex_);
    try {
        std::string placeholders = "?";
        for (int i = 1; i < kColumnCount; ++i)
            placeholders += ", ?";
        SQLite::Statement s(*db_, std::string("INSERT OR REPLACE INTO MediaDetails(") + kColumns + ") VALUES("
                                      + placeholders + ")");
        s.bind(1, asSigned(stamp.identity.device));
        s.bind(2, asSigned(stamp.identity.inode));
        s.bind(3, stamp.size);
        s.bind(4, stamp.modifiedNs);
        s.bind(kColumnCount, stamp.changedNs);
        if (outcome)
            bindDetails(s, *outcome);
        else
            s.bind(5, outcome.error());
        s.exec();
        return Done();
    } catch (const SQLite::Exception& e) {
        return Failure{"save " + file_.string() + ": " + e.what()};
    }
}

// Works by set difference in SQL: the listed identities go into a temporary table, and rows
// without a partner there are deleted. An empty list therefore clears both tables. An exception
// before the commit rolls back both deletions together.
Expected<std::size_t> DetailsCache::keepOnly(const std::vector<FileIdentity>& listed)
{
    std::lock_guard lock(mutex_);
    try {
        SQLite::Transaction transaction(*db_);
        db_->exec("CREATE TEMP TABLE IF NOT EXISTS Listed(device INTEGER, inode INTEGER, PRIMARY KEY(device, inode))");
        // The temporary table lives as long as the connection, so it is emptied before use.
        db_->exec("DELETE FROM Listed");
        // Two paths can be hard links to one file and give the same identity twice; OR IGNORE lets
        // the second pass.
        SQLite::Statement insert(*db_, "INSERT OR IGNORE INTO Listed VALUES(?, ?)");
        for (const FileIdentity& id : listed) {
            insert.bind(1, asSigned(id.device));
            insert.bind(2, asSigned(id.inode));
            insert.exec();
            insert.reset();
        }
        // Only this count is returned; art rows deleted below are not in it.
        const int dropped = db_->exec("DELETE FROM MediaDetails WHERE NOT EXISTS "
                                      "(SELECT 1 FROM Listed l WHERE l.device = MediaDetails.device "
                                      "AND l.inode = MediaDetails.inode)");
        db_->exec("DELETE FROM Art WHERE NOT EXISTS "
                  "(SELECT 1 FROM Listed l WHERE l.device = Art.device AND l.inode = Art.inode)");
        db_->exec("DELETE FROM Listed");
        transaction.commit();
        // The DELETE does not tell how many JPEG bytes went, so the sum is taken afresh.
        artBytes_ = db_->execAndGet("SELECT COALESCE(SUM(LENGTH(jpeg)), 0) FROM Art").getInt64();
        return static_cast<std::size_t>(dropped);
    } catch (const SQLite::Exception& e) {
        return Failure{"save " + file_.string() + ": " + e.what()};
    }
}

std::optional<ArtOutcome> DetailsCache::lookupArt(const FileStamp& stamp, bool markUsed)
{
    std::lock_guard lock(mutex_);
    try {
        SQLite::Statement s(*db_, "SELECT rowid, jpeg, failure FROM Art "
                                  "WHERE device = ? AND inode = ? AND size = ? AND modified = ? AND changed = ?");
        s.bind(1, asSigned(stamp.identity.device));
        s.bind(2, asSigned(stamp.identity.inode));
        s.bind(3, stamp.size);
        s.bind(4, stamp.modifiedNs);
        s.bind(5, stamp.changedNs);
        if (!s.executeStep())
            return std::nullopt;
        // The row and its art are read out before the update below touches the table.
        const std::int64_t row = s.getColumn(0).getInt64();
        // A failure text means the art could not be made; with neither text nor JPEG, the file is
        // known to have none. Both are hits, distinct from the outer nullopt.
        ArtOutcome art = s.getColumn(2).isNull()
            ? ArtOutcome(s.getColumn(1).isNull() ? std::optional<std::string>()
                                                 : std::optional<std::string>(s.getColumn(1).getString()))
            : ArtOutcome(Failure{s.getColumn(2).getString()});
        if (markUsed) {
            SQLite::Statement touch(*db_, "UPDATE Art SET used = ? WHERE rowid = ?");
            touch.bind(1, ++lastUse_);
            touch.bind(2, row);
            touch.exec();
        }
        return art;
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

std::vector<FileStamp> DetailsCache::withoutArt()
{
    std::lock_guard lock(mutex_);
    std::vector<FileStamp> stamps;
    try {
        // A NULL jpeg covers both cases, since storeArt binds a JPEG only when there is one. If
        // reading breaks off, the stamps gathered so far are returned.
        SQLite::Statement s(*db_, "SELECT device, inode, size, modified, changed FROM Art WHERE jpeg IS NULL");
        while (s.executeStep())
            stamps.push_back(FileStamp{FileIdentity{static_cast<std::uint64_t>(s.getColumn(0).getInt64()),
                                                    static_cast<std::uint64_t>(s.getColumn(1).getInt64())},
                                       s.getColumn(2).getInt64(), s.getColumn(3).getInt64(),
                                       s.getColumn(4).getInt64()});
    } catch (const SQLite::Exception&) {
        // An unreadable cache only costs art being tried again.
    }
    return stamps;
}

Expected<void> DetailsCache::storeArt(const FileStamp& stamp, const ArtOutcome& art)
{
    std::lock_guard lock(mutex_);
    try {
        SQLite::Transaction transaction(*db_);
        // The replacement below removes the file's old row whatever its stamp, so its bytes come
        // off the total first. Without this, each renewal would count twice and evict art too
        // early.
        SQLite::Statement old(*db_, "SELECT COALESCE(LENGTH(jpeg), 0) FROM Art WHERE device = ? AND inode = ?");
        old.bind(1, asSigned(stamp.identity.device));
        old.bind(2, asSigned(stamp.identity.inode));
        if (old.executeStep())
            artBytes_ -= old.getColumn(0).getInt64();
        SQLite::Statement s(*db_, "INSERT OR REPLACE INTO Art(device, inode, size, modified, jpeg, failure, used, "
                                  "changed) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
        s.bind(1, asSigned(stamp.identity.device));
        s.bind(2, asSigned(stamp.identity.inode));
        s.bind(3, stamp.size);
        s.bind(4, stamp.modifiedNs);
        s.bind(8, stamp.changedNs);
        // Art that is simply absent binds neither 5 nor 6, leaving both NULL.
        if (!art)
            s.bind(6, art.error());
        else if (*art) {
            s.bind(5, (*art)->data(), static_cast<int>((*art)->size()));
            artBytes_ += static_cast<std::int64_t>((*art)->size());
        }
        s.bind(7, ++lastUse_);
        s.exec();
        // Runs inside the transaction, so the new row and the evictions it causes are committed or
        // undone together. The new row carries the newest mark and is the last to be evicted.
        evictArt();
        transaction.commit();
        return Done();
    } catch (const SQLite::Exception& e) {
        // Leaving the try block rolled the transaction back, but the total in memory had already
        // moved, so it is read again from the table.
        artBytes_ = db_->execAndGet("SELECT COALESCE(SUM(LENGTH(jpeg)), 0) FROM Art").getInt64();
        return Failure{"save " + file_.string() + ": " + e.what()};
    }
}

// The caller must hold mutex_ and an open transaction. With a limit of 100 and entries of 40, 50
// and 30 bytes, oldest first, the total of 120 drops to 80 after the first and the loop stops.
// Entries without a JPEG count 0 bytes but are dropped when their turn comes.
void DetailsCache::evictArt()
{
    while (artBytes_ > artLimit_) {
        // Takes at most 64 rows a pass, noting them first and deleting them after. If that is not
        // enough, the next pass finds the following ones at the front.
        SQLite::Statement oldest(*db_, "SELECT rowid, COALESCE(LENGTH(jpeg), 0) FROM Art ORDER BY used LIMIT 64");
        std::vector<std::int64_t> rows;
        while (artBytes_ > artLimit_ && oldest.executeStep()) {
            rows.push_back(oldest.getColumn(0).getInt64());
            artBytes_ -= oldest.getColumn(1).getInt64();
        }
        // With no rows left nothing can lower the total, and the loop would not end.
        if (rows.empty())
            break;
        SQLite::Statement drop(*db_, "DELETE FROM Art WHERE rowid = ?");
        for (std::int64_t row : rows) {
            drop.bind(1, row);
            drop.exec();
            drop.reset();
        }
    }
}
