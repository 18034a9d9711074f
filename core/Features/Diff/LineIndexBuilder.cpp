#include "core/Features/Diff/LineIndexBuilder.h"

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
    posix::UniqueFd fd = posix::OpenFile(filePath, posix::OpenMode::Read);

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
        for (std::size_t i = 0; i < read; ++i) {
            const unsigned char b = bytes[i];
            if (b == 0) {
                LineIndexBuildResult result;
                result.IsBinary = true;
                result.LineCount = static_cast<std::int64_t>(lines.size());
                return result;
            }
            if (pendingCr) {
                pendingCr = false;
                if (b == kLf) {
                    ++position;
                    lineStart = position;
                    continue;
                }
            }
            if (b == kCr || b == kLf) {
                if (!TryAddLine(lines, lineStart, lineLength, hash, maxLines, tooMany)) return tooManyResult();
                pendingCr = (b == kCr);
                ++position;
                lineStart = position;
                lineLength = 0;
                hash = kFnvOffsetBasis;
                continue;
            }
            hash = (hash ^ b) * kFnvPrime;
            ++lineLength;
            ++position;
        }
        progress.CurrentBytes = position;
        progress.Lines = static_cast<std::int64_t>(lines.size());
        reporter.Report(progress, false);
    }
}

} // namespace kavel
