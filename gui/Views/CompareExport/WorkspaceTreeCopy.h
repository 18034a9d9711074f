#pragma once
// The copy of a working-folder tree into a compare export's side folder, off the UI thread. As in
// CompareExportDisk, no link below the source root is followed and paths are bytes.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"

namespace kavel::gui {

// The copy of a working-folder tree, step by step: each Advance copies until a line is due for
// the log (a skipped .kavel, a progress line every 100 files or every second) or the tree is done,
// so that the caller logs each line before the copy goes on. Folders are walked depth first from a
// stack (a folder's files before its sub-folders, sub-folders in the reverse of listing order);
// links below the source root are re-created, never entered (the root itself is listed through a
// link); special files (pipes, sockets, devices) are left out. Not thread-safe: one thread at a
// time.
class WorkspaceTreeCopy {
public:
    WorkspaceTreeCopy(QString sourceRoot, QString destinationRoot, bool skipMetadataFolder);
    ~WorkspaceTreeCopy();

    struct Slice {
        QStringList Lines;
        bool Done = false;
    };
    Slice Advance(const CancellationToken& token);
    std::int64_t Count() const { return m_count; }

private:
    struct Pending;
    std::string m_source;
    std::string m_destination;
    bool m_skipMetadata;
    bool m_started = false;
    std::vector<std::unique_ptr<Pending>> m_stack;
    std::unique_ptr<Pending> m_current;
    std::int64_t m_count = 0;
    std::int64_t m_lastReportMs = 0;
};

} // namespace kavel::gui
