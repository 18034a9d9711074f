/*
 * Turns diff segments and two line indexes into unified diff text. Render first gathers line
 * numbers in a HunkBuilder; WriteHunk then reads the text of those lines from the two files, which
 * must still hold the content that was indexed. Output goes through one LimitedTextWriter, whose
 * LimitReached flag ends both the reading of lines and the walk over the segments. The segments
 * must come in file order, since a hunk's start is taken from its first change and the equal run
 * before it.
 */
#include "core/Features/Diff/UnifiedDiffRenderer.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Diff/DiffTextProgressReporter.h"

// Rendering, step by step:
//  1. Write the two header lines.
//  2. Walk the segments. A change opens a hunk (taking up to C lines of the equal run before it as
//     context); an equal run longer than 2C inside a hunk closes it (C lines of context after the
//     change, the run's last C lines kept pending for the next hunk); a shorter run stays in the hunk.
//  3. Each closed hunk is counted; beyond MaxHunks nothing more is written. The writer drops lines
//     beyond MaxOutputLines and remembers that it did.
//  4. The last open hunk is written with all equal lines that followed its last change (at most 2C).
//  5. A note ends truncated output.

namespace kavel {

namespace {

// Holds zero-based positions in the two line indexes instead of text, which keeps a large hunk
// small until it is written.
struct HunkLine {
    char Kind;  // ' ', '-' or '+'
    std::int32_t LeftIndex;   // -1 for a '+' line
    std::int32_t RightIndex;  // -1 for a '-' line
};

// Collects one hunk. LeftStart and RightStart are zero-based and name the hunk's first line on
// each side, context included; WriteHunk turns them into the one-based numbers of the header.
struct HunkBuilder {
    std::vector<HunkLine> Lines;
    std::int32_t LeftStart = 0;
    std::int32_t RightStart = 0;
    // Bounds the memory of a hunk made from a huge change: once Full, the Add methods drop further
    // lines silently.
    std::int64_t Capacity = std::numeric_limits<std::int64_t>::max();

    bool Full() const noexcept { return static_cast<std::int64_t>(Lines.size()) >= Capacity; }

    void AddEqualLines(std::int32_t leftStart, std::int32_t rightStart, std::int32_t count) {
        for (std::int32_t i = 0; i < count && !Full(); ++i) Lines.push_back({' ', leftStart + i, rightStart + i});
    }
    void AddDeleteLines(std::int32_t leftStart, std::int32_t count) {
        for (std::int32_t i = 0; i < count && !Full(); ++i) Lines.push_back({'-', leftStart + i, -1});
    }
    void AddInsertLines(std::int32_t rightStart, std::int32_t count) {
        for (std::int32_t i = 0; i < count && !Full(); ++i) Lines.push_back({'+', -1, rightStart + i});
    }
};

// LimitReached means that a line was dropped, not that the limit was met. With a limit of 3, three
// lines leave it false and the fourth sets it. A limit of zero or less means none.
class LimitedTextWriter {
public:
    explicit LimitedTextWriter(std::int32_t limit) : m_limit(limit) {}

    void AppendLine(const std::string& line, const CancellationToken& token) {
        token.ThrowIfCancellationRequested();
        if (m_limit <= 0 || m_count < m_limit) {
            AppendForcedLine(line, token);
        } else {
            m_limitReached = true;
        }
    }
    // Ignores the limit, so the closing note still gets out when the output is full. The line is
    // counted too, so Count can exceed the limit.
    void AppendForcedLine(const std::string& line, const CancellationToken& token) {
        token.ThrowIfCancellationRequested();
        m_text += line;
        m_text += '\n';
        ++m_count;
    }
    bool LimitReached() const noexcept { return m_limitReached; }
    std::int32_t Count() const noexcept { return m_count; }
    // Moves the text out, so it is called last; the count and the flag stay readable.
    std::string Take() { return std::move(m_text); }

private:
    std::string m_text;
    std::int32_t m_limit;
    std::int32_t m_count = 0;
    bool m_limitReached = false;
};

// Reads line text of one index from its file, by offset and length, through a read window: the lines
// of a hunk are neighbours in the file, so one read serves many of them.
class LineTextReader {
public:
    static constexpr std::size_t kWindowBytes = 64 * 1024;

    explicit LineTextReader(const LineIndex& index)
        : m_index(index),
          m_fd(posix::OpenFile(index.FilePath, posix::OpenMode::Read, 0644, posix::FollowLinks::No)) {}

    // The line's bytes decoded as UTF-8 (ill-formed sequences become U+FFFD); empty for an index
    // outside the line index or an empty line. A file that became shorter gives what is left.
    std::string ReadLineText(std::int32_t line) {
        if (line < 0 || line >= m_index.Count()) return {};
        const LineInfo& info = m_index.Lines[static_cast<std::size_t>(line)];
        if (info.Length <= 0) return {};
        const std::uint64_t offset = static_cast<std::uint64_t>(info.Offset);
        const std::uint64_t length = static_cast<std::uint64_t>(info.Length);
        // The line must lie wholly inside the window. With a window of 65536 bytes at offset 0, a
        // line at 65500 of length 100 ends at 65600, so the window is read again starting at
        // 65500.
        if (offset < m_windowOffset || offset + length > m_windowOffset + m_window.size()) {
            if (m_window.size() < kWindowBytes) m_window.resize(kWindowBytes);
            if (m_window.size() < length) m_window.resize(static_cast<std::size_t>(length));
            // The last read may have shrunk the vector to what the file had left; going back to
            // full capacity reuses the memory already allocated, which a long line may have grown
            // beyond 64 KiB.
            m_window.resize(m_window.capacity());
            const std::size_t read = posix::PreadFull(m_fd.Get(), m_window.data(), m_window.size(), offset, m_index.FilePath);
            m_window.resize(read);
            m_windowOffset = offset;
        }
        const std::uint64_t start = offset - m_windowOffset;
        if (start >= m_window.size()) return {};
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(length, m_window.size() - start));
        return ToValidUtf8(std::string_view(m_window.data() + start, count));
    }

private:
    // Valid text is copied as it is; otherwise it is decoded and encoded again one character at a
    // time, with DecodeNext moving pos forward.
    static std::string ToValidUtf8(std::string_view bytes) {
        if (TextUtil::IsValidUtf8(bytes)) return std::string(bytes);
        std::string text;
        text.reserve(bytes.size() + 8);
        std::size_t pos = 0;
        while (pos < bytes.size()) TextUtil::AppendUtf8(text, TextUtil::DecodeNext(bytes, pos));
        return text;
    }

    const LineIndex& m_index;
    posix::UniqueFd m_fd;
    std::vector<char> m_window;
    std::uint64_t m_windowOffset = 0;
};

void WriteHunk(LimitedTextWriter& writer, const HunkBuilder& hunk, const LineIndex& left, const LineIndex& right,
               const CancellationToken& token) {
    if (hunk.Lines.empty()) return;
    std::int64_t leftCount = 0;
    std::int64_t rightCount = 0;
    // The header states the counts ahead of the lines, so they are taken in a first pass. A
    // context line counts on both sides.
    for (const HunkLine& line : hunk.Lines) {
        if (line.Kind != '+') ++leftCount;
        if (line.Kind != '-') ++rightCount;
    }
    // Unified diff numbers lines from 1, but an empty side names the line before the gap. Deleting
    // left lines at index 4 and 5 without context, with RightStart 4, gives -5,2 +4,0.
    const std::int64_t leftFirst = leftCount > 0 ? std::int64_t{hunk.LeftStart} + 1 : hunk.LeftStart;
    const std::int64_t rightFirst = rightCount > 0 ? std::int64_t{hunk.RightStart} + 1 : hunk.RightStart;
    writer.AppendLine("@@ -" + std::to_string(leftFirst) + "," + std::to_string(leftCount) + " +" +
                          std::to_string(rightFirst) + "," + std::to_string(rightCount) + " @@",
                      token);
    LineTextReader leftReader(left);
    LineTextReader rightReader(right);
    std::string line;
    for (const HunkLine& hunkLine : hunk.Lines) {
        token.ThrowIfCancellationRequested();
        line.assign(1, hunkLine.Kind);
        // Context text comes from the left file, since a context line exists on both sides.
        line += hunkLine.Kind == '+' ? rightReader.ReadLineText(hunkLine.RightIndex)
                                     : leftReader.ReadLineText(hunkLine.LeftIndex);
        writer.AppendLine(line, token);
        if (writer.LimitReached()) break;
    }
}

// Equal lines seen while no hunk is open, kept as possible leading context for the next change.
struct PendingRun {
    std::int32_t LeftStart;
    std::int32_t RightStart;
    std::int32_t Count;
};

} // namespace

UnifiedDiffRenderResult UnifiedDiffRenderer::Render(const LineIndex& left, const LineIndex& right,
                                                    const std::vector<DiffSegment>& segments,
                                                    const UnifiedDiffOptions& options, const DiffTextProgressSink& sink,
                                                    const CancellationToken& token) {
    const std::int32_t context = std::max(options.ContextLines, 0);
    LimitedTextWriter writer(options.MaxOutputLines);
    DiffTextProgressReporter reporter(sink);
    DiffTextProgress progress;
    progress.Phase = DiffTextProgressPhase::Rendering;
    reporter.Report(progress, true);
    // A hunk needs no more lines than the writer can take. The bound lies above the output limit,
    // so a hunk cut by it still makes the writer drop a line and report the truncation.
    const std::int64_t capacity = options.MaxOutputLines > 0 ? std::int64_t{options.MaxOutputLines} + 32
                                                             : std::numeric_limits<std::int64_t>::max();

    writer.AppendLine("--- " + options.LeftLabel, token);
    writer.AppendLine("+++ " + options.RightLabel, token);

    std::optional<HunkBuilder> hunk;
    std::int32_t hunks = 0;
    bool maxHunks = false;
    std::optional<PendingRun> pending;

    auto reportHunk = [&] {
        progress.Hunks = hunks;
        progress.OutputLines = writer.Count();
        reporter.Report(progress, false);
    };

    for (const DiffSegment& s : segments) {
        token.ThrowIfCancellationRequested();
        if (writer.LimitReached()) break;
        if (s.Kind == DiffSegmentKind::Delete || s.Kind == DiffSegmentKind::Insert) {
            if (!hunk) {
                hunk.emplace();
                hunk->Capacity = capacity;
                hunk->LeftStart = s.LeftStart;
                hunk->RightStart = s.RightStart;
                if (pending) {
                    const std::int32_t k = std::min(context, pending->Count);
                    if (k > 0) {
                        hunk->LeftStart = pending->LeftStart + pending->Count - k;
                        hunk->RightStart = pending->RightStart + pending->Count - k;
                        hunk->AddEqualLines(hunk->LeftStart, hunk->RightStart, k);
                    }
                }
            }
            if (s.Kind == DiffSegmentKind::Delete) {
                hunk->AddDeleteLines(s.LeftStart, s.LeftCount);
            } else {
                hunk->AddInsertLines(s.RightStart, s.RightCount);
            }
            // These lines now stand before a change already taken into the hunk and must not serve
            // as context again.
            pending.reset();
        } else if (hunk) {
            // With three context lines, a run of 6 stays because trailing and leading context
            // would meet; a run of 7 closes the hunk. The product is computed in 64 bits, as a
            // large context setting could overflow 32.
            if (std::int64_t{s.LeftCount} > 2 * std::int64_t{context}) {
                hunk->AddEqualLines(s.LeftStart, s.RightStart, context);
                ++hunks;
                // The hunk is counted before it is written: with MaxHunks 2, the third one found
                // stops the walk and is not written. It stays open, so the test after the loop has
                // to look at maxHunks.
                if (options.MaxHunks > 0 && hunks > options.MaxHunks) {
                    maxHunks = true;
                    break;
                }
                WriteHunk(writer, *hunk, left, right, token);
                reportHunk();
                if (writer.LimitReached()) break;
                hunk.reset();
                // A run of 10 at index 20 with three context lines leaves a pending run of 3 at
                // 27, so a hunk opened by the next change starts there.
                pending = PendingRun{s.LeftStart + s.LeftCount - context, s.RightStart + s.RightCount - context, context};
            } else {
                hunk->AddEqualLines(s.LeftStart, s.RightStart, s.LeftCount);
            }
        } else {
            // The whole run is stored, such as the unchanged head of the file; it is cut to the
            // context size when a change opens a hunk.
            pending = PendingRun{s.LeftStart, s.RightStart, s.LeftCount};
        }
    }
    // A change near the end has no long equal run after it to close its hunk, so the hunk is
    // written here under the same limit.
    if (hunk && !writer.LimitReached() && !maxHunks) {
        ++hunks;
        if (options.MaxHunks <= 0 || hunks <= options.MaxHunks) {
            WriteHunk(writer, *hunk, left, right, token);
            reportHunk();
        } else {
            maxHunks = true;
        }
    }
    // At most one note is written; the one about output lines takes precedence.
    if (maxHunks && !writer.LimitReached()) {
        writer.AppendForcedLine("... output truncated: max hunks reached (" + std::to_string(options.MaxHunks) +
                                    "). Use --max-hunks 0 to print all.",
                                token);
    }
    if (writer.LimitReached()) {
        writer.AppendForcedLine("... output truncated: max output lines reached (" +
                                    std::to_string(options.MaxOutputLines) + "). Use --max-output-lines 0 to print all.",
                                token);
    }
    progress.Hunks = hunks;
    // Taken after the notes, so the count includes them and the two header lines.
    progress.OutputLines = writer.Count();
    progress.OutputTruncated = maxHunks || writer.LimitReached();
    reporter.Report(progress, true);

    UnifiedDiffRenderResult result;
    result.OutputTruncated = maxHunks || writer.LimitReached();
    result.MaxHunksReached = maxHunks;
    result.MaxOutputLinesReached = writer.LimitReached();
    result.Text = writer.Take();
    return result;
}

} // namespace kavel
