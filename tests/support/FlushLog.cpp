#include "tests/support/FlushLog.h"

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace kavel::test {

std::vector<FlushEvent> ReadFlushLog(const std::string& file) {
    std::vector<FlushEvent> events;
    std::ifstream in(file);
    static const std::map<std::string, FlushEvent::Kind> kKinds = {
        {"flushed", FlushEvent::Kind::Flushed}, {"failed", FlushEvent::Kind::Failed},
        {"wrote", FlushEvent::Kind::Wrote},     {"made", FlushEvent::Kind::Made},
        {"moved", FlushEvent::Kind::Moved},     {"removed", FlushEvent::Kind::Removed},
    };
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        const auto kind = fields.empty() ? kKinds.end() : kKinds.find(fields[0]);
        const std::size_t expected = kind != kKinds.end() && kind->second == FlushEvent::Kind::Moved ? 3 : 2;
        if (kind == kKinds.end() || fields.size() != expected) {
            throw std::runtime_error("not a line of the shim's flush log: " + line);
        }
        events.push_back({kind->second, fields[1], expected == 3 ? fields[2] : std::string()});
    }
    return events;
}

namespace {

// Whether path is ancestor itself or lies below it.
bool AtOrBelow(const std::string& path, const std::string& ancestor) {
    return path == ancestor || (path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
                                path[ancestor.size()] == '/');
}

std::string ParentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

class Judge {
public:
    using BestEffort = std::function<bool(const std::string& path)>;

    Judge(const std::vector<FlushEvent>& events, const KindAfterRun& kindAfter, BestEffort bestEffort)
        : m_events(events), m_kindAfter(kindAfter), m_bestEffort(std::move(bestEffort)) {}

    // Nothing waited to be written to the file at path when the flush at index failed.
    bool NothingWaited(const std::string& path, std::size_t failedAt) const {
        std::optional<std::size_t> lastWrite;
        for (std::size_t at = 0; at < failedAt; ++at) {
            if (m_events[at].kind == FlushEvent::Kind::Wrote && m_events[at].path == path) lastWrite = at;
        }
        return !lastWrite || FlushedBetween(path, *lastWrite, failedAt);
    }

    // No entry of the folder at path but a best-effort one changed after its last successful flush
    // before the failure at index.
    bool NoEntryWaited(const std::string& path, std::size_t failedAt) const {
        for (std::size_t at = 0; at < failedAt; ++at) {
            const FlushEvent& event = m_events[at];
            const auto changes = [&](const std::string& entry) {
                return ParentOf(entry) == path && !m_bestEffort(entry) && !FlushedBetween(path, at, failedAt);
            };
            switch (event.kind) {
            case FlushEvent::Kind::Made:
            case FlushEvent::Kind::Removed:
                if (changes(event.path)) return false;
                break;
            case FlushEvent::Kind::Moved:
                if (changes(event.path) || changes(event.to)) return false;
                break;
            default: break;
            }
        }
        return true;
    }

    // The database path of one of its files ("<db>-wal" or "<db>"), or nothing for another file.
    static std::optional<std::string> DatabaseOf(const std::string& path) {
        if (path.ends_with("-wal")) return path.substr(0, path.size() - 4);
        for (const char* tail : {".db", ".sqlite"}) {
            if (path.ends_with(tail)) return path;
        }
        return std::nullopt;
    }

    // The log of the database at path waited for nothing at the failure at index, and it is still
    // there after the run (or the whole database is gone).
    bool LogKept(const std::string& path, std::size_t failedAt) const {
        const auto database = DatabaseOf(path);
        if (!database) return false;
        const std::string log = *database + "-wal";
        if (!NothingWaited(log, failedAt)) return false;
        return m_kindAfter(log) != 0 || (m_kindAfter(*database) == 0 && !MovedAway(*database, failedAt));
    }

    // path, or a folder above it, was moved after the event at index.
    bool MovedAway(const std::string& path, std::size_t after) const {
        for (std::size_t at = after + 1; at < m_events.size(); ++at) {
            if (m_events[at].kind == FlushEvent::Kind::Moved && AtOrBelow(path, m_events[at].path)) return true;
        }
        return false;
    }

    // A successful flush of path after the event at index from and before the one at index to.
    bool FlushedBetween(const std::string& path, std::size_t from, std::size_t to) const {
        for (std::size_t at = from + 1; at < to; ++at) {
            if (m_events[at].kind == FlushEvent::Kind::Flushed && m_events[at].path == path) return true;
        }
        return false;
    }

    // path is gone after the run: removed, not moved away after the failure at index, its removal
    // (or that of a folder above it) flushed.
    bool Gone(const std::string& path, std::size_t failedAt) const {
        if (m_kindAfter(path) != 0 || MovedAway(path, failedAt)) return false;
        for (std::size_t at = 0; at < m_events.size(); ++at) {
            const FlushEvent& removal = m_events[at];
            if (removal.kind != FlushEvent::Kind::Removed || !AtOrBelow(path, removal.path)) continue;
            const std::string parent = ParentOf(removal.path);
            for (std::size_t after = at + 1; after < m_events.size(); ++after) {
                const FlushEvent& flush = m_events[after];
                if (flush.path != parent) continue;
                if (flush.kind == FlushEvent::Kind::Failed) break;
                if (flush.kind == FlushEvent::Kind::Flushed) return true;
            }
        }
        return false;
    }

    // Why an exit 0 may not stand over the failed flush of path at index; empty where it may.
    std::string WhyNot(const std::string& path, std::size_t failedAt) const {
        if (Gone(path, failedAt)) return {};
        const char kind = m_kindAfter(path);
        if (kind == 'd') {
            return NoEntryWaited(path, failedAt) ? std::string() : "a folder whose entries' changes may be lost, still there";
        }
        if (NothingWaited(path, failedAt) || LogKept(path, failedAt)) return {};
        if (kind == 0) return "written after its last flush, and gone without a flushed removal";
        return "written after its last flush, and still there";
    }

private:
    const std::vector<FlushEvent>& m_events;
    const KindAfterRun& m_kindAfter;
    BestEffort m_bestEffort;  // of an absolute path
};

} // namespace

std::vector<std::string> FlushesAnExitZeroMayNotStandOver(const std::vector<FlushEvent>& events,
                                                          const std::string& workspace,
                                                          const std::vector<std::string>& bestEffort,
                                                          const KindAfterRun& kindAfter) {
    // Outside the workspace nothing is promised.
    const auto isBestEffort = [&](const std::string& path) {
        if (!AtOrBelow(path, workspace)) return true;
        const std::string relative = path == workspace ? "." : path.substr(workspace.size() + 1);
        for (const std::string& each : bestEffort) {
            if (each.ends_with('*') ? relative.compare(0, each.size() - 1, each, 0, each.size() - 1) == 0
                                    : AtOrBelow(relative, each)) {
                return true;
            }
        }
        return false;
    };
    const Judge judge(events, kindAfter, isBestEffort);
    std::vector<std::string> lines;
    // Every failed flush is judged (where flushes keep failing, a path may be written between two of
    // them); a path gets the line of the first that may not stand.
    std::set<std::string> flagged;
    for (std::size_t at = 0; at < events.size(); ++at) {
        const FlushEvent& event = events[at];
        if (event.kind != FlushEvent::Kind::Failed || flagged.count(event.path) != 0 || isBestEffort(event.path)) {
            continue;
        }
        const std::string why = judge.WhyNot(event.path, at);
        if (why.empty()) continue;
        flagged.insert(event.path);
        const std::string relative = event.path == workspace ? "." : event.path.substr(workspace.size() + 1);
        lines.push_back(relative + ": " + why);
    }
    return lines;
}

} // namespace kavel::test
