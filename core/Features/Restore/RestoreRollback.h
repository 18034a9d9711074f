#pragma once
// Undoing a restore run from its journal, by the run itself when it fails, or by the next command
// that takes the repository lock when the run was killed.
//
// First every record is read by RestoreRecordRules (relative to the workspace the journal lies in)
// and nothing is changed unless each one keeps the rules, names nothing in the .kavel of another
// workspace inside the working folder (NestedWorkspaceGuard, as the restore itself), and each record
// whose stash still holds its item has a target reachable below the root without a link or a file
// on the way; a record whose stash holds nothing must not have lost it there (reached through a
// link, or gone while nothing, or an entry born after the journal, stands at its target). Then,
// undoing one record (newest first) only ever acts on what the run did:
//   - its temporary file, if one is left, is deleted;
//   - with a stash path: when something stands at the stash path, the run moved the user's item
//     there, so what now stands at the target (the run's item) is deleted and the stashed item is
//     moved back; when nothing stands there, the move never happened (or was already undone) and
//     the target is left alone;
//   - without a stash path, nothing stood at the target when the run planned it, so what stands
//     there now is the run's and is deleted (a folder only when empty).
// Every entry is reached from the open workspace root or stash folder without following a link at
// any name: what lies beyond a link in the working folder is never the run's, and is left alone.
// Each step can be repeated, so a rollback that is interrupted in turn is completed by running it
// again. Once every record is undone, the folders of the working folder whose entries it changed
// are flushed to disk, so that the caller may then mark the journal finished and remove the stash:
// no power loss after that finds an item put back missing, or an item of the run still there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Posix/MoveWarnings.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Restore/RestoreMovedStore.h"

namespace kavel {

class RestoreRollback {
public:
    // Undoes every record of journal, the journal of the run runId in the workspace at root, newest
    // first. Runs of records for files and links are undone by up to parallelism threads; a folder's
    // record waits for everything recorded after it. A journal that breaks the rules above (or cannot
    // be read through) throws RestoreJournalDamagedError, and nothing has changed. Stops at the first
    // item that cannot be moved back and throws its error (items older than the failing batch stay
    // stashed). Returns the number of items moved back, once every change is on disk (a flush
    // that fails throws, and the journal must stay). What a copy that moved an item back could not
    // keep goes to warnings (may be null).
    static std::int64_t Run(RestoreMovedStore& journal, const std::string& root, const std::string& runId,
                            int parallelism, posix::MoveWarnings* warnings = nullptr);
    // The check that Run makes first, alone: throws RestoreJournalDamagedError, changes nothing.
    static void Check(RestoreMovedStore& journal, const std::string& root, const std::string& runId);
};

class RestoreRecovery {
public:
    static constexpr const char* kStashFolder = KavelPaths::kTempRestoreStashFolder;
    static constexpr const char* kJournalFolder = KavelPaths::kTempRestoreJournalFolder;
    static constexpr const char* kJournalFileName = "moved.sqlite";

    struct Outcome {
        int Runs = 0;                      // interrupted runs rolled back
        std::int64_t ItemsPutBack = 0;     // items moved back from their stash
        std::vector<std::string> Damaged;  // the message of each damaged journal, left as it was
    };

    // .kavel/tmp/restore-stash/<runId> and .kavel/tmp/restore-moved/<runId> of a workspace.
    static std::string StashRoot(const std::string& root, const std::string& runId);
    static std::string JournalRoot(const std::string& root, const std::string& runId);

    // Deletes a finished run's stash and journal folders (the stash first, so that a journal is
    // never gone while its stash is still needed), and their parents when empty. Never throws.
    static void DeleteRunFolders(const std::string& root, const std::string& runId) noexcept;
    // Removes the journal folder of the run runId, reached below the workspace root without following
    // a link, and flushes its removal to the disk through the folder it stood in: for a run whose
    // journal could not be marked finished, before its stash goes. Throws IoError when the journal
    // still stands or its folder cannot be reached, and the flush's error when that fails.
    static void RemoveJournal(const std::string& root, const std::string& runId);

    // Completes every restore run a killed process left in the workspace at root: an unfinished run is
    // rolled back, and then its folders are deleted. Runs of restores that finished are only cleaned
    // up, and so is a stash whose run has no journal any more (a run that could not mark its journal
    // finished removes it instead, and keeps the stash where that removal is not known to be on the
    // disk). A damaged journal (RestoreJournalDamagedError; one that cannot be read beside a stash
    // included) is left as it is, with everything it names, and its message is in the outcome; the
    // other runs are completed. Nothing when no run was left; throws the error of a rollback that
    // cannot complete (its journal stays for the next attempt). Call only while holding the
    // repository lock. warnings as for RestoreRollback::Run.
    static std::optional<Outcome> FinishInterrupted(const std::string& root, int parallelism,
                                                    posix::MoveWarnings* warnings = nullptr);

    struct Survey {
        int Unfinished = 0;                // unfinished runs that a command able to write rolls back
        std::vector<std::string> Damaged;  // the message of each damaged journal
    };
    // The restore runs a killed process left unfinished in the workspace at root, found without
    // changing anything (the workspace may be one that cannot be written).
    static Survey SurveyUnfinished(const std::string& root);

    // The one line a command writes on standard error after FinishInterrupted rolled runs back.
    static std::string FormatNotice(const Outcome& outcome);
};

} // namespace kavel
