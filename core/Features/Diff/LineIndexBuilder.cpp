#include "core/Features/Diff/LineIndexBuilder.h"

#include <algorithm>
#include <memory>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Diff/DiffTextProgressReporter.h"

namespace kavel {

namespace {

constexpr unsigned char kCr = 13;
constexpr unsigned char kLf = 10;

} // namespace

bool LineIndexBuilder::TryAddLine(std::vector<LineInfo>& lines, std::int64_t offset, std::int64_t length,
                                  std::uint64_t hash, std::int64_t maxLines, bool& tooMany) {
    if (maxLines > 0 && static_cast<std::int64_t>(lines.size()) >= maxLines) {
        tooMany = true;
        return false;
    }
    tooMany = false;
    lines.push_back(LineInfo{offset, length, hash});
    return true;
}

// One sequential pass. State carried across reads: the start, length and running hash of the
// current line, and whether the previous byte was a CR (so that a CR LF pair split across two
// reads is still one terminator).
LineIndexBuildResult LineIndexBuilder::Build(const std::string& filePath, std::int64_t maxLines,
                                             DiffTextProgressPhase phase, const DiffTextProgressSink& sink,
                                             const CancellationToken& token) {
    DiffTextProgressReporter reporter(sink);
    std::int64_t totalBytes = 0;
    if (auto status = posix::Stat(filePath)) totalBytes = static_cast<std::int64_t>(status->size);
    std::vector<LineInfo> lines;
    lines.reserve(4096);
    // A final symbolic link is never followed: a working file that became a link since it was looked
    // up is refused rather than read.
    posix::UniqueFd fd = posix::OpenFile(filePath, posix::OpenMode::Read, 0644, posix::FollowLinks::No);

    DiffTextProgress progress;
    progress.Phase = phase;
    progress.TotalBytes = totalBytes;
    reporter.Report(progress, true);

    auto buffer = std::make_unique<unsigned char[]>(kReadBufferBytes);
    std::int64_t position = 0;
    std::int64_t lineStart = 0;
    std::int64_t lineLength = 0;
    std::uint64_t hash = kFnvOffsetBasis;
    bool pendingCr = false;
    bool tooMany = false;
    bool firstRead = true;

    auto tooManyResult = [&] {
        LineIndexBuildResult result;
        result.TooManyLines = true;
        result.LineCount = static_cast<std::int64_t>(lines.size()) + 1;
        return result;
    };

    for (;;) {
        token.ThrowIfCancellationRequested();
        const std::size_t read = posix::ReadSome(fd.Get(), buffer.get(), kReadBufferBytes, filePath);
        if (read == 0) {
            if (lineLength > 0 && !TryAddLine(lines, lineStart, lineLength, hash, maxLines, tooMany)) {
                return tooManyResult();
            }
            progress.CurrentBytes = position;
            progress.Lines = static_cast<std::int64_t>(lines.size());
            reporter.Report(progress, true);
            LineIndexBuildResult result;
            result.LineCount = static_cast<std::int64_t>(lines.size());
            result.Index = LineIndex{filePath, std::move(lines)};
            return result;
        }
        const unsigned char* bytes = buffer.get();
        std::size_t i = 0;
        if (pendingCr) {
            // A CR ended the previous read: an LF first in this one completes the CR LF pair.
            pendingCr = false;
            if (bytes[0] == kLf) {
                ++position;
                lineStart = position;
                i = 1;
            }
        }
        while (i < read) {
            // Hash the run of ordinary bytes up to the next CR, LF or NUL in one tight loop.
            std::size_t j = i;
            std::uint64_t h = hash;
            for (; j < read; ++j) {
                const unsigned char b = bytes[j];
                if (b <= kCr && (b == 0 || b == kLf || b == kCr)) break;
                h = (h ^ b) * kFnvPrime;
            }
            hash = h;
            lineLength += static_cast<std::int64_t>(j - i);
            position += static_cast<std::int64_t>(j - i);
            if (j == read) break;
            const unsigned char b = bytes[j];
            if (b == 0) {
                LineIndexBuildResult result;
                result.IsBinary = true;
                result.LineCount = static_cast<std::int64_t>(lines.size());
                return result;
            }
            if (!TryAddLine(lines, lineStart, lineLength, hash, maxLines, tooMany)) return tooManyResult();
            ++position;
            lineLength = 0;
            hash = kFnvOffsetBasis;
            i = j + 1;
            if (b == kCr) {
                if (i == read) {
                    pendingCr = true;
                } else if (bytes[i] == kLf) {
                    ++position;
                    ++i;
                }
            }
            lineStart = position;
        }
        if (firstRead && position < totalBytes && !lines.empty()) {
            // Size the list once from the line density of the first piece instead of growing it
            // step by step (each step copies the whole list).
            const double perByte = static_cast<double>(lines.size()) / static_cast<double>(position);
            std::int64_t estimate = static_cast<std::int64_t>(perByte * static_cast<double>(totalBytes) * 1.05) + 16;
            if (maxLines > 0) estimate = std::min(estimate, maxLines + 1);
            if (estimate > static_cast<std::int64_t>(lines.capacity())) lines.reserve(static_cast<std::size_t>(estimate));
        }
        firstRead = false;
        progress.CurrentBytes = position;
        progress.Lines = static_cast<std::int64_t>(lines.size());
        reporter.Report(progress, false);
    }
}

} // namespace kavel
