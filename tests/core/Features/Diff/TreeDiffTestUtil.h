/*
 * Builds inputs for the tree diff tests and flattens their results for comparison. Row helpers
 * make file, folder and link rows, StreamOf feeds them to the diff one at a time, and ProbeOf
 * scripts the memory readings it sees. PrivateTempFolder redirects temporary files to a folder
 * that a test can list, and View turns a DiffResult into a plain value that one equality check can
 * compare.
 */
#pragma once
// Helpers for the tree diff tests: rows, streams over vectors, a private temporary folder for spill
// files, and memory probes.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Diff/DiffFileStream.h"
#include "core/Features/Diff/DiffOptions.h"
#include "core/Features/Diff/DiffResult.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {

// Without ticks the row has no modification time at all, which is different from a time of zero.
inline DiffFile FileRow(const std::string& path, const std::string& hash, std::int64_t size = 1,
                        std::optional<std::int64_t> ticks = std::nullopt) {
    DiffFile row;
    row.Path = path;
    row.ContentHash = hash;
    row.Size = size;
    row.LastWriteTimeUtc = ticks;
    row.Kind = DiffEntryKind::RegularFile;
    return row;
}

// Every folder gets the same hash, so two folder rows never differ by content.
inline DiffFile DirRow(const std::string& path) {
    DiffFile row;
    row.Path = path;
    row.ContentHash = "D";
    row.Kind = DiffEntryKind::Directory;
    return row;
}

inline DiffFile LinkRow(const std::string& path, const std::string& kind, const std::string& target) {
    DiffFile row;
    row.Path = path;
    // The hash is made from the link's kind and target, so a link needs no hash argument.
    row.ContentHash = MakeSymlinkContentHash(kind, target);
    row.Kind = DiffEntryKind::Symlink;
    row.LinkKind = kind;
    row.LinkTarget = target;
    return row;
}

// Rows and position live behind shared pointers, so copies of the callback advance one common
// position. The rows can therefore be read through only once.
inline DiffFileStream StreamOf(std::vector<DiffFile> rows) {
    auto shared = std::make_shared<std::vector<DiffFile>>(std::move(rows));
    auto next = std::make_shared<std::size_t>(0);
    return MakeManifestRowStream<DiffFile>([shared, next]() -> std::optional<DiffFile> {
        if (*next >= shared->size()) return std::nullopt;
        return (*shared)[(*next)++];
    });
}

// A probe giving the values in turn, then the last one forever.
inline std::shared_ptr<const DiffMemoryProbe> ProbeOf(std::vector<std::int64_t> values) {
    // The counter is shared for the same reason as in StreamOf. The list must hold at least one
    // value, since size() - 1 would wrap around on an empty one.
    auto calls = std::make_shared<std::size_t>(0);
    return std::make_shared<const DiffMemoryProbe>([values, calls]() {
        const std::size_t at = std::min(*calls, values.size() - 1);
        ++*calls;
        return values[at];
    });
}

// Points TMPDIR at a fresh folder for the test's lifetime, so that spill files can be counted.
class PrivateTempFolder {
public:
    PrivateTempFolder() {
        // Remembers the old value before overwriting it; an unset variable stays empty so that the
        // destructor can unset it again. The environment belongs to the whole process, so tests
        // using this must not overlap in one process.
        if (const char* old = std::getenv("TMPDIR")) m_old = old;
        ::setenv("TMPDIR", m_dir.Path().c_str(), 1);
    }
    // Runs before m_dir is destroyed, so TMPDIR no longer names the folder when it goes away.
    ~PrivateTempFolder() {
        if (m_old) {
            ::setenv("TMPDIR", m_old->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    const std::string& Path() const { return m_dir.Path(); }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : posix::ListDirectory(m_dir.Path())) names.push_back(entry.name);
        return names;
    }

private:
    TempDir m_dir;
    std::optional<std::string> m_old;
};

struct ResultView {
    std::vector<std::string> RightOnly;
    std::vector<std::string> LeftOnly;
    std::vector<std::string> Changed;
    std::vector<std::string> MtimeChanged;
    std::vector<std::int32_t> Counts;  // right-only, left-only, changed, unchanged, mtime-changed
    bool Truncated = false;
    bool operator==(const ResultView&) const = default;
};

inline ResultView View(const DiffResult& result) {
    return ResultView{result.RightOnlyPaths().ToVector(),
                      result.LeftOnlyPaths().ToVector(),
                      result.ChangedPaths().ToVector(),
                      result.MtimeChangedPaths().ToVector(),
                      {result.RightOnlyCount, result.LeftOnlyCount, result.ChangedCount, result.UnchangedCount,
                       result.MtimeChangedCount},
                      result.Truncated};
}

} // namespace kavel::test
