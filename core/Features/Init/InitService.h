#pragma once
// Lays out a workspace: the .kavel folders, the default space, the default files (lock file,
// ignore rules, current-space file, configuration from ConfigService's template) and the activity
// log's files. Creates only what is missing and never overwrites or follows a symbolic link: a
// folder below the root that is a link is refused, and each file is written under a temporary name
// and moved into place without replacing what stands there. Everything it makes is flushed (each
// file, and each folder that got a new entry, the root included) before it returns, so that a power
// cut after it leaves the workspace whole, and one during it leaves files whole or missing.
// The one thing it replaces is an empty file where a default file with content belongs: what a
// power cut leaves of a file an earlier init wrote in place.
// A root whose databases would have paths too long for SQLite is refused before anything is made,
// and a run that fails removes what it made, so that a half-made .kavel never passes for a
// workspace.

#include <string>
#include <string_view>

#include "core/Common/Base/Cancellation.h"

namespace kavel {

class InitService {
public:
    // The default ignore rules (kavelignore.json), CR LF separated, no final line break.
    static const std::string_view kDefaultIgnoreText;
    // The content of a fresh current-space file.
    static const std::string_view kDefaultSpaceName;

    // Makes root a workspace, completing a partial one (the folder of the space main only while
    // main is the current space, as IsComplete counts it). Every error reaches the caller, after the
    // folders and files this run created are removed again (what stood there before stays):
    // InvalidOperationError, before anything is created, when the longest path of a database the
    // workspace would use (a restore run's journal, ".kavel/tmp/restore-moved/<run id>/
    // moved.sqlite-journal", links in root resolved as SQLite resolves them) is longer than SQLite
    // opens: "The workspace path is too long: its databases need paths of up to <bytes> bytes, and
    // SQLite opens none longer than 512 bytes. Use a workspace path of at most <bytes> bytes (this
    // one has <bytes>)."; OperationCanceledError, IoError and the errors of the activity log's
    // initialisation.
    void Initialize(const std::string& root, const CancellationToken& token) const;

    // Whether root's .kavel holds everything Initialize makes there: its folders, the lock file, the
    // current-space file, the configuration and the activity log's folder, settings file and
    // database with its schema. A folder must be a real folder (Initialize names a link or a file
    // standing there); a default file counts whatever stands at its name, as Initialize leaves it, but
    // an empty file where the default file has content (a power cut's, which Initialize replaces).
    // The folder of the space "main" counts only while main is the current space (a workspace may
    // have renamed or deleted it), and kavelignore.json, outside .kavel, is the user's to remove.
    // False when something cannot be looked at. Only reads. Never throws.
    static bool IsComplete(const std::string& root) noexcept;
};

} // namespace kavel
