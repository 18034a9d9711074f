#pragma once
// The workspace actions that need only the command runner. Each is built over the runner of the
// window that owns it; its operations are added by the window that uses it.

#include "gui/Actions/CommandAction.h"

namespace kavel::gui {

// Initialises a workspace (kavel init).
class WorkspaceInitAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Saves the working folder, whole or scoped (kavel save).
class WorkspaceSaveAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Writes the automatic note of a snapshot.
class WorkspaceAutonoteAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Extracts a whole snapshot to an output folder.
class WorkspaceExtractOutputAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Fuses snapshots.
class WorkspaceFuseAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Verifies a snapshot.
class WorkspaceVerifyAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Validates a snapshot's files.
class WorkspaceValidateAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Lists, creates, uses, renames and deletes spaces.
class WorkspaceEditSpaceAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Holds the runner of the diff views; it has no operations of its own.
class WorkspaceDiffAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Restores a whole snapshot.
class WorkspaceRestoreAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Restores selected paths of a snapshot.
class WorkspaceRestorePathAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Deletes one snapshot.
class WorkspaceDeleteAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Reads and sets the workspace configuration.
class WorkspaceConfigAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Collects unreachable store data.
class WorkspaceGcAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Extracts a snapshot item and opens it.
class WorkspaceOpenExtractedSnapshotItemAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Estimates, prepares, verifies, runs, prunes and clears repair data.
class WorkspaceRepairAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

} // namespace kavel::gui
