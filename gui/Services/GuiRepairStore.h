#pragma once
// Read-only listing of the repair sets that 'kavel repair' records in .kavel/store/repair/repair.db.
// Every call opens a private read-only connection and closes it before returning; any failure
// after the argument checks gives an empty list (ReadSpaces says which it was). Any thread.
// Both reads scan the rows of RepairSet themselves, so a damaged index of it neither hides a set
// nor shows it under another space (RepairDb's readers), and refuse a database of a newer program
// (a user_version above the current one).

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include "core/Features/Repair/RepairDbSchema.h"
#include "gui/Services/KavelGuiPathService.h"

namespace kavel::gui {

struct GuiRepairSetRow {
    std::int64_t Id = 0;
    QString SourceSnapshotId;
    QString Space;
    std::int64_t SourceChunkCount = 0;
    std::int64_t SourceTotalBytes = 0;
    std::int64_t SourceCasPhysicalBytes = 0;
    std::int64_t RepairShardBytes = 0;
    std::int64_t PaddingBytes = 0;
    std::int64_t SegmentPaddingBytes = 0;
    std::int64_t GroupCount = 0;
    std::int64_t DataShardCount = 0;
    std::int64_t ParityShardCount = 0;
    std::int64_t VirtualZeroCount = 0;
    QString SourceVerifiedAt;
    QString SourceState;
    QString StrategyId;
    QString AlgorithmId;
    std::int32_t AlgorithmVersion = 0;
    QString Status;
    QString CreatedAt;
    std::optional<QString> CompletedAt;

    // Status is "complete", ignoring ASCII case.
    bool IsComplete() const {
        constexpr std::string_view kComplete = RepairDbValues::kStatusComplete;
        return Status.compare(QLatin1String(kComplete.data(), static_cast<qsizetype>(kComplete.size())),
                              Qt::CaseInsensitive) == 0;
    }
    bool operator==(const GuiRepairSetRow&) const = default;
};

// How a read of repair.db went.
enum class GuiRepairReadStatus {
    Read,    // the database was read
    Absent,  // no working folder, no repair.db, or an empty file (nothing was ever recorded)
    Failed,  // repair.db is there but could not be read (locked, damaged, another schema)
};

struct GuiRepairSpaces {
    GuiRepairReadStatus Status = GuiRepairReadStatus::Absent;
    QStringList Spaces;  // as ListSpaces gives them; empty unless Read
    QString Error;       // what failed, for Failed
    bool operator==(const GuiRepairSpaces&) const = default;
};

class IGuiRepairStore {
public:
    virtual ~IGuiRepairStore() = default;
    // The distinct non-blank spaces of RepairSet in byte order.
    virtual QStringList ListSpaces(const QString& workspace) const = 0;
    // The same spaces with how the read went, so that a failed read is not taken for "no data".
    virtual GuiRepairSpaces ReadSpaces(const QString& workspace) const = 0;
    // The sets of the space (blank: "main"): newest snapshot first, then by id.
    virtual QList<GuiRepairSetRow> ListRepairSets(const QString& workspace, const QString& space) const = 0;
};

class SqliteGuiRepairStore final : public IGuiRepairStore {
public:
    explicit SqliteGuiRepairStore(const KavelGuiPathService* paths);

    QStringList ListSpaces(const QString& workspace) const override;
    GuiRepairSpaces ReadSpaces(const QString& workspace) const override;
    QList<GuiRepairSetRow> ListRepairSets(const QString& workspace, const QString& space) const override;

private:
    std::optional<QString> ExistingDb(const QString& workspace) const;

    const KavelGuiPathService* m_paths;
};

} // namespace kavel::gui
