// Steps of one fuse:
//   1. Check: the output, left and right spaces, then manifest.db; no database is opened.
//   2. ResolveInputs: each selector in its own space, and both snapshots' headers.
//   3. DrawTarget: the new snapshot's id in the output space, its folder and note.
//   4. Run: open the manifest for writing; ManifestDb::FuseSnapshots inserts the new snapshot's
//      pending row, then (through the callback) the snapshot folder and its note are created, so
//      that a run killed at any point leaves nothing the next open's clean-up of pending snapshots
//      would not find; then the merged tree completes the row in the same transaction. A run that
//      did not complete takes its folder with it (and its error propagates).

#include "core/Features/Fuse/FuseService.h"

#include <utility>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/KavelSnapshotIdGenerator.h"
#include "core/Common/Workspace/KavelSpaceNameRules.h"
#include "core/Common/Workspace/SnapshotSelectorSyntax.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Notes/NoteService.h"
#include "core/Features/Save/SnapshotFolderRollback.h"

namespace kavel {

namespace {

bool IsDirectory(const std::string& path) {
    auto status = posix::Stat(path);
    return status && status->kind == posix::FileKind::Directory;
}

// FuseRefusal::None when the space can take part.
FuseRefusal CheckSpace(const std::string& root, const std::string& space) {
    if (!KavelSpaceNameRules::IsValid(space)) return FuseRefusal::InvalidSpaceName;
    if (!IsDirectory(KavelPaths::GetSnapshotsSpacePath(root, space))) return FuseRefusal::MissingSpace;
    return FuseRefusal::None;
}

ManifestSnapshotRef ResolveSelector(ManifestDbReader& reader, const std::string& space, const std::string& selector,
                                    const CancellationToken& token) {
    const auto parsed = SnapshotSelectorSyntax::Parse(selector, SnapshotSelectorSyntax::kFuse);
    if (parsed.Form == ParsedSnapshotSelector::Kind::Invalid) throw InvalidOperationError(parsed.Text);
    return reader.ResolveSelector(space, parsed, token);
}

} // namespace

FuseCheck FuseService::Check(const FuseRequest& request) {
    FuseCheck check;
    const std::pair<FuseSpaceRole, const std::string*> spaces[] = {{FuseSpaceRole::Output, &request.OutputSpace},
                                                                   {FuseSpaceRole::Left, &request.LeftSpace},
                                                                   {FuseSpaceRole::Right, &request.RightSpace}};
    for (const auto& [role, space] : spaces) {
        check.Refusal = CheckSpace(request.Root, *space);
        if (check.Refusal != FuseRefusal::None) {
            check.Role = role;
            check.Space = *space;
            return check;
        }
    }
    check.ManifestPath = KavelPaths::GetManifestDbPath(request.Root);
    if (!posix::Stat(check.ManifestPath)) check.Refusal = FuseRefusal::MissingManifest;
    return check;
}

FuseService::FuseService(FuseRequest request)
    : m_request(std::move(request)),
      m_reader(std::make_unique<ManifestDbReader>(KavelPaths::GetManifestDbPath(m_request.Root))) {}

FuseService::~FuseService() = default;

FuseInputs FuseService::ResolveInputs(const CancellationToken& token) {
    FuseInputs inputs;
    inputs.LeftRef = ResolveSelector(*m_reader, m_request.LeftSpace, m_request.LeftSelector, token);
    inputs.RightRef = ResolveSelector(*m_reader, m_request.RightSpace, m_request.RightSelector, token);
    inputs.Left = m_reader->GetSnapshotHeader(inputs.LeftRef.Seq, token);
    inputs.Right = m_reader->GetSnapshotHeader(inputs.RightRef.Seq, token);
    return inputs;
}

FuseTarget FuseService::DrawTarget() const {
    FuseTarget target;
    target.SnapshotId = KavelSnapshotIdGenerator::CreateForWorkspace(m_request.Root, m_request.OutputSpace);
    target.Folder = KavelPaths::GetSnapshotIdPath(m_request.Root, m_request.OutputSpace, target.SnapshotId);
    target.NotePath = KavelPaths::GetNotePath(target.Folder);
    return target;
}

void FuseService::Run(const FuseInputs& inputs, const FuseTarget& target, const CancellationToken& token) {
    const std::string& root = m_request.Root;
    SnapshotFolderRollback rollback(root);
    try {
        const std::string folderFull = PathText::GetFullPath(target.Folder);
        const std::string rootFull = PathText::GetFullPath(root);
        if (!(folderFull.size() > rootFull.size() && folderFull.starts_with(rootFull) &&
              (rootFull.ends_with('/') || folderFull[rootFull.size()] == '/'))) {
            throw InvalidOperationError("snapshotIdRoot must be under workspaceRoot.");
        }
        const std::string relative = folderFull.substr(rootFull.size() + (rootFull.ends_with('/') ? 0 : 1));
        token.ThrowIfCancellationRequested();
        ManifestDb manifest = ManifestDb::Open(KavelPaths::GetManifestDbPath(root), token);
        // The folder and its note come after the snapshot's pending row, so that a run killed at
        // any point leaves nothing the next open's clean-up of pending snapshots would not find.
        const auto createFolderAndNote = [&] {
            rollback.RegisterDirectory(folderFull);
            // Writing the note makes the folder, following no link below the workspace root.
            NoteService(root).WriteNewSnapshotNote(target.NotePath, m_request.Message, token);
            token.ThrowIfCancellationRequested();
        };
        manifest.FuseSnapshots(m_request.OutputSpace, target.SnapshotId, relative, posix::UtcNowTicks(),
                               inputs.LeftRef.Seq, inputs.RightRef.Seq, inputs.Left.Version, createFolderAndNote,
                               token);
        rollback.Completed = true;
        manifest.Dispose();
    } catch (...) {
        // Whatever ends the run takes the folder it made with it; the error goes on to the caller.
        if (!rollback.Completed) rollback.Abort();
        throw;
    }
}

} // namespace kavel
