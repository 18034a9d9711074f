#pragma once
// Undoing a restore run from its journal, by the run itself when it fails, or by the next command
// that takes the repository lock when the run was killed.
//
// Undoing one record (newest first) only ever acts on what the run did:
//   - its temporary file, if one is left, is deleted;
//   - with a stash path: when something stands at the stash path, the run moved the user's item
//     there, so what now stands at the target (the run's item) is deleted and the stashed item is
//     moved back; when nothing stands there, the move never happened (or was already undone) and
//     the target is left alone;
//   - without a stash path, nothing stood at the target when the run planned it, so what stands
//     there now is the run's and is deleted (a folder only when empty).
// Each step can be repeated, so a rollback that is interrupted in turn is completed by running it
// again.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Common/Posix/MoveWarnings.h"
#include "core/Features/Restore/RestoreMovedStore.h"

namespace kavel {

class RestoreRollback {
public:
    // Undoes every record of journal, newest first. Runs of records for files and links are undone by
    // up to parallelism threads; a folder's record waits for everything recorded after it. Paths of a
    // journal written under another workspace root (the workspace was moved) are read below root.
    // Stops at the first item that cannot be moved back and throws its error (items older than the
    // failing batch stay stashed). Returns the number of items moved back. What a copy that moved
    // an item back could not keep goes to warnings (may be null).
    static std::int64_t Run(RestoreMovedStore& journal, const std::string& root, int parallelism,
                            posix::MoveWarnings* warnings = nullptr);
};

class RestoreRecovery {
public:
    static constexpr const char* kStashFolder = "restore-stash";
    static constexpr const char* kJournalFolder = "restore-moved";
    static constexpr const char* kJournalFileName = "moved.sqlite";

    struct Outcome {
        int Runs = 0;                   // interrupted runs rolled back
        std::int64_t ItemsPutBack = 0;  // items moved back from their stash
    };

    // .kavel/tmp/restore-stash/<runId> and .kavel/tmp/restore-moved/<runId> of a workspace.
    static std::string StashRoot(const std::string& root, const std::string& runId);
    static std::string JournalRoot(const std::string& root, const std::string& runId);

    // Deletes a finished run's stash and journal folders (the stash first, so that a journal is
    // never gone while its stash is still needed), and their parents when empty. Never throws.
    static void DeleteRunFolders(const std::string& root, const std::string& runId) noexcept;

    // Completes every restore run a killed process left in the workspace at root: an unfinished run is
    // rolled back, and then its folders are deleted. Runs of restores that finished are only cleaned
    // up. Nothing when no run was left; throws the error of a rollback that cannot complete (its
    // journal stays for the next attempt). Call only while holding the repository lock. warnings as
    // for RestoreRollback::Run.
    static std::optional<Outcome> FinishInterrupted(const std::string& root, int parallelism,
                                                    posix::MoveWarnings* warnings = nullptr);

    // The number of restore runs a killed process left unfinished in the workspace at root, found
    // without changing anything (the workspace may be one that cannot be written). A journal that
    // cannot be read counts unless no stash stands beside it (then the run had moved nothing).
    static int CountUnfinished(const std::string& root);

    // The one line a command writes on standard error after FinishInterrupted rolled runs back.
    static std::string FormatNotice(const Outcome& outcome);
};

} // namespace kavel
