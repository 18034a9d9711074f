/*
 * Copies a folder tree in slices: Advance is called repeatedly until a slice comes back with Done
 * set, and each earlier slice returns with progress lines. The place reached is kept between calls
 * as a stack of waiting folders and one current folder. A folder is created and listed when it
 * leaves the stack, then its files are copied, and only after that is the next folder taken, so a
 * parent exists before its children. Cancellation and errors leave Advance as exceptions.
 */
#include "gui/Views/CompareExport/WorkspaceTreeCopy.h"

#include <QDateTime>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "gui/Services/InvariantNumbers.h"
#include "gui/Views/CompareExport/CompareExportDisk.h"

namespace kavel::gui {

namespace {

constexpr std::int64_t kReportEveryFiles = 100;
constexpr std::int64_t kReportEveryMs = 1000;

std::int64_t NowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// The six-byte test keeps the match to plain letters: ".KAVEL" matches, while a name with the
// Kelvin sign (U+212A) as its k can fold to the same text but takes 8 bytes in UTF-8.
bool IsMetadataFolderName(const std::string& name) {
    return QString::fromStdString(name).compare(QStringLiteral(".kavel"), Qt::CaseInsensitive) == 0 &&
           name.size() == 6;
}

} // namespace

// One folder of the walk. Next indexes the first file not yet started, which lets a later slice go
// on in mid-folder.
struct WorkspaceTreeCopy::Pending {
    std::string Source;
    std::string Destination;
    int Depth = 0;
    bool Listed = false;
    std::vector<std::string> Files;  // regular files and links, in listing order
    std::size_t Next = 0;
};

WorkspaceTreeCopy::WorkspaceTreeCopy(QString sourceRoot, QString destinationRoot, bool skipMetadataFolder)
    : m_source(sourceRoot.toStdString()), m_destination(destinationRoot.toStdString()),
      m_skipMetadata(skipMetadataFolder) {}

WorkspaceTreeCopy::~WorkspaceTreeCopy() = default;

WorkspaceTreeCopy::Slice WorkspaceTreeCopy::Advance(const CancellationToken& token) {
    Slice slice;
    token.ThrowIfCancellationRequested();
    if (!m_started) {
        m_started = true;
        auto root = std::make_unique<Pending>();
        root->Source = m_source;
        root->Destination = m_destination;
        m_stack.push_back(std::move(root));
        m_lastReportMs = NowMs();
    }
    while (true) {
        token.ThrowIfCancellationRequested();
        if (!m_current) {
            if (m_stack.empty()) {
                slice.Done = true;
                return slice;
            }
            m_current = std::move(m_stack.back());
            m_stack.pop_back();
            // Lstat does not follow links, so a link here, even one to a folder, ends in the
            // error; a real folder is used as it stands.
            const auto there = posix::Lstat(m_current->Destination);
            if (!there) posix::MakeDirectory(m_current->Destination, 0755);
            else if (there->kind != posix::FileKind::Directory) throw IoError("Not a folder: " + m_current->Destination);
            // The root as whatever path reached it (a workspace opened through a link); below it no
            // link is entered.
            posix::DirectoryStream listing = posix::DirectoryStream::Open(
                m_current->Source, m_current->Depth == 0 ? posix::FollowLinks::Yes : posix::FollowLinks::No);
            while (const std::optional<posix::DirEntry> entry = listing.Next()) {
                token.ThrowIfCancellationRequested();
                if (entry->name.empty()) continue;
                const std::string childPath = CompareExportDisk::JoinName(m_current->Source, entry->name);
                const auto child = posix::LstatAt(listing.Fd(), entry->name, childPath);
                if (!child) continue;
                if (child->kind == posix::FileKind::Directory) {
                    // Depth 0 limits the skip to the root: a folder of that name further down is
                    // copied.
                    if (m_skipMetadata && m_current->Depth == 0 && IsMetadataFolderName(entry->name)) {
                        slice.Lines << QStringLiteral("Skipped .kavel/\n");
                        continue;
                    }
                    auto sub = std::make_unique<Pending>();
                    sub->Source = childPath;
                    sub->Destination = CompareExportDisk::JoinName(m_current->Destination, entry->name);
                    sub->Depth = m_current->Depth + 1;
                    m_stack.push_back(std::move(sub));
                } else if (child->kind == posix::FileKind::Regular || child->kind == posix::FileKind::Symlink) {
                    m_current->Files.push_back(entry->name);
                }
            }
            // m_current stays set, so the next call passes over the listing and starts on this
            // folder's files.
            if (!slice.Lines.isEmpty()) return slice;
        }
        while (m_current->Next < m_current->Files.size()) {
            token.ThrowIfCancellationRequested();
            const std::string& name = m_current->Files[m_current->Next++];
            CompareExportDisk::CopyEntry(CompareExportDisk::JoinName(m_current->Source, name),
                                         CompareExportDisk::JoinName(m_current->Destination, name), token);
            ++m_count;
            const std::int64_t now = NowMs();
            // m_count runs across slices: 250 files copied within one second give lines at 100 and
            // 200, and none for the last 50.
            if (m_count % kReportEveryFiles == 0 || now - m_lastReportMs >= kReportEveryMs) {
                m_lastReportMs = now;
                slice.Lines << QStringLiteral("  copied %1 files...\n").arg(FormatCount(m_count));
                return slice;
            }
        }
        // An empty folder comes straight here, already created at the destination.
        m_current.reset();
    }
}

} // namespace kavel::gui
