#pragma once
// The rows of the diff result window's one list: for each section in the order Changed, RightOnly,
// LeftOnly a header row (title and count), then one row per shown path in list order, or one
// "(none)" row when the section shows none. A million paths are a million rows of one view (no
// widget per row): rows are computed from the section sizes, and the filter keeps the indices of
// the matching paths of each list.
//
// Filter: the text split at white space into terms (every '\' made '/'); a path, its '\' made '/',
// matches when it contains every term, ordinally, with or without case. Large lists are filtered on
// the thread pool in slices; the call returns once the rows are ready. UI thread only.

#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "gui/Views/Diff/DiffResultModel.h"

namespace kavel::gui {

class DiffResultListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Roles {
        RowKindRole = Qt::UserRole + 1,  // RowKind
        SectionRole,                     // DiffPathSection
        ElementNameRole,                 // header: "ModifiedHeaderText" ...; path and "(none)": "ModifiedItemsPanel" ...
        CountTextRole,                   // header: "3", or "1 / 3" while filtering
        CountElementNameRole,            // header: "ModifiedHeaderCountText" ...
        PathRole,                        // path rows: the path as listed
    };
    enum class RowKind { Header = 0, Path = 1, None = 2 };

    struct Row {
        RowKind Kind = RowKind::Header;
        DiffPathSection Section = DiffPathSection::Changed;
        qsizetype PathIndex = -1;  // path rows: the index in the section's list
    };

    static constexpr std::array<DiffPathSection, 3> kSections = {DiffPathSection::Changed, DiffPathSection::RightOnly,
                                                                 DiffPathSection::LeftOnly};

    explicit DiffResultListModel(QObject* parent = nullptr);

    // Replaces the lists (filter kept) and resets the rows.
    void SetLists(DiffPathList changed, DiffPathList rightOnly, DiffPathList leftOnly);
    // Applies a filter and resets the rows.
    void SetFilter(const QString& text, bool matchCase);

    // "Changed", "RightOnly", "LeftOnly".
    static QString SectionTitle(DiffPathSection section);
    static QString HeaderElementName(DiffPathSection section);
    static QString CountElementName(DiffPathSection section);
    static QString ItemsElementName(DiffPathSection section);
    // The terms of a filter text.
    static QStringList FilterTerms(const QString& text);
    // True when every path that terms match was matched by previous too (each previous term is part
    // of a new term, and case matching was not turned off).
    static bool Narrows(const QStringList& terms, bool matchCase, const QStringList& previous, bool previousMatchCase);
    // The matching rule for one path (the reference the fast filter follows).
    static bool Matches(const QString& path, const QStringList& terms, bool matchCase);

    bool FilterActive() const { return !m_terms.isEmpty(); }
    qsizetype TotalCount(DiffPathSection section) const;
    qsizetype ShownCount(DiffPathSection section) const;
    QString CountText(DiffPathSection section) const;
    int HeaderRow(DiffPathSection section) const;
    // The row of a model row, or none outside the rows.
    std::optional<Row> RowAt(int row) const;
    QString PathAt(const Row& row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    // The indices of a section's matching paths, in list order.
    using Indices = std::shared_ptr<const std::vector<std::int32_t>>;

    struct Section {
        DiffPathList Paths;
        bool Filtered = false;
        Indices Shown;  // the matching indices while filtered
        // Lazily made match forms of the paths: '\' made '/', and also ASCII lower-cased.
        std::string SlashBytes;
        std::string FoldedBytes;
        std::vector<std::int32_t> NonAscii;  // the paths outside ASCII, made with FoldedBytes
        bool HasSlashForm = false;
        bool HasFoldedForm = false;
        qsizetype ShownCount() const { return Filtered ? static_cast<qsizetype>(Shown->size()) : Paths.size(); }
        // The rows of the section: its header and its shown paths, or the "(none)" row.
        qsizetype RowCount() const { return 1 + std::max<qsizetype>(ShownCount(), 1); }
    };

    // Filters section's paths by the current terms; narrowShown: only the paths shown now can match.
    void Filter(Section& section, bool narrowShown);
    const Section& SectionOf(DiffPathSection section) const { return m_sections[static_cast<std::size_t>(section)]; }

    // The results of the latest filters, newest first: typing back to an earlier filter (erasing a
    // character) takes its result again instead of reading every path.
    struct Recent {
        QStringList Terms;
        bool MatchCase = true;
        std::array<Indices, 3> Shown;
    };
    static constexpr std::size_t kRecentKept = 6;

    std::array<Section, 3> m_sections;
    std::deque<Recent> m_recent;
    QStringList m_terms;
    bool m_matchCase = true;
};

} // namespace kavel::gui
