#include "cli/Commands/InitCommand.h"

#include <ostream>

#include "cli/CommandConventions.h"
#include "cli/ExitCodes.h"
#include "cli/RepositoryLock.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Features/Init/InitService.h"
#include "core/Features/Space/SpaceService.h"

namespace kavel::cli {

std::string InitCommand::Name() const { return "init"; }

std::string InitCommand::Summary() const { return "Initialize a Kavel workspace in the current directory."; }

std::string InitCommand::Usage() const {
    return "Usage:\n"
           "  kavel init\n"
           "\n"
           "Notes:\n"
           "  - Creates the .kavel directory if it does not exist.\n"
           "  - Creates kavelignore.json with default patterns if it does not exist.\n"
           "  - Creates the current-space file with the default space name.";
}

int InitCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    if (!args.empty()) {
        io.err << "Error: init does not take any arguments.\n" << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    const std::string root = posix::CurrentDirectory();
    // A .kavel that lacks part of a fresh workspace's layout is what a killed init (or a power cut
    // during one) leaves: no command could use it, so this run completes it.
    const bool hasKavel = CommandConventions::IsWorkspace(root);
    const auto alreadyInitialized = [&] {
        io.out << "Kavel workspace already initialized.\n"
               << "Root : " << TerminalText::Quote(root) << '\n';
        return ExitCodes::kSuccess;
    };
    if (hasKavel && InitService::IsComplete(root)) return alreadyInitialized();
    // A workspace inside another would be saved, and restored over, by the outer one.
    const std::string searchFrom = hasKavel ? PathText::GetDirectoryName(root) : root;
    if (const auto enclosing = searchFrom.empty() ? std::nullopt : RepositoryLock::FindRepoRootFrom(searchFrom)) {
        io.err << "Error: This directory lies inside the Kavel workspace " << TerminalText::Cite(*enclosing) << ".\n"
               << "       A workspace inside another workspace is blocked for safety.\n";
        return ExitCodes::kSafetyBlocked;
    }
    // Completing changes a workspace that may be in use: under its lock, so that a run midway
    // through a change is not taken for a half-made workspace (a space rename moves the space folder
    // away and back). The space rename a killed run left is put back first, or init stops: a space
    // made in the place of the renamed one would hide its snapshots for good.
    LockReleaser lock;
    posix::MoveWarnings warnings;
    try {
        if (hasKavel) {
            lock = RepositoryLock::AcquireRepoFileLock(root);
            SpaceService(root, &warnings).RecoverPendingSpaceRenameOrThrow(token);
            CommandConventions::WriteMoveWarnings(io.err, warnings);
            if (InitService::IsComplete(root)) return alreadyInitialized();
        }
        InitService().Initialize(root, token);
        io.completedChange = "The workspace was initialized.";
    } catch (const RepoLockException&) {
        throw;  // the host's "already running"
    } catch (const OperationCanceledError&) {
        CommandConventions::WriteMoveWarnings(io.err, warnings);
        io.err << "Initialization was canceled.\n";
        return ExitCodes::kCanceled;
    } catch (const std::exception& error) {
        CommandConventions::WriteMoveWarnings(io.err, warnings);
        io.err << "Error during initialization: "
               << TerminalText::QuoteMessage(ResourceFailure::Describe(error, "initializing the workspace")) << '\n';
        return ExitCodes::kFailure;
    }
    io.out << "Kavel workspace initialized.\n"
           << "Root : " << TerminalText::Quote(root) << '\n';
    return ExitCodes::kSuccess;
}

} // namespace kavel::cli
