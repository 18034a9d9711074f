/*
 * Turns three path lists into the rows of one flat list and filters them by text terms. SetLists
 * and SetFilter change the state: each wraps its work in a model reset and sets the Shown indices
 * of the sections through Filter or, in SetFilter, from a remembered result. The row methods store
 * nothing; RowAt and HeaderRow walk the section sizes, and data builds on the Row that RowAt
 * gives. The indices in Shown and m_recent point into the current path lists, so replacing the
 * lists has to drop both. Worker threads run only inside Filter.
 */
#include "gui/Views/Diff/DiffResultListModel.h"

#include <QRegularExpression>
#include <algorithm>
#include <iterator>
#include <QThread>
#include <atomic>
#include <cstring>

#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "gui/Styles/KavelToolTipFactory.h"
#include "gui/Views/Interaction/FileListEntryView.h"

namespace kavel::gui {

namespace {

// Lists longer than this are filtered in slices on several threads.
constexpr qsizetype kParallelFrom = 50000;

bool IsAscii(std::string_view bytes) {
    for (const char c : bytes) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative, and
        // without the cast this test would never be true.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool ContainsBytes(std::string_view text, const std::string& term) {
    // Lengths are passed because text is a piece of a larger buffer with no NUL after it; a hit
    // cannot run past its end.
    return ::memmem(text.data(), text.size(), term.data(), term.size()) != nullptr;
}

// The terms of one filter in the forms the matching needs.
struct PreparedTerms {
    QStringList Texts;               // '\' made '/'
    std::vector<std::string> Utf8;   // as typed
    std::vector<std::string> Folded; // ASCII lower-cased
    bool Ascii = true;
};

// The three lists keep the order of the terms. Ascii turns false at the first term with a byte of
// 0x80 or more, which later keeps the whole filter off the case-blind byte search.
PreparedTerms Prepare(const QStringList& terms) {
    PreparedTerms prepared;
    prepared.Texts = terms;
    for (const QString& term : terms) {
        const QByteArray utf8 = term.toUtf8();
        prepared.Utf8.emplace_back(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        prepared.Folded.push_back(TextUtil::ToLowerAscii(prepared.Utf8.back()));
        prepared.Ascii = prepared.Ascii && IsAscii(prepared.Utf8.back());
    }
    return prepared;
}

// One slice of a list being filtered.
struct Slice {
    // Begin and End form a half-open range of candidate positions: path indices on a full pass,
    // positions in the earlier Shown list when narrowing.
    qsizetype Begin = 0;
    qsizetype End = 0;
    // Holds path indices in ascending order, whichever kind of position the range counts.
    std::vector<std::int32_t> Shown;
};

} // namespace

DiffResultListModel::DiffResultListModel(QObject* parent) : QAbstractListModel(parent) {}

QString DiffResultListModel::SectionTitle(DiffPathSection section) {
    switch (section) {
    case DiffPathSection::Changed: return QStringLiteral("Changed");
    case DiffPathSection::RightOnly: return QStringLiteral("RightOnly");
    case DiffPathSection::LeftOnly: return QStringLiteral("LeftOnly");
    }
    return QString();
}

namespace {
// The stems differ from the titles: Changed gives "Modified", so its header element is
// "ModifiedHeaderText" while its title reads "Changed".
QString ElementStem(DiffPathSection section) {
    switch (section) {
    case DiffPathSection::Changed: return QStringLiteral("Modified");
    case DiffPathSection::RightOnly: return QStringLiteral("Added");
    case DiffPathSection::LeftOnly: return QStringLiteral("Removed");
    }
    return QString();
}
} // namespace

QString DiffResultListModel::HeaderElementName(DiffPathSection section) {
    return ElementStem(section) + QStringLiteral("HeaderText");
}
QString DiffResultListModel::CountElementName(DiffPathSection section) {
    return ElementStem(section) + QStringLiteral("HeaderCountText");
}
QString DiffResultListModel::ItemsElementName(DiffPathSection section) {
    return ElementStem(section) + QStringLiteral("ItemsPanel");
}

// Blank text gives no terms, which means no filter. For example, "src  lib\a.h" gives "src" and
// "lib/a.h".
QStringList DiffResultListModel::FilterTerms(const QString& text) {
    QStringList terms;
    if (text.trimmed().isEmpty()) return terms;
    static const QRegularExpression space(QStringLiteral("\\s+"));
    for (const QString& piece : text.split(space, Qt::SkipEmptyParts)) {
        // Without Unicode properties \s splits at ASCII white space only, while trimmed also
        // strips spaces such as U+00A0. A piece made only of those ends up empty and is dropped
        // below.
        QString term = piece.trimmed();
        term.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (!term.isEmpty()) terms.append(term);
    }
    return terms;
}

// Only the path is converted here. The terms must already have '/' for '\', as FilterTerms gives
// them, or a term with '\' would match nothing.
bool DiffResultListModel::Matches(const QString& path, const QStringList& terms, bool matchCase) {
    if (terms.isEmpty()) return true;
    QString form = path;
    form.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const Qt::CaseSensitivity sensitivity = matchCase ? Qt::CaseSensitive : Qt::CaseInsensitive;
    for (const QString& term : terms) {
        if (!form.contains(term, sensitivity)) return false;
    }
    return true;
}

void DiffResultListModel::SetLists(DiffPathList changed, DiffPathList rightOnly, DiffPathList leftOnly) {
    beginResetModel();
    // This also drops the match forms and their flags, which were made from the old paths. The
    // terms and the case setting stay.
    m_sections = {};
    m_recent.clear();
    // The positions have to equal the DiffPathSection values, since SectionOf uses the enum value
    // as the index.
    m_sections[0].Paths = std::move(changed);
    m_sections[1].Paths = std::move(rightOnly);
    m_sections[2].Paths = std::move(leftOnly);
    // No earlier indices are left to narrow from, so each list is filtered in full.
    for (Section& section : m_sections) Filter(section, false);
    endResetModel();
}

// Going from "src" to "src/main" narrows, since a path with the new term also has the old one.
// Going from "a b" to "ab" does too, because one new term may cover several old ones.
bool DiffResultListModel::Narrows(const QStringList& terms, bool matchCase, const QStringList& previous,
                                  bool previousMatchCase) {
    if (previous.isEmpty() || terms.isEmpty()) return false;
    // Case matching turned off lets more paths through.
    if (previousMatchCase && !matchCase) return false;
    // The old filter's case rule decides: after a case-blind "SRC", a case-sensitive "src" still
    // narrows, because the old filter let through every path the new one can match.
    const Qt::CaseSensitivity sensitivity = previousMatchCase ? Qt::CaseSensitive : Qt::CaseInsensitive;
    for (const QString& old : previous) {
        if (std::none_of(terms.begin(), terms.end(), [&](const QString& term) { return term.contains(old, sensitivity); })) {
            return false;
        }
    }
    return true;
}

void DiffResultListModel::SetFilter(const QString& text, bool matchCase) {
    QStringList terms = FilterTerms(text);
    // A filter that only narrows the previous one (a typed character, match case turned on) needs
    // to look only at the paths shown now.
    const bool narrows = Narrows(terms, matchCase, m_terms, m_matchCase);
    beginResetModel();
    // Filter and the lookup below read the new filter from these members, so the comparison with
    // the old one has to come before this line.
    m_terms = std::move(terms);
    m_matchCase = matchCase;
    const auto recent = std::find_if(m_recent.begin(), m_recent.end(), [this](const Recent& entry) {
        // The order of the terms counts: "a b" and "b a" are kept as two entries although they
        // match the same paths.
        return entry.MatchCase == m_matchCase && entry.Terms == m_terms;
    });
    if (m_terms.isEmpty()) {
        for (Section& section : m_sections) Filter(section, false);
    } else if (recent != m_recent.end()) {
        for (std::size_t i = 0; i < m_sections.size(); ++i) {
            // A null entry stands for a list that was empty and so was not filtered. Filtered must
            // agree with the pointer, because ShownCount dereferences Shown whenever Filtered is
            // true.
            m_sections[i].Filtered = recent->Shown[i] != nullptr;
            m_sections[i].Shown = recent->Shown[i];
        }
        // Moves the entry just used to the front and keeps the order of the others: A B C with C
        // used becomes C A B.
        std::rotate(m_recent.begin(), recent, recent + 1);
    } else {
        Recent entry{m_terms, m_matchCase, {}};
        for (std::size_t i = 0; i < m_sections.size(); ++i) {
            Filter(m_sections[i], narrows);
            entry.Shown[i] = m_sections[i].Shown;
        }
        m_recent.push_front(std::move(entry));
        // A seventh result pushes out the one that was unused longest.
        if (m_recent.size() > kRecentKept) m_recent.pop_back();
    }
    endResetModel();
}

void DiffResultListModel::Filter(Section& section, bool narrowShown) {
    // The candidates: the shown paths when the new filter only narrows, else every path.
    const Indices previous = narrowShown && section.Filtered ? section.Shown : nullptr;
    // previous is a counted reference of its own, so the indices stay alive when section.Shown is
    // cleared below.
    const bool fromShown = previous != nullptr;
    const std::vector<std::int32_t> none;
    const std::vector<std::int32_t>& candidates = fromShown ? *previous : none;
    section.Shown = nullptr;
    // With no terms or no paths the section counts as unfiltered and Shown stays null. Past the
    // return there is at least one term and one path, which the anchor choice relies on.
    section.Filtered = !m_terms.isEmpty() && !section.Paths.isEmpty();
    if (!section.Filtered) return;

    const DiffPathList& paths = section.Paths;
    const std::string_view original = paths.AllBytes();
    // The match forms are made once per list, when a filter first needs them.
    if (!section.HasSlashForm) {
        // Set even when no '\' is found, so that the search is not repeated. An empty SlashBytes
        // then means that the original bytes serve as they are.
        section.HasSlashForm = true;
        if (original.find('\\') != std::string_view::npos) {
            section.SlashBytes.assign(original);
            // One byte replaces one byte, so the path offsets fit this form too. In UTF-8 the byte
            // of '\' never occurs inside a longer character.
            std::replace(section.SlashBytes.begin(), section.SlashBytes.end(), '\\', '/');
        }
    }
    const std::string_view slashed = section.SlashBytes.empty() ? original : std::string_view(section.SlashBytes);
    if (!m_matchCase && !section.HasFoldedForm) {
        section.HasFoldedForm = true;
        section.FoldedBytes = TextUtil::ToLowerAscii(slashed);
        // Walking the list in order leaves NonAscii ascending, which the binary search and the
        // merge in scanSlice need.
        for (qsizetype i = 0; i < paths.size(); ++i) {
            if (!IsAscii(original.substr(static_cast<std::size_t>(paths.Start(i)),
                                         static_cast<std::size_t>(paths.End(i) - paths.Start(i))))) {
                section.NonAscii.push_back(static_cast<std::int32_t>(i));
            }
        }
    }
    // The lazy forms are complete at this point; the slices only read them, so they can share them
    // without a lock.
    const std::string_view folded = section.FoldedBytes;
    const std::vector<std::int32_t>& nonAscii = section.NonAscii;
    const PreparedTerms terms = Prepare(m_terms);
    const bool matchCase = m_matchCase;
    // Every path in one pass: the bytes of all paths are searched for the longest term (in the form
    // the match needs), and only the paths it hits are looked at. Case-blind matching of a path
    // outside ASCII (and of terms outside it) goes through QString instead.
    const bool scanBytes = !fromShown && (matchCase || terms.Ascii);
    const std::string_view scanned = matchCase ? slashed : folded;
    const std::vector<std::string>& scanTerms = matchCase ? terms.Utf8 : terms.Folded;
    // Any term would give the same result, since pathMatches tests them all; a longer one usually
    // hits fewer paths. For "a main.cpp" the search runs on "main.cpp".
    const std::string& anchor =
        *std::max_element(scanTerms.begin(), scanTerms.end(),
                          [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    const std::span<const qsizetype> ends = paths.Ends();

    // forms and bytes must be in the same form, either both folded or both not.
    const auto pathMatches = [&](qsizetype i, const std::vector<std::string>& forms, std::string_view bytes) {
        const std::string_view path = bytes.substr(static_cast<std::size_t>(paths.Start(i)),
                                                   static_cast<std::size_t>(paths.End(i) - paths.Start(i)));
        return std::all_of(forms.begin(), forms.end(), [&](const std::string& term) { return ContainsBytes(path, term); });
    };
    const auto scanSlice = [&](Slice& slice) {
        std::size_t position = static_cast<std::size_t>(paths.Start(slice.Begin));
        const std::size_t limit = static_cast<std::size_t>(paths.End(slice.End - 1));
        qsizetype index = slice.Begin;
        while (position < limit && index < slice.End) {
            const void* hit = ::memmem(scanned.data() + position, limit - position, anchor.data(), anchor.size());
            if (hit == nullptr) break;
            const auto at = static_cast<qsizetype>(static_cast<const char*>(hit) - scanned.data());
            // Finds the first path that ends after the hit. With ends 5 and 9, a hit at byte 5
            // belongs to the second path, because the end offset is exclusive.
            index = std::upper_bound(ends.begin() + index, ends.begin() + slice.End, at) - ends.begin();
            if (index >= slice.End) break;
            // The paths lie back to back, so a hit can straddle a border: with an end at 5, three
            // bytes found at 4 reach 7. The search resumes one byte on, as a real hit may overlap
            // this one.
            if (at + static_cast<qsizetype>(anchor.size()) > paths.End(index)) {
                position = static_cast<std::size_t>(at) + 1;  // across two paths
                continue;
            }
            // In case-blind mode paths outside ASCII are left to the pass below; taking them here
            // as well would list them twice.
            if (pathMatches(index, scanTerms, scanned) &&
                (matchCase || IsAscii(original.substr(static_cast<std::size_t>(paths.Start(index)),
                                                      static_cast<std::size_t>(paths.End(index) - paths.Start(index)))))) {
                slice.Shown.push_back(static_cast<std::int32_t>(index));
            }
            // One hit settles the path, so the rest of its bytes are skipped and no index is added
            // twice.
            position = static_cast<std::size_t>(paths.End(index));
            ++index;
        }
        if (matchCase) return;
        // The paths outside ASCII of this slice, merged in list order.
        std::vector<std::int32_t> other;
        for (auto it = std::lower_bound(nonAscii.begin(), nonAscii.end(), slice.Begin);
             it != nonAscii.end() && *it < slice.End; ++it) {
            // Even an ASCII term needs this check: under Unicode case folding the Kelvin sign
            // U+212A equals "k", which the folded bytes do not show.
            if (Matches(paths.At(*it), terms.Texts, false)) other.push_back(*it);
        }
        if (other.empty()) return;
        std::vector<std::int32_t> merged;
        merged.reserve(slice.Shown.size() + other.size());
        // Both inputs are ascending and share no index: 2, 7 and 4 become 2, 4, 7.
        std::merge(slice.Shown.begin(), slice.Shown.end(), other.begin(), other.end(), std::back_inserter(merged));
        slice.Shown = std::move(merged);
    };

    const auto filterSlice = [&](Slice& slice) {
        if (scanBytes) return scanSlice(slice);
        for (qsizetype k = slice.Begin; k < slice.End; ++k) {
            // When narrowing, k is a position in the earlier result and has to be translated into
            // a path index.
            const qsizetype i = fromShown ? candidates[static_cast<std::size_t>(k)] : k;
            const qsizetype start = paths.Start(i);
            const qsizetype length = paths.End(i) - start;
            bool match = true;
            if (matchCase) {
                match = pathMatches(i, terms.Utf8, slashed);
            } else if (terms.Ascii && IsAscii(original.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length)))) {
                // Folded bytes are used only when both the terms and the path are ASCII; otherwise
                // letters such as É and é would count as different.
                match = pathMatches(i, terms.Folded, folded);
            } else {
                match = Matches(paths.At(i), terms.Texts, false);
            }
            if (match) slice.Shown.push_back(static_cast<std::int32_t>(i));
        }
    };

    const qsizetype count = fromShown ? static_cast<qsizetype>(candidates.size()) : paths.size();
    std::vector<Slice> slices;
    // With 50000 candidates and 8 threads this gives 32 parts of 1563, the last one 1547. Having
    // more parts than threads evens out slices that take longer.
    const qsizetype parts = count < kParallelFrom ? 1 : std::max(4, QThread::idealThreadCount()) * 4;
    const qsizetype step = (count + parts - 1) / parts;
    // With no candidates step is 0, but the loop does not run; Shown then becomes an empty list,
    // not null.
    for (qsizetype begin = 0; begin < count; begin += step) slices.push_back({begin, std::min(count, begin + step), {}});
    if (slices.size() <= 1) {
        for (Slice& slice : slices) filterSlice(slice);
    } else {
        // This thread takes slices too and helper threads of its own join in: no slice waits for a
        // thread that never started (one the system refused is simply not there), and the join
        // below waits only for helpers that run.
        std::atomic<std::size_t> next{0};
        const auto takeSlices = [&] {
            // The atomic counter hands each slice to exactly one thread, so the Shown of a slice
            // needs no lock.
            for (std::size_t k = next++; k < slices.size(); k = next++) filterSlice(slices[k]);
        };
        {
            WorkerGroup helpers;
            try {
                helpers.StartUpTo(static_cast<std::size_t>(std::max(1, QThread::idealThreadCount() - 1)), takeSlices);
            } catch (const ThreadStartError&) {
                // None started: this thread filters every slice.
            }
            takeSlices();
        }
    }
    qsizetype shown = 0;
    for (const Slice& slice : slices) shown += static_cast<qsizetype>(slice.Shown.size());
    auto matching = std::make_shared<std::vector<std::int32_t>>();
    matching->reserve(static_cast<std::size_t>(shown));
    // The slices are joined in list order, not in the order they finished, so the result stays
    // ascending.
    for (const Slice& slice : slices) matching->insert(matching->end(), slice.Shown.begin(), slice.Shown.end());
    section.Shown = std::move(matching);
}

qsizetype DiffResultListModel::TotalCount(DiffPathSection section) const { return SectionOf(section).Paths.size(); }

qsizetype DiffResultListModel::ShownCount(DiffPathSection section) const { return SectionOf(section).ShownCount(); }

// Whether the total is added depends on the terms, not on the section, so an empty list shows both
// numbers too while a filter is active.
QString DiffResultListModel::CountText(DiffPathSection section) const {
    const QString shown = FileListEntryView::FormatCount(ShownCount(section));
    if (!FilterActive()) return shown;
    return shown + QStringLiteral(" / ") + FileListEntryView::FormatCount(TotalCount(section));
}

// With 3 paths shown in Changed and none in RightOnly, the headers are at rows 0, 4 and 6.
int DiffResultListModel::HeaderRow(DiffPathSection section) const {
    qsizetype row = 0;
    for (const DiffPathSection each : kSections) {
        if (each == section) break;
        row += SectionOf(each).RowCount();
    }
    return static_cast<int>(row);
}

// Takes the row count of each section off the row until the rest falls inside one. With sections
// of 4 and 2 rows, row 5 leaves offset 1 in the second.
std::optional<DiffResultListModel::Row> DiffResultListModel::RowAt(int row) const {
    if (row < 0) return std::nullopt;
    qsizetype offset = row;
    for (const DiffPathSection section : kSections) {
        const Section& each = SectionOf(section);
        if (offset < each.RowCount()) {
            if (offset == 0) return Row{RowKind::Header, section, -1};
            const qsizetype shownIndex = offset - 1;
            if (each.ShownCount() == 0) return Row{RowKind::None, section, -1};
            // An unfiltered section has no index list; there the position among the shown paths is
            // the path index itself.
            return Row{RowKind::Path, section,
                       each.Filtered ? (*each.Shown)[static_cast<std::size_t>(shownIndex)] : shownIndex};
        }
        offset -= each.RowCount();
    }
    return std::nullopt;
}

// A Row is good only until the next reset, since PathIndex refers to the list held at the time.
QString DiffResultListModel::PathAt(const Row& row) const {
    if (row.Kind != RowKind::Path) return QString();
    return SectionOf(row.Section).Paths.At(row.PathIndex);
}

int DiffResultListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat, so no row has children.
    if (parent.isValid()) return 0;
    qsizetype rows = 0;
    for (const Section& section : m_sections) rows += section.RowCount();
    return static_cast<int>(rows);
}

Qt::ItemFlags DiffResultListModel::flags(const QModelIndex& index) const {
    // Rows are enabled but not selectable.
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

QVariant DiffResultListModel::data(const QModelIndex& index, int role) const {
    // An invalid index has row -1, for which RowAt gives none, so it ends in an empty value.
    const std::optional<Row> row = RowAt(index.row());
    if (!row || index.column() != 0) return {};
    switch (role) {
    case Qt::DisplayRole:
        if (row->Kind == RowKind::Header) return SectionTitle(row->Section);
        if (row->Kind == RowKind::None) return QStringLiteral("(none)");
        return PathAt(*row);
    case Qt::ToolTipRole:
        return row->Kind == RowKind::Path ? QVariant(KavelToolTipFactory::CreateText(PathAt(*row))) : QVariant();
    case PathRole:
        return row->Kind == RowKind::Path ? QVariant(PathAt(*row)) : QVariant();
    case RowKindRole: return static_cast<int>(row->Kind);
    case SectionRole: return static_cast<int>(row->Section);
    case ElementNameRole:
        return row->Kind == RowKind::Header ? HeaderElementName(row->Section) : ItemsElementName(row->Section);
    case CountTextRole: return row->Kind == RowKind::Header ? QVariant(CountText(row->Section)) : QVariant();
    case CountElementNameRole:
        return row->Kind == RowKind::Header ? QVariant(CountElementName(row->Section)) : QVariant();
    default: return {};
    }
}

} // namespace kavel::gui
