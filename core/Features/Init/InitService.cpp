#include "core/Features/Init/InitService.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/PathProbe.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Workspace/ConfigService.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/KavelSnapshotIdGenerator.h"
#include "core/Features/Activity/ActivityDbSchema.h"
#include "core/Features/Activity/ActivityPaths.h"
#include "core/Features/Activity/ActivityService.h"
#include "core/Features/Activity/ActivitySettings.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Notes/NoteService.h"
#include "core/Features/Restore/RestoreRollback.h"
#include "core/Features/Save/SaveService.h"

namespace kavel {

const std::string_view InitService::kDefaultIgnoreText =
    "{\r\n"
    "  \"exclude\": [\r\n"
    "    \".kavel/**\",\r\n"
    "    \".git/**\",\r\n"
    "    \"bin/**\",\r\n"
    "    \"obj/**\"\r\n"
    "  ],\r\n"
    "  \"excludeFiles\": [\r\n"
    "    \"*.tmp\",\r\n"
    "    \"*.log\",\r\n"
    "    \"*.user\"\r\n"
    "  ],\r\n"
    "  \"excludeDirs\": [\r\n"
    "    \"cache/\",\r\n"
    "    \"temp/\",\r\n"
    "    \".vs/\"\r\n"
    "  ],\r\n"
    "  \"include\": [\r\n"
    "  ],\r\n"
    "  \"includeFiles\": [\r\n"
    "  ],\r\n"
    "  \"includeDirs\": [\r\n"
    "  ]\r\n"
    "}";

const std::string_view InitService::kDefaultSpaceName = "main";

namespace {

constexpr std::string_view kMainSpaceFolder = ".kavel/snapshots/main";

// The folders of a fresh workspace, relative to the root, parents first.
constexpr std::array<std::string_view, 11> kFolders = {
    ".kavel",
    ".kavel/store",
    ".kavel/store/manifests",
    ".kavel/store/cas",
    ".kavel/store/repair",
    ".kavel/store/repair/cas",
    ".kavel/tmp",
    ".kavel/tmp/repair",
    ".kavel/tmp/repair-run",
    ".kavel/snapshots",
    kMainSpaceFolder,
};

// Whether a fresh workspace's folder belongs to the layout of the workspace at root: the space
// main's only while main is the current space (a workspace may have renamed or deleted it).
bool BelongsToLayout(const std::string& root, std::string_view folder) {
    return folder != kMainSpaceFolder ||
           KavelPaths::ResolveSpaceName(root, std::nullopt) == InitService::kDefaultSpaceName;
}

struct DefaultFile {
    std::string_view folder;  // relative to the root; empty for the root itself
    std::string_view name;
    std::string_view content;
};

// The default files in the order they are made; configText holds the configuration's content.
std::array<DefaultFile, 4> DefaultFiles(const std::string& configText) {
    return {{
        {".kavel", ".lock", ""},
        {"", "kavelignore.json", InitService::kDefaultIgnoreText},
        {".kavel/snapshots", "current", InitService::kDefaultSpaceName},
        {".kavel", "config.json", configText},
    }};
}

// The temporary file beside a default file while it is written.
constexpr std::string_view kTempSuffix = ".tmp";

// Whether the entry standing where a default file of content belongs is what a power cut leaves of
// a file written in place: an empty regular file where the content is not empty. No reader takes it
// for the default (an empty configuration is an error).
bool IsLostWrite(const posix::FileStatus& status, std::string_view content) {
    return status.kind == posix::FileKind::Regular && status.size == 0 && !content.empty();
}

std::string JoinRoot(const std::string& root, std::string_view relative) {
    std::string path = root;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (relative.empty()) return path;
    if (path != "/") path += '/';
    path += relative;
    return path;
}

// Removes the temporary file name in the open folder dirFd that a run cut short while it wrote
// the default file beside it left there: a regular file only.
void RemoveLeftoverTemporaryFile(int dirFd, const std::string& dirPath, const std::string& name) {
    const std::string path = JoinRoot(dirPath, name);
    const auto status = posix::LstatAt(dirFd, name, path);
    if (status && status->kind == posix::FileKind::Regular) posix::UnlinkAt(dirFd, name, false, path);
}

// The folders and files one run created below root, removed again, the newest first, unless the run
// completes. Each is reached from root without following a link at any name: one that another
// program put in place of a folder on the way leaves what it leads to as it is.
class MadeItems {
public:
    explicit MadeItems(std::string root) : m_root(std::move(root)) {}
    MadeItems(const MadeItems&) = delete;
    MadeItems& operator=(const MadeItems&) = delete;
    ~MadeItems() {
        if (m_kept) return;
        for (auto path = m_paths.rbegin(); path != m_paths.rend(); ++path) SafeFs::DeleteTreeBelow(m_root, *path);
    }

    // Records path when nothing stands there yet, before the run creates it.
    void AddIfMissing(const std::string& path) {
        if (!posix::Lstat(path)) m_paths.push_back(path);
    }
    void Add(const std::string& path) { m_paths.push_back(path); }
    void Keep() noexcept { m_kept = true; }

private:
    std::string m_root;
    std::vector<std::string> m_paths;
    bool m_kept = false;
};

// The longest path of a database file, with the longest companion file SQLite keeps beside it, that
// the runs in a workspace at root (its real path) use.
std::string LongestDatabasePath(const std::string& root) {
    const std::string runId(KavelSnapshotIdGenerator::kIdLength, '0');
    const std::string databases[] = {
        KavelPaths::GetManifestDbPath(root),
        ManifestDb::NewDatabasePath(KavelPaths::GetManifestDbPath(root)),
        KavelPaths::GetRepairDbPath(root),
        KavelPaths::GetFileMetaDbPath(root),
        KavelPaths::GetActivityDbPath(root),
        RestoreRecovery::JournalRoot(root, runId) + "/" + RestoreRecovery::kJournalFileName,
        SaveService::NewScratchFilePath(KavelPaths::GetTempRoot(root), SaveService::kValidatedChunksPrefix,
                                        ".sqlite"),
    };
    std::string longest;
    for (const std::string& database : databases) {
        if (database.size() > longest.size()) longest = database;
    }
    return longest + std::string(SqliteConnection::kLongestCompanionSuffix);
}

std::string DatabasePathsTooLongMessage(const std::string& root, const std::string& longest) {
    const std::size_t rootBytes = root.size();
    const std::size_t beyondRoot = longest.size() - rootBytes;
    const std::size_t limit = SqliteConnection::kMaxPathBytes;
    const std::size_t allowed = limit > beyondRoot ? limit - beyondRoot : 0;
    return "The workspace path is too long: its databases need paths of up to " + std::to_string(longest.size()) +
           " bytes, and SQLite opens none longer than " + std::to_string(limit) +
           " bytes. Use a workspace path of at most " + std::to_string(allowed) + " bytes (this one has " +
           std::to_string(rootBytes) + ").";
}

} // namespace

void InitService::Initialize(const std::string& root, const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    if (root.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw ArgumentError("Workspace root must not be null or empty.", "workspaceRoot");
    }
    // Refused before anything is made: every later command would fail to open its databases.
    const std::string real = PathProbe::RealPathOfDeepestAncestor(PathText::NormalizeRoot(root));
    if (const std::string longest = LongestDatabasePath(real); longest.size() > SqliteConnection::kMaxPathBytes) {
        throw InvalidOperationError(DatabasePathsTooLongMessage(real, longest));
    }

    // Each folder made is flushed into its parent (the first into the root), and each file is
    // written whole under a temporary name, flushed and moved into place: once init has exited 0
    // the workspace survives a power loss, and one cut short leaves files whole or missing.
    MadeItems made(root);
    for (std::string_view folder : kFolders) {
        token.ThrowIfCancellationRequested();
        if (!BelongsToLayout(root, folder)) continue;
        made.AddIfMissing(JoinRoot(root, folder));
        posix::OpenDirectoryBeneathDurably(root, folder);
    }

    const std::string configText = ConfigService::TemplateText();
    for (const DefaultFile& file : DefaultFiles(configText)) {
        token.ThrowIfCancellationRequested();
        const std::string folderPath = JoinRoot(root, file.folder);
        const std::string path = JoinRoot(folderPath, file.name);
        const posix::UniqueFd folder = posix::OpenDirectoryBeneathDurably(root, file.folder);
        const std::string name(file.name);
        const auto status = posix::LstatAt(folder.Get(), name, path);
        // What stands there is left untouched, whatever it is, but the empty file that a power cut
        // leaves in .kavel where an earlier init wrote in place (an empty ignore file in the root
        // may be the user's own: it is kept).
        const bool lostWrite = status && !file.folder.empty() && IsLostWrite(*status, file.content);
        if (status && !lostWrite) {
            RemoveLeftoverTemporaryFile(folder.Get(), folderPath, name + std::string(kTempSuffix));
            continue;
        }
        if (posix::WriteFileDurablyAt(folder.Get(), folderPath, name, name + std::string(kTempSuffix), file.content,
                                      lostWrite ? posix::DurablePlacement::Replace
                                                : posix::DurablePlacement::CreateOnly) &&
            !lostWrite) {
            made.Add(path);
        }
    }

    token.ThrowIfCancellationRequested();
    const std::string activityRoot = KavelPaths::GetActivityRoot(root);
    made.AddIfMissing(activityRoot);
    ActivityService().EnsureInitialized(root, token);
    // The activity database's entry (SQLite flushes the file's own bytes); and what a run cut short
    // while it wrote the settings file left beside it.
    const posix::UniqueFd activity = posix::OpenDirectoryBeneathDurably(root, ".kavel/activity");
    posix::FsyncDirectory(activity.Get(), activityRoot);
    NoteService::RemoveLeftoverTemporaryFiles(activity.Get(), activityRoot, ActivityPaths::kSettingsFileName);
    made.Keep();
}

bool InitService::IsComplete(const std::string& root) noexcept {
    try {
        const auto isFolder = [](const std::string& path) {
            const auto status = posix::Lstat(path);
            return status && status->kind == posix::FileKind::Directory;
        };
        for (std::string_view folder : kFolders) {
            if (BelongsToLayout(root, folder) && !isFolder(JoinRoot(root, folder))) return false;
        }
        const auto holdsDefault = [](const std::string& path, std::string_view content) {
            const auto status = posix::Lstat(path);
            return status && !IsLostWrite(*status, content);
        };
        const std::string configText = ConfigService::TemplateText();
        for (const DefaultFile& file : DefaultFiles(configText)) {
            if (file.folder.empty()) continue;  // the ignore rules are the user's to remove
            if (!holdsDefault(JoinRoot(JoinRoot(root, file.folder), file.name), file.content)) return false;
        }
        if (!isFolder(ActivityPaths::ActivityRoot(root)) ||
            !holdsDefault(ActivityPaths::SettingsPath(root), ActivitySettings::DefaultFileText())) {
            return false;
        }
        // A kill while the database was made leaves it without its version, which comes last, or a
        // journal beside it. One of another version is a later kavel's, which init leaves alone.
        ActivityPaths::RequireSafeFile(root, ActivityPaths::kDatabaseFileName);
        return ActivityDbSchema::HasVersionAsStored(ActivityPaths::DatabasePath(root));
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace kavel
