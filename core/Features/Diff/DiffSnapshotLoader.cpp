/*
 * Serves the rows of one stored snapshot on demand, one per pull, from a state object that the
 * returned stream keeps alive. The first pull checks the arguments, derives the prefix filter and
 * the selection from the same prefix and comparer, opens the reader and starts the folder stream.
 * When the folders run out, the same reader supplies files and links, and it is closed after the
 * last of them. The selection only reduces what is walked; the filter still decides on every
 * normalised path.
 */
#include "core/Features/Diff/DiffSnapshotLoader.h"

#include <memory>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

namespace kavel {

std::optional<ManifestDbSelection> DiffSnapshotLoader::TryCreateSafePrefixSelection(
    const std::optional<std::string>& prefix, const DiffPathUtil::PathComparer& comparer, bool caseSensitive) {
    if (!prefix || TextUtil::IsBlank(*prefix)) return std::nullopt;
    // A prefix "src" that ignores case also accepts "SRC/a", which a walk limited to the folder
    // "src" would never reach.
    if (comparer.IgnoreCase() && caseSensitive) return std::nullopt;
    // Trailing slashes are cut before the folder is selected: "src/lib/" becomes "src/lib". A
    // prefix made only of slashes leaves no folder to name, so the filter alone decides.
    std::string folder = *prefix;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    if (folder.empty()) return std::nullopt;
    return ManifestDbSelection({}, {folder});
}

std::optional<std::int64_t> DiffSnapshotLoader::ToUtcTicks(std::optional<std::int64_t> ticks) {
    if (!ticks || *ticks <= 0) return std::nullopt;
    // The bound is inclusive: kMaxTicks itself is returned, one tick more throws.
    if (*ticks > kMaxTicks) throw ArgumentOutOfRangeError("ticks");
    return ticks;
}

namespace {

// The pull state of one enumeration: folders first, then files and links.
class SnapshotRows {
public:
    SnapshotRows(std::string dbPath, std::int64_t seq, bool caseSensitive, DiffOptions options, CancellationToken token)
        : m_dbPath(std::move(dbPath)), m_seq(seq), m_caseSensitive(caseSensitive), m_options(std::move(options)),
          m_token(std::move(token)) {}

    // Rows the filter rejects are skipped inside the loops, so an empty result means the end, not
    // a dropped row. Once the stage is Done, neither loop runs and further calls keep returning
    // nothing.
    std::optional<DiffFile> Next() {
        if (m_stage == Stage::NotStarted) Start();
        while (m_stage == Stage::Dirs) {
            m_token.ThrowIfCancellationRequested();
            std::optional<ManifestDirRow> dir = m_dirs.Next();
            if (!dir) {
                // The finished folder stream is released before the same reader is asked for files
                // and links.
                m_dirs = {};
                m_files = m_reader->EnumerateFilesAndSymlinksForDiff(m_seq, m_selection, m_caseSensitive, m_token);
                m_stage = Stage::Files;
                break;
            }
            std::string path = DiffPathUtil::NormalizePath(dir->RelativePath, m_rule);
            if (!m_filter.IsMatch(path)) continue;
            DiffFile row;
            row.Path = std::move(path);
            // Builds a text of one character, the folder marker, so two folders at the same path
            // have equal hashes.
            row.ContentHash.emplace(1, kDiffDirectoryHash[0]);
            row.Kind = DiffEntryKind::Directory;
            return row;
        }
        while (m_stage == Stage::Files) {
            m_token.ThrowIfCancellationRequested();
            std::optional<ManifestDiffEntryRow> entry = m_files.Next();
            if (!entry) {
                // The stream refers to the reader and so must go first. Resetting the reader here
                // closes it at the end of the rows, not when the consumer drops the stream.
                m_files = {};
                m_reader.reset();
                m_stage = Stage::Done;
                break;
            }
            std::string path = DiffPathUtil::NormalizePath(entry->RelativePath, m_rule);
            if (!m_filter.IsMatch(path)) continue;
            DiffFile row;
            row.Path = std::move(path);
            if (entry->Kind == 1) {
                // Absent, empty and blank link kinds all become "unknown", and an absent target
                // counts as an empty one. The hash is built from these same values, so a missing
                // kind with target "a" hashes as "L|unknown|a".
                const std::string kind = entry->LinkKind && !TextUtil::IsBlank(*entry->LinkKind) ? *entry->LinkKind
                                                                                                 : "unknown";
                const std::string target = entry->LinkTarget.value_or("");
                row.Kind = DiffEntryKind::Symlink;
                row.ContentHash = MakeSymlinkContentHash(kind, target);
                row.LinkKind = kind;
                row.LinkTarget = target;
            } else {
                row.Kind = DiffEntryKind::RegularFile;
                row.ContentHash = entry->ContentHash;
                row.Size = entry->Bytes;
                row.LastWriteTimeUtc = DiffSnapshotLoader::ToUtcTicks(entry->LastWriteUtcTicks);
            }
            return row;
        }
        return std::nullopt;
    }

private:
    // Stages only move forward; each stream is read in its own stage.
    enum class Stage { NotStarted, Dirs, Files, Done };

    void Start() {
        if (TextUtil::IsBlank(m_dbPath)) throw ArgumentNullError("manifestDbPath");
        if (m_seq < 0) throw ArgumentOutOfRangeError("snapshotSeq");
        // An explicit comparison in the options wins; Auto takes the case rule of the snapshot.
        const DiffPathUtil::PathComparer comparer =
            m_options.PathComparison != DiffPathComparison::Auto
                ? DiffPathUtil::GetPathComparer(m_options.PathComparison)
                : DiffPathUtil::PathComparer(m_caseSensitive ? StringComparison::Ordinal
                                                             : StringComparison::OrdinalIgnoreCase);
        const std::optional<std::string> prefix = DiffPathUtil::NormalizePrefix(m_options.PathPrefix, m_options.PathPrefixRule);
        m_filter = DiffPathUtil::CreatePrefixFilter(prefix, comparer);
        // Without a safe narrowing, the default selection is used and the filter does all the
        // work.
        m_selection = DiffSnapshotLoader::TryCreateSafePrefixSelection(prefix, comparer, m_caseSensitive)
                          .value_or(ManifestDbSelection());
        m_rule = ManifestDbPath::StoredPathRule(m_caseSensitive);
        m_reader = std::make_unique<ManifestDbReader>(m_dbPath);
        const ManifestSnapshotTreeMeta meta = m_reader->GetSnapshotTreeMeta(m_seq, m_token);
        // Folders can be walked from the tree only if the snapshot has a root tree hash; otherwise
        // they come from the other enumeration, which also needs the Windows flag.
        if (meta.RootTreeHash.empty()) {
            m_dirs = m_reader->EnumerateDirs(m_seq, m_selection, meta.IsWindows, m_token);
        } else {
            m_dirs = m_reader->EnumerateDirsFromTree(m_seq, m_selection, m_token);
        }
        // Set last: if a step above throws, the stage is still NotStarted and another call of
        // Next() starts over.
        m_stage = Stage::Dirs;
    }

    std::string m_dbPath;
    std::int64_t m_seq;
    bool m_caseSensitive;
    DiffOptions m_options;
    CancellationToken m_token;
    Stage m_stage = Stage::NotStarted;
    DiffPathUtil::PrefixFilter m_filter;
    ManifestDbSelection m_selection;
    BackslashRule m_rule = BackslashRule::NameCharacter;
    // Declared before the streams, so that the streams (which refer to it) go first.
    std::unique_ptr<ManifestDbReader> m_reader;
    ManifestRowStream<ManifestDirRow> m_dirs;
    ManifestRowStream<ManifestDiffEntryRow> m_files;
};

} // namespace

DiffFileStream DiffSnapshotLoader::LoadAsDiffFiles(std::string manifestDbPath, std::int64_t snapshotSeq,
                                                   bool caseSensitive, DiffOptions options, CancellationToken token) {
    // Copies of the lambda share this one object and therefore one read position. Nothing is
    // opened or checked yet.
    auto rows = std::make_shared<SnapshotRows>(std::move(manifestDbPath), snapshotSeq, caseSensitive, std::move(options),
                                               std::move(token));
    return MakeManifestRowStream<DiffFile>([rows]() { return rows->Next(); });
}

} // namespace kavel
