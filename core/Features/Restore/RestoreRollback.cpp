#include "core/Features/Restore/RestoreRollback.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/NestedWorkspaceGuard.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Threads/KavelOsMemory.h"
#include "core/Common/Threads/TaskPool.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "core/Features/Restore/RestorePathOps.h"
#include "core/Features/Restore/RestoreRecordRules.h"

namespace kavel {

namespace {

constexpr std::size_t kBatchSize = 512;

// The error of posix::TryOpenFolderNoLinks for a link, or an entry that is no folder, on the way.
bool IsLinkOnTheWay(const IoError& error) {
    return error.ErrorNumber() == ELOOP || error.ErrorNumber() == ENOTDIR || error.ErrorNumber() == EXDEV;
}

// One rollback: the journal, its rules, and the run's two folders opened once.
class Rollback {
public:
    Rollback(RestoreMovedStore& journal, const std::string& root, const std::string& runId,
             posix::MoveWarnings* warnings)
        : m_journal(journal), m_runId(runId), m_rules(journal.WorkspaceRoot(), runId), m_otherWorkspaces(root),
          m_warnings(warnings) {
        m_folders.Root = root;
        m_folders.Stash = RestoreRecovery::StashRoot(root, runId);
        m_folders.RootFd = posix::OpenDirectory(root);
        m_working.ReachBelow(root, m_folders.RootFd.Get());
        m_journalBorn = posix::BirthTimeTicks(journal.Path());
        try {
            if (auto stash = posix::TryOpenFolderNoLinks(m_folders.RootFd.Get(),
                                                         PathText::RelativeBelow(root, m_folders.Stash), m_folders.Stash)) {
                m_folders.StashFd = std::move(*stash);
            }
        } catch (const IoError& error) {
            if (!IsLinkOnTheWay(error)) throw;
            throw Damaged("the run's stash folder is a link or no folder");
        }
    }

    // Reads every record by the rules, changing nothing (see the header).
    void Check() {
        try {
            m_journal.ForEachReverse([&](const RestoreMovedItem& item) {
                const RestoreRecordPaths paths = Read(item);
                if (paths.Stash.empty()) return;
                if (!StashHolds(paths.Stash)) {
                    CheckStashedItemNotLost(paths);
                    return;
                }
                const std::string_view folder = RestoreRecordRules::SplitParent(paths.Target).first;
                try {
                    posix::TryOpenFolderNoLinks(m_folders.RootFd.Get(), folder, m_folders.TargetPath(folder));
                } catch (const IoError& error) {
                    if (!IsLinkOnTheWay(error)) throw;
                    throw Damaged("a link or a file stands on the way to a record's target");
                }
            });
        } catch (const SqliteError& error) {
            throw Damaged("it cannot be read: " + error.SqliteMessage());
        }
    }

    // Undoes every record (see RestoreRollback::Run); the number of items moved back.
    std::int64_t Undo(int parallelism) {
        std::int64_t movedBack = 0;
        std::vector<RestoreRecordPaths> batch;
        batch.reserve(kBatchSize);
        std::unique_ptr<TaskPool> pool;

        auto flush = [&] {
            if (batch.empty()) return;
            if (batch.size() < 8 || parallelism <= 1) {
                for (const auto& paths : batch) movedBack += UndoOne(paths) ? 1 : 0;
                batch.clear();
                return;
            }
            if (!pool) {
                parallelism = KavelOsMemory::CapWorkersToBudget(parallelism, KavelOsMemory::kLightWorkerBytes);
                pool = std::make_unique<TaskPool>(static_cast<std::size_t>(parallelism));
            }
            const std::size_t slices = std::min<std::size_t>(static_cast<std::size_t>(parallelism), batch.size());
            std::vector<std::future<std::int64_t>> done;
            done.reserve(slices);
            {
                // The tasks read batch: every one queued ends before it may go, also when queueing
                // the next one fails.
                const WaitForAll waitForQueued(done);
                for (std::size_t s = 0; s < slices; ++s) {
                    done.push_back(pool->SubmitOrRunHere([this, &batch, s, slices] {
                        std::int64_t count = 0;
                        for (std::size_t i = s; i < batch.size(); i += slices) count += UndoOne(batch[i]) ? 1 : 0;
                        return count;
                    }));
                }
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

        m_journal.ForEachReverse([&](const RestoreMovedItem& item) {
            RestoreRecordPaths paths = Read(item);
            if (paths.IsDirectoryMove) {
                // Everything recorded after a folder lies in it or beside it: undone before it.
                flush();
                movedBack += UndoOne(paths) ? 1 : 0;
                return;
            }
            batch.push_back(std::move(paths));
            if (batch.size() >= kBatchSize) flush();
        });
        flush();
        // Every item put back (and every item of the run removed) on disk before the caller marks
        // the journal finished and the stash goes. A folder of the run that the undoing removed
        // needs no flush: its parent's does.
        m_working.Sync(PendingFolderSyncs::Missing::Skip);
        return movedBack;
    }

private:
    RestoreJournalDamagedError Damaged(const std::string& problem) const {
        return RestoreJournalDamagedError(m_journal.Path(), problem, m_folders.Stash,
                                          RestoreRecovery::JournalRoot(m_folders.Root, m_runId));
    }

    RestoreRecordPaths Read(const RestoreMovedItem& item) const {
        if (!m_rules.RootProblem().empty()) throw Damaged(m_rules.RootProblem());
        auto reading = m_rules.Read(item);
        if (!reading.Problem.empty()) throw Damaged(reading.Problem);
        // The metadata of another workspace inside the working folder is never the run's: the
        // restore leaves it as it stands.
        if (m_otherWorkspaces.Covers(reading.Paths.Target)) {
            throw Damaged("a record's target lies in the .kavel of another workspace");
        }
        return std::move(reading.Paths);
    }

    // A record whose stash holds nothing: either the run never moved the user's item away (it was
    // killed between the record and the move; the item still stands at the target, as it was), or
    // the item was put back already (by a rollback that was interrupted in turn), or the stash lost
    // it. The last is told by what the rollback would leave: nothing at the target, or an entry the
    // run made (born after the journal), where the user's item belongs. The stash is never reached
    // through a link: one on the way hides the item, and nothing is rolled back.
    void CheckStashedItemNotLost(const RestoreRecordPaths& paths) const {
        const std::string stashPath = m_folders.StashPath(paths.Stash);
        if (m_folders.StashFd.IsValid()) {
            const posix::BeneathEntry entry = posix::ProbeBeneath(m_folders.StashFd.Get(), paths.Stash, stashPath);
            if (entry.kind == posix::BeneathKind::Link && entry.offending != paths.Stash) {
                throw Damaged("a link stands on the way to '" + stashPath + "', the item stashed from '" +
                              m_folders.TargetPath(paths.Target) + "'");
            }
        }
        const auto [folder, name] = RestoreRecordRules::SplitParent(paths.Target);
        std::optional<posix::UniqueFd> dir;
        try {
            dir = posix::TryOpenFolderNoLinks(m_folders.RootFd.Get(), folder, m_folders.TargetPath(folder));
        } catch (const IoError& error) {
            if (!IsLinkOnTheWay(error)) throw;
            return;  // beyond a link nothing is the run's: the item there is the user's
        }
        const std::string target = m_folders.TargetPath(paths.Target);
        const bool targetThere = dir && posix::LstatAt(dir->Get(), std::string(name), target).has_value();
        bool madeByTheRun = false;
        if (targetThere) {
            const auto born = posix::BirthTimeTicksAt(dir->Get(), std::string(name));
            madeByTheRun = born && m_journalBorn && *born > *m_journalBorn;
        }
        if (!targetThere || madeByTheRun) {
            throw Damaged("'" + stashPath + "', the item stashed from '" + target + "', is gone");
        }
    }

    bool StashHolds(const std::string& stash) const {
        return m_folders.StashFd.IsValid() &&
               RestorePathOps::ExistsBeneath(m_folders.StashFd.Get(), stash, m_folders.StashPath(stash));
    }

    // Undoes one record (see the header); true when an item was moved back.
    bool UndoOne(const RestoreRecordPaths& paths) const {
        const auto [folder, name] = RestoreRecordRules::SplitParent(paths.Target);
        // Beyond a link, or where no folder stands, nothing is the run's to delete (a stashed item
        // is never moved back through a link: the check refused that, and the move refuses it).
        std::optional<posix::UniqueFd> dir;
        try {
            dir = posix::TryOpenFolderNoLinks(m_folders.RootFd.Get(), folder, m_folders.TargetPath(folder));
        } catch (...) {
            // a folder not reachable without a link holds nothing of the run's: nothing is deleted there
        }
        if (dir) m_working.Add(m_folders.TargetPath(folder));
        if (dir && !paths.TempName.empty()) RestorePathOps::TryDeleteAtBestEffort(dir->Get(), paths.TempName);
        const bool stashed = !paths.Stash.empty() && StashHolds(paths.Stash);
        if (dir && (paths.Stash.empty() || stashed)) {
            RestorePathOps::TryDeleteAtBestEffort(dir->Get(), std::string(name));
        }
        if (!stashed) return false;
        RestoreStashOps::MoveFromStashBack(m_folders, paths.Stash, paths.Target, m_warnings, &m_working);
        return true;
    }

    RestoreMovedStore& m_journal;
    std::string m_runId;
    RestoreRecordRules m_rules;
    // Asked on the calling thread only (Check, and Undo's reading of the journal), so each such
    // folder is judged once, before anything is undone.
    mutable NestedWorkspaceGuard m_otherWorkspaces;
    RestoreFolders m_folders;
    std::optional<std::int64_t> m_journalBorn;  // the journal file's birth time, where recorded
    posix::MoveWarnings* m_warnings;  // may be null
    // The working folder's folders whose entries the undoing changed (filled by UndoOne on any
    // thread; PendingFolderSyncs is thread-safe).
    mutable PendingFolderSyncs m_working{PendingFolderSyncs::Strategy::EachFolder};
};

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

// Removes the run's stash, the folder runId of the open folder stashes, the trees of its entries
// on up to kRemovalThreads threads: a stash mirrors the working folder's folders, and its removal
// (the blocks of every replaced file freed) was a restore's longest step after its writes. The stash
// is opened once, without following a link, and every thread removes its share below that
// descriptor: a link put in the stash's place (or in an entry's) meanwhile is never followed. What
// stands at runId when it is no folder goes as what it is (a link as a link).
void DeleteStashOnThreads(int stashes, const std::string& runId, const std::string& path) noexcept {
    constexpr std::size_t kRemovalThreads = 8;
    std::optional<posix::UniqueFd> stash;
    try {
        stash = posix::TryOpenFolderNoLinks(stashes, runId, path);
        if (!stash) return;
    } catch (...) {
        SafeFs::DeleteTreeAt(stashes, runId);
        return;
    }
    std::vector<posix::DirEntry> trees;
    try {
        trees = posix::ListDirectoryAt(stash->Get(), path);
    } catch (...) {
        // unreadable: the one-thread removal below does what can be done
    }
    const std::size_t parts = std::min(kRemovalThreads, trees.size());
    if (parts > 1) {
        try {
            RunPartsOnThreads(parts, [&](std::size_t part) {
                for (std::size_t i = part; i < trees.size(); i += parts) {
                    SafeFs::DeleteTreeAt(stash->Get(), trees[i].name);
                }
            });
        } catch (...) {
            // threads refused: the one-thread removal below takes what is left
        }
    }
    SafeFs::EmptyFolderAt(stash->Get());
    SafeFs::RemoveEmptyFolderAt(stashes, runId);
}

// The folder area (kStashFolder, kJournalFolder) of the open .kavel/tmp, opened without following a
// link; nothing when it is missing, a link or no folder.
std::optional<posix::UniqueFd> OpenRunArea(int temp, const char* area) noexcept {
    try {
        return posix::TryOpenFolderNoLinks(temp, area, area);
    } catch (...) {
        return std::nullopt;
    }
}

// The workspace's .kavel/tmp, opened below its root without following a link; nothing when it
// cannot be.
std::optional<posix::UniqueFd> OpenTempRoot(const std::string& root) noexcept {
    try {
        const std::string top = PathText::NormalizeRoot(root);
        const std::string temp = KavelPaths::GetTempRoot(top);
        const posix::UniqueFd rootFd = posix::OpenDirectory(top);
        return posix::TryOpenFolderNoLinks(rootFd.Get(), PathText::RelativeBelow(top, temp), temp);
    } catch (...) {
        return std::nullopt;
    }
}

// Flushes the folder of the journals of the open .kavel/tmp, temp (temp itself where that folder is
// gone), so that a journal's removal from it is on the disk: a removal that is not could come back
// after a power loss without the stash it needs. False when the flush fails, or a link stands there.
bool FlushJournalRemovals(int temp, const std::string& root) noexcept {
    try {
        const std::string tempPath = KavelPaths::GetTempRoot(root);
        const std::string area = tempPath + "/" + RestoreRecovery::kJournalFolder;
        if (const auto journals = posix::TryOpenFolderNoLinks(temp, RestoreRecovery::kJournalFolder, area)) {
            posix::FsyncDirectory(journals->Get(), area);
        } else {
            posix::FsyncDirectory(temp, tempPath);
        }
        return true;
    } catch (...) {
        return false;  // the stashes stay for the next command, which flushes again
    }
}

// The names of the real folders (no link) in the stash area, listed below the folders opened on the
// way; nothing when it is missing or cannot be read.
std::vector<std::string> ListStashRuns(const std::string& root) noexcept {
    std::vector<std::string> names;
    try {
        const auto temp = OpenTempRoot(root);
        if (!temp) return names;
        const auto stashes = OpenRunArea(temp->Get(), RestoreRecovery::kStashFolder);
        if (!stashes) return names;
        const std::string area = KavelPaths::GetTempRoot(root) + "/" + RestoreRecovery::kStashFolder;
        for (const auto& entry : posix::ListDirectoryAt(stashes->Get(), area)) {
            const auto status = posix::LstatAt(stashes->Get(), entry.name, area + "/" + entry.name);
            if (status && status->kind == posix::FileKind::Directory) names.push_back(entry.name);
        }
    } catch (...) {
        // what cannot be listed stays; nothing relies on it being gone
    }
    return names;
}

// The message of a journal that cannot be read beside its run's stash.
std::string UnreadableMessage(const std::string& root, const std::string& runId, const std::string& dbPath,
                              const SqliteError& error) {
    return RestoreJournalDamagedError(dbPath, "it cannot be read: " + error.SqliteMessage(),
                                      RestoreRecovery::StashRoot(root, runId),
                                      RestoreRecovery::JournalRoot(root, runId))
        .what();
}

} // namespace

std::int64_t RestoreRollback::Run(RestoreMovedStore& journal, const std::string& root, const std::string& runId,
                                  int parallelism, posix::MoveWarnings* warnings) {
    Rollback rollback(journal, root, runId, warnings);
    rollback.Check();
    return rollback.Undo(parallelism);
}

void RestoreRollback::Check(RestoreMovedStore& journal, const std::string& root, const std::string& runId) {
    Rollback(journal, root, runId, nullptr).Check();
}

std::string RestoreRecovery::StashRoot(const std::string& root, const std::string& runId) {
    return KavelPaths::GetTempRoot(root) + "/" + kStashFolder + "/" + runId;
}

std::string RestoreRecovery::JournalRoot(const std::string& root, const std::string& runId) {
    return KavelPaths::GetTempRoot(root) + "/" + kJournalFolder + "/" + runId;
}

void RestoreRecovery::DeleteRunFolders(const std::string& root, const std::string& runId) noexcept {
    try {
        // Everything below .kavel/tmp, opened once: no step names a path through a folder that may
        // have been swapped for a link since.
        const auto temp = OpenTempRoot(root);
        if (!temp) return;
        if (const auto stashes = OpenRunArea(temp->Get(), kStashFolder)) {
            DeleteStashOnThreads(stashes->Get(), runId, StashRoot(root, runId));
        }
        if (const auto journals = OpenRunArea(temp->Get(), kJournalFolder)) SafeFs::DeleteTreeAt(journals->Get(), runId);
        SafeFs::RemoveEmptyFolderAt(temp->Get(), kStashFolder);
        SafeFs::RemoveEmptyFolderAt(temp->Get(), kJournalFolder);
    } catch (...) {
        // noexcept clean-up of a finished run: folders that stay are removed by the next recovery
    }
}

void RestoreRecovery::RemoveJournal(const std::string& root, const std::string& runId) {
    const std::string journal = JournalRoot(root, runId);
    const auto temp = OpenTempRoot(root);
    const auto journals = temp ? OpenRunArea(temp->Get(), kJournalFolder) : std::nullopt;
    if (journals) SafeFs::DeleteTreeAt(journals->Get(), runId);
    if (!journals || posix::LstatAt(journals->Get(), runId, journal)) {
        throw IoError("The restore journal could not be removed: '" + journal + "'.");
    }
    posix::FsyncDirectory(journals->Get(), PathText::GetDirectoryName(journal));
}

std::optional<RestoreRecovery::Outcome> RestoreRecovery::FinishInterrupted(const std::string& root,
                                                                           int parallelism,
                                                                           posix::MoveWarnings* warnings) {
    const std::string journals = KavelPaths::GetTempRoot(root) + "/" + kJournalFolder;
    Outcome outcome;
    bool any = false;
    const std::vector<JournalFolder> runs = ListJournalFolders(journals, kJournalFileName);
    for (const auto& [runId, dbPath, hasJournal] : runs) {
        if (!hasJournal) {
            // Killed before its journal held anything, or its journal removed after the run (see
            // below): nothing to roll back; its stash goes below.
            SafeFs::DeleteTreeBelow(root, journals + "/" + runId);
            continue;
        }
        any = true;
        // Read, and checked, on a read-only connection: a journal found damaged stays as it was.
        std::unique_ptr<RestoreMovedStore> journal;
        bool finished = false;
        try {
            journal = RestoreMovedStore::OpenForReading(dbPath);
            finished = journal->IsFinished();
        } catch (const SqliteError& error) {
            // A journal whose creation was cut short holds no record the run could have acted on;
            // one that cannot be read beside a stash is left alone with its stash (never guessed at).
            journal.reset();
            if (posix::Lstat(StashRoot(root, runId))) {
                outcome.Damaged.push_back(UnreadableMessage(root, runId, dbPath, error));
            } else {
                DeleteRunFolders(root, runId);
            }
            continue;
        }
        if (!finished) {
            std::int64_t movedBack = 0;
            try {
                movedBack = RestoreRollback::Run(*journal, root, runId, parallelism, warnings);
            } catch (const RestoreJournalDamagedError& error) {
                outcome.Damaged.push_back(error.what());
                continue;
            }
            journal.reset();
            auto writable = RestoreMovedStore::Open(dbPath);
            writable->MarkFinished();
            writable->Dispose();
            outcome.ItemsPutBack += movedBack;
            ++outcome.Runs;
        }
        journal.reset();
        DeleteRunFolders(root, runId);
    }
    // A stash whose run has no journal: the run removed its journal where it could not mark it
    // finished, and could not remove the stash after it (or was cut short in between). Every item a
    // run stashes is recorded, and the record on the disk, before it is moved: without the journal
    // nothing is rolled back, and the stash only keeps the items the run replaced. While a journal
    // is left as it was for its damage, so is every stash (it may name one). The journals are looked
    // for below .kavel/tmp, opened once: a stash whose journal's place lies beyond a link stays.
    // The journals' removal goes to the disk before their stashes go (FlushJournalRemovals): where
    // it cannot, they stay for the next command.
    if (outcome.Damaged.empty()) {
        const std::vector<std::string> stashes = ListStashRuns(root);
        const auto temp = stashes.empty() ? std::nullopt : OpenTempRoot(root);
        std::vector<std::string> orphans;
        for (const std::string& runId : stashes) {
            if (!temp) break;  // .kavel/tmp not reached: every stash stays
            const std::string journal = std::string(kJournalFolder) + "/" + runId + "/" + kJournalFileName;
            const std::string path = JournalRoot(root, runId) + "/" + kJournalFileName;
            if (posix::ProbeBeneath(temp->Get(), journal, path).kind == posix::BeneathKind::Missing) {
                orphans.push_back(runId);
            }
        }
        if (!orphans.empty() && FlushJournalRemovals(temp->Get(), root)) {
            for (const std::string& runId : orphans) DeleteRunFolders(root, runId);
        }
    }
    if (!any) return std::nullopt;
    return outcome;
}

RestoreRecovery::Survey RestoreRecovery::SurveyUnfinished(const std::string& root) {
    Survey survey;
    for (const auto& [runId, dbPath, hasJournal] :
         ListJournalFolders(KavelPaths::GetTempRoot(root) + "/" + kJournalFolder, kJournalFileName)) {
        if (!hasJournal) continue;
        try {
            auto journal = RestoreMovedStore::OpenForReading(dbPath);
            if (journal->IsFinished()) continue;
            RestoreRollback::Check(*journal, root, runId);
        } catch (const RestoreJournalDamagedError& error) {
            survey.Damaged.push_back(error.what());
            continue;
        } catch (const SqliteError& error) {
            if (!posix::Lstat(StashRoot(root, runId))) continue;
            survey.Damaged.push_back(UnreadableMessage(root, runId, dbPath, error));
            continue;
        } catch (const std::exception&) {
            if (!posix::Lstat(StashRoot(root, runId))) continue;
        }
        ++survey.Unfinished;
    }
    return survey;
}

std::string RestoreRecovery::FormatNotice(const Outcome& outcome) {
    return "Rolled back an unfinished restore: " + std::to_string(outcome.ItemsPutBack) +
           (outcome.ItemsPutBack == 1 ? " item" : " items") + " put back.";
}

} // namespace kavel
