#include "core/Common/Workspace/KavelSnapshotIdGenerator.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/CivilCalendar.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

namespace {

// The process-wide map: key -> last issued Unix millisecond. Entries are never removed, so the
// atomics stay valid for the process lifetime.
class LastIssuedMap {
public:
    // The key's slot, or nullptr when the key is not in the map.
    std::atomic<std::int64_t>* Find(std::string_view key) {
        std::lock_guard lock(m_mutex);
        auto it = m_map.find(key);
        return it == m_map.end() ? nullptr : it->second.get();
    }
    // The key's slot, added with initial when missing (an existing value wins).
    std::atomic<std::int64_t>& GetOrAdd(std::string_view key, std::int64_t initial) {
        std::lock_guard lock(m_mutex);
        auto it = m_map.find(key);
        if (it == m_map.end()) {
            it = m_map.emplace(std::string(key), std::make_unique<std::atomic<std::int64_t>>(initial)).first;
        }
        return *it->second;
    }

private:
    std::mutex m_mutex;  // guards m_map (not the values, which are atomics)
    std::map<std::string, std::unique_ptr<std::atomic<std::int64_t>>, std::less<>> m_map;
};

LastIssuedMap& Map() {
    static LastIssuedMap map;
    return map;
}

std::int64_t UnixNowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void AppendDigits(std::string& out, std::int64_t value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    out += digits;
}

// The largest id manifest.db records for the space, among its snapshot rows (pending ones, which
// a killed run leaves, included) and its tombstones, found through their UNIQUE(space, snapshot_id)
// indexes whatever the number of snapshots. Every snapshot folder the program makes is named by
// such a row first (its pending row commits before the folder is made, a deletion keeps the id in
// its tombstone, a space rename renames the rows with the folders), so this is the largest name
// the folder listing would find. Nothing when the database is missing or cannot be read, holds no
// row of the space, or a largest id does not parse: the folder is listed then. A machine that ran
// out of something (memory, descriptors) has not told: that failure is raised.
std::optional<std::int64_t> SeedFromManifest(std::string_view absoluteRoot, std::string_view spaceName) {
    try {
        const std::string dbPath = KavelPaths::GetManifestDbPath(absoluteRoot);
        if (!posix::Lstat(dbPath)) return std::nullopt;
        // Without a log beside it the file holds every committed row: read as it stands, leaving
        // no companion file behind.
        const bool journaled = posix::Lstat(dbPath + "-wal") || posix::Lstat(dbPath + "-journal");
        auto connection =
            SqliteConnection::Open(dbPath, journaled ? SqliteOpenMode::ReadOnly : SqliteOpenMode::ReadOnlyAsStored);
        connection.SetBusyTimeout(5000);
        auto statement = connection.Prepare(
            "SELECT (SELECT max(snapshot_id) FROM snapshots WHERE space = $space), "
            "(SELECT max(snapshot_id) FROM snapshot_tombstones WHERE space = $space);");
        statement.Bind("$space", spaceName);
        if (!statement.Step()) return std::nullopt;
        std::optional<std::int64_t> seed;
        for (int column = 0; column < 2; ++column) {
            if (statement.IsNull(column)) continue;
            const auto ms = KavelSnapshotIdGenerator::TryParseTimestampMilliseconds(statement.GetText(column));
            if (!ms) return std::nullopt;
            if (!seed || *ms > *seed) seed = ms;
        }
        return seed;
    } catch (const std::exception& error) {
        if (ResourceFailure::IsResourceFailure(error)) throw;
        return std::nullopt;
    }
}

// The largest instant among the names of the space's snapshot folders (0 when none).
std::int64_t SeedFromFolderNames(std::string_view absoluteRoot, std::string_view spaceName) {
    std::int64_t seed = 0;
    const std::string spacePath = KavelPaths::GetSnapshotsSpacePath(absoluteRoot, spaceName);
    const auto status = posix::Stat(spacePath);
    if (status && status->kind == posix::FileKind::Directory) {
        for (const auto& entry : posix::ListDirectory(spacePath)) {
            auto kind = entry.kind;
            if (kind == posix::FileKind::None || kind == posix::FileKind::Symlink) {
                const auto s = posix::Stat(spacePath + "/" + entry.name);
                kind = s ? s->kind : posix::FileKind::None;
            }
            if (kind != posix::FileKind::Directory) continue;
            const auto ms = KavelSnapshotIdGenerator::TryParseTimestampMilliseconds(entry.name);
            if (ms && *ms > seed) seed = *ms;
        }
    }
    return seed;
}

// Seeds a workspace key (once per process) from the largest id manifest.db records for the space,
// else from the names of the space's snapshot folders. Where the machine ran out of something
// while reading them, the clock alone could give an id below one already used: the failure is
// raised (named with what was being read) and the key stays unseeded.
void SyncFromDiskOnce(const std::string& key, std::string_view absoluteRoot, std::string_view spaceName) {
    if (Map().Find(key)) return;
    std::int64_t seed = 0;
    try {
        // The space name is checked before anything is read.
        (void)KavelPaths::GetSnapshotsSpacePath(absoluteRoot, spaceName);
        const auto recorded = SeedFromManifest(absoluteRoot, spaceName);
        seed = recorded ? *recorded : SeedFromFolderNames(absoluteRoot, spaceName);
    } catch (const std::exception& error) {
        if (ResourceFailure::IsResourceFailure(error)) {
            ResourceFailure::RethrowNamed("reading the snapshot ids of space '" + std::string(spaceName) + "'");
        }
        seed = 0;  // an invalid space name or an unreadable folder: the clock alone decides
    }
    Map().GetOrAdd(key, seed);
}

} // namespace

std::string KavelSnapshotIdGenerator::CreateForWorkspace(std::string_view workspaceRoot, std::string_view spaceName) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentError("workspaceRoot must not be null or empty.", "workspaceRoot");
    if (TextUtil::IsBlank(spaceName)) throw ArgumentError("spaceName must not be null or empty.", "spaceName");
    const std::string root = PathText::NormalizeRoot(workspaceRoot);
    const std::string key = root + "|" + std::string(spaceName);
    return CreateForKey(key, [&] { SyncFromDiskOnce(key, root, spaceName); });
}

std::string KavelSnapshotIdGenerator::CreateForKey(std::string_view key, const std::function<void()>& seed) {
    if (seed) seed();
    std::atomic<std::int64_t>& slot = Map().GetOrAdd(key, 0);
    std::int64_t last = slot.load();
    std::int64_t next;
    do {
        next = GetNextUnixMilliseconds(last);
    } while (!slot.compare_exchange_weak(last, next));
    return FormatTimestamp(next) + "_" + FormatUuid(posix::NewUuidV7(next));
}

std::int64_t KavelSnapshotIdGenerator::GetNextUnixMilliseconds(std::int64_t last) {
    std::int64_t now = UnixNowMilliseconds();
    if (now > last) return now;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        now = UnixNowMilliseconds();
        if (now > last) return now;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > 1000) return last + elapsed + 1;
        std::this_thread::yield();
    }
}

std::optional<std::int64_t> KavelSnapshotIdGenerator::TryParseTimestampMilliseconds(std::string_view text) noexcept {
    if (text.size() < kTimestampLength || TextUtil::IsBlank(text)) return std::nullopt;
    auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = digits(0, 4), month = digits(4, 2), day = digits(6, 2);
    const auto hour = digits(9, 2), minute = digits(11, 2), second = digits(13, 2), millis = digits(15, 3);
    if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
    if (text[8] != 'T' || text[18] != 'Z') return std::nullopt;
    if (*year < 1 || *month < 1 || *month > 12) return std::nullopt;
    if (*day < 1 || static_cast<unsigned>(*day) > CivilCalendar::DaysInMonth(*year, static_cast<unsigned>(*month))) {
        return std::nullopt;
    }
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const std::int64_t days =
        CivilCalendar::DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    return ((days * 24 + *hour) * 60 + *minute) * 60000LL + *second * 1000LL + *millis;
}

std::string KavelSnapshotIdGenerator::FormatTimestamp(std::int64_t unixMilliseconds) {
    // Whole seconds and the milliseconds after them, counted down before 1970.
    const bool before = unixMilliseconds % 1000 < 0;
    const std::int64_t millisecond = unixMilliseconds % 1000 + (before ? 1000 : 0);
    const CivilDateTime t = CivilCalendar::FromUnixSeconds(unixMilliseconds / 1000 - (before ? 1 : 0), 0);
    if (t.Year < 1 || t.Year > 9999) throw ArgumentOutOfRangeError("unixMilliseconds");
    std::string out;
    out.reserve(kTimestampLength);
    AppendDigits(out, t.Year, 4);
    AppendDigits(out, t.Month, 2);
    AppendDigits(out, t.Day, 2);
    out.push_back('T');
    AppendDigits(out, t.Hour, 2);
    AppendDigits(out, t.Minute, 2);
    AppendDigits(out, t.Second, 2);
    AppendDigits(out, millisecond, 3);
    out.push_back('Z');
    return out;
}

std::string KavelSnapshotIdGenerator::FormatUuid(const std::array<std::uint8_t, 16>& uuid) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[uuid[i] >> 4]);
        out.push_back(kHex[uuid[i] & 0xF]);
    }
    return out;
}

} // namespace kavel
