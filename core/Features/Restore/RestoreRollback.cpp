#include "core/Features/Restore/RestoreRollback.h"

#include <algorithm>
#include <future>
#include <vector>

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/TaskPool.h"
#include "core/Features/Restore/RestorePathOps.h"

namespace kavel {

namespace {

constexpr std::size_t kBatchSize = 512;

// Undoes one record (see the header); true when an item was moved back.
bool UndoOne(const RestoreMovedItem& item, posix::MoveWarnings* warnings) {
    if (!item.TempPath.empty()) RestorePathOps::TryDeletePathBestEffort(item.TempPath);
    if (item.StashPath.empty()) {
        RestorePathOps::TryDeletePathBestEffort(item.TargetPath);
        return false;
    }
    if (!RestorePathOps::ExistsNoFollow(item.StashPath)) return false;
    RestorePathOps::TryDeletePathBestEffort(item.TargetPath);
    posix::MakeDirectories(KavelPaths::GetDirectoryName(item.TargetPath));
    RestoreStashOps::MoveFromStashBack(item, warnings);
    return true;
}

// A path recorded below oldRoot, read below newRoot.
std::string Rebase(const std::string& path, const std::string& oldRoot, const std::string& newRoot) {
    if (path.empty() || oldRoot == newRoot) return path;
    if (path.size() > oldRoot.size() && path.compare(0, oldRoot.size(), oldRoot) == 0 && path[oldRoot.size()] == '/') {
        return newRoot + path.substr(oldRoot.size());
    }
    return path;
}

// A run's folder among the journals, and whether a journal file stands in it.
struct JournalFolder {
    std::string RunId;
    std::string JournalPath;  // <folder>/moved.sqlite
    bool HasJournal = false;  // a regular file stands there
};

// The run folders below journals (only real folders: a link there is never followed); nothing when
// journals is not a folder.
std::vector<JournalFolder> ListJournalFolders(const std::string& journals, const char* journalFileName) {
    const auto status = posix::Lstat(journals);
    if (!status || status->kind != posix::FileKind::Directory) return {};
    std::vector<JournalFolder> folders;
    for (const auto& entry : posix::ListDirectory(journals)) {
        const auto runStatus = posix::Lstat(journals + "/" + entry.name);
        if (!runStatus || runStatus->kind != posix::FileKind::Directory) continue;
        JournalFolder folder{entry.name, journals + "/" + entry.name + "/" + journalFileName};
        const auto journal = posix::Lstat(folder.JournalPath);
        folder.HasJournal = journal && journal->kind == posix::FileKind::Regular;
        folders.push_back(std::move(folder));
    }
    return folders;
}

void RemoveIfEmpty(const std::string& path) noexcept {
    try {
        posix::RemoveDirectory(path);
    } catch (...) {
    }
}

} // namespace

std::int64_t RestoreRollback::Run(RestoreMovedStore& journal, const std::string& root, int parallelism,
                                  posix::MoveWarnings* warnings) {
    const std::string oldRoot = journal.WorkspaceRoot().empty() ? root : journal.WorkspaceRoot();
    std::int64_t movedBack = 0;
    std::vector<RestoreMovedItem> batch;
    batch.reserve(kBatchSize);
    std::unique_ptr<TaskPool> pool;

    auto flush = [&] {
        if (batch.empty()) return;
        if (batch.size() < 8 || parallelism <= 1) {
            for (const auto& item : batch) movedBack += UndoOne(item, warnings) ? 1 : 0;
            batch.clear();
            return;
        }
        if (!pool) pool = std::make_unique<TaskPool>(static_cast<std::size_t>(parallelism));
        const std::size_t slices = std::min<std::size_t>(static_cast<std::size_t>(parallelism), batch.size());
        std::vector<std::future<std::int64_t>> done;
        for (std::size_t s = 0; s < slices; ++s) {
            done.push_back(pool->Submit([&batch, s, slices, warnings] {
                std::int64_t count = 0;
                for (std::size_t i = s; i < batch.size(); i += slices) count += UndoOne(batch[i], warnings) ? 1 : 0;
                return count;
            }));
        }
        std::exception_ptr error;
        for (auto& future : done) {
            try {
                movedBack += future.get();
            } catch (...) {
                if (!error) error = std::current_exception();
            }
        }
        batch.clear();
        if (error) std::rethrow_exception(error);
    };

    journal.ForEachReverse([&](const RestoreMovedItem& recorded) {
        RestoreMovedItem item{Rebase(recorded.TargetPath, oldRoot, root), Rebase(recorded.StashPath, oldRoot, root),
                              recorded.IsDirectoryMove, Rebase(recorded.TempPath, oldRoot, root)};
        if (item.IsDirectoryMove) {
            // Everything recorded after a folder lies in it or beside it: undone before it.
            flush();
            movedBack += UndoOne(item, warnings) ? 1 : 0;
            return;
        }
        batch.push_back(std::move(item));
        if (batch.size() >= kBatchSize) flush();
    });
    flush();
    return movedBack;
}

std::string RestoreRecovery::StashRoot(const std::string& root, const std::string& runId) {
    return KavelPaths::GetTempRoot(root) + "/" + kStashFolder + "/" + runId;
}

std::string RestoreRecovery::JournalRoot(const std::string& root, const std::string& runId) {
    return KavelPaths::GetTempRoot(root) + "/" + kJournalFolder + "/" + runId;
}

void RestoreRecovery::DeleteRunFolders(const std::string& root, const std::string& runId) noexcept {
    try {
        RestorePathOps::TryDeleteDirectoryRecursive(StashRoot(root, runId));
        RestorePathOps::TryDeleteDirectoryRecursive(JournalRoot(root, runId));
        RemoveIfEmpty(KavelPaths::GetTempRoot(root) + "/" + kStashFolder);
        RemoveIfEmpty(KavelPaths::GetTempRoot(root) + "/" + kJournalFolder);
    } catch (...) {
    }
}

std::optional<RestoreRecovery::Outcome> RestoreRecovery::FinishInterrupted(const std::string& root,
                                                                           int parallelism,
                                                                           posix::MoveWarnings* warnings) {
    const std::string journals = KavelPaths::GetTempRoot(root) + "/" + kJournalFolder;
    Outcome outcome;
    bool any = false;
    for (const auto& [runId, dbPath, hasJournal] : ListJournalFolders(journals, kJournalFileName)) {
        if (!hasJournal) {
            // Killed before its journal held anything: the run had not touched the working folder.
            RestorePathOps::TryDeleteDirectoryRecursive(journals + "/" + runId);
            RemoveIfEmpty(KavelPaths::GetTempRoot(root) + "/" + kStashFolder + "/" + runId);
            continue;
        }
        any = true;
        std::unique_ptr<RestoreMovedStore> journal;
        try {
            journal = RestoreMovedStore::Open(dbPath);
        } catch (const SqliteError&) {
            // A journal whose creation was cut short holds no record the run could have acted on;
            // one that cannot be read beside a stash is left alone with its stash (never guessed at).
            if (!posix::Lstat(StashRoot(root, runId))) DeleteRunFolders(root, runId);
            continue;
        }
        if (!journal->IsFinished()) {
            outcome.ItemsPutBack += RestoreRollback::Run(*journal, root, parallelism, warnings);
            ++outcome.Runs;
            journal->MarkFinished();
        }
        journal->Dispose();
        DeleteRunFolders(root, runId);
    }
    if (!any) return std::nullopt;
    return outcome;
}

int RestoreRecovery::CountUnfinished(const std::string& root) {
    int count = 0;
    for (const auto& [runId, dbPath, hasJournal] :
         ListJournalFolders(KavelPaths::GetTempRoot(root) + "/" + kJournalFolder, kJournalFileName)) {
        if (!hasJournal) continue;
        try {
            if (RestoreMovedStore::ReadFinished(dbPath)) continue;
        } catch (const std::exception&) {
            if (!posix::Lstat(StashRoot(root, runId))) continue;
        }
        ++count;
    }
    return count;
}

std::string RestoreRecovery::FormatNotice(const Outcome& outcome) {
    return "Rolled back an unfinished restore: " + std::to_string(outcome.ItemsPutBack) +
           (outcome.ItemsPutBack == 1 ? " item" : " items") + " put back.";
}

} // namespace kavel
