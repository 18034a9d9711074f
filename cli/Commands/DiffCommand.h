#pragma once
// The 'diff' command: compares two snapshots (of one space or two), or a snapshot and the working
// folder, and prints which paths exist only on the right, only on the left, or on both sides with
// different content, as a text report or (with --json) the JSON document the desktop program reads.
// Two snapshots of one space go through the fast comparison over tree hashes unless an option needs
// the general tree diff (--prefix, --detail, or an unlimited list).

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/ConsoleProgressLine.h"
#include "cli/ICliCommand.h"
#include "core/Common/WorkingFolder/IWorkingFolderFileSource.h"
#include "core/Features/Diff/DiffFileStream.h"
#include "core/Features/Diff/DiffOptions.h"
#include "core/Features/Diff/DiffProgress.h"
#include "core/Features/Diff/DiffResult.h"

namespace kavel::cli {

class DiffCommand final : public ICliCommand {
public:
    struct Parsed {
        std::vector<std::string> Positionals;
        bool Json = false;
        bool NoList = false;
        std::int32_t Limit = 200;
        std::optional<std::string> Prefix;
        bool Detail = false;
        std::optional<std::string> LeftSpace;
        std::optional<std::string> RightSpace;
        bool operator==(const Parsed&) const = default;
    };

    // The parsed arguments, or the error line ("Error: ...").
    struct ParseResult {
        std::optional<Parsed> Value;
        std::string Error;
    };

    struct SpacesAndTokens {
        std::string SpaceName;
        std::string LeftSpace;
        std::string RightSpace;
        std::string LeftToken;
        std::string RightToken;
        bool operator==(const SpacesAndTokens&) const = default;
    };

    enum class ResolvedKind { Snapshot = 0, WorkingFolder = 1 };

    // One resolved side. A working-folder side keeps its walk source; its stream is made when the
    // comparison starts (with the final options).
    struct ResolvedInput {
        std::optional<std::string> ManifestDbPath;
        std::shared_ptr<const IWorkingFolderFileSource> WorkingFolder;
        std::int64_t SnapshotSeq = 0;
        ResolvedKind Kind = ResolvedKind::Snapshot;
        bool CaseSensitive = false;
    };

    // How the typed --prefix is read, by the rule of every typed path (TypedSnapshotPaths) over the
    // two sides: with '\' as a name character where so read it names an entry on a side (the working
    // folder, or a snapshot with case-sensitive names), else as a separator. A prefix that names only
    // the root ("", "/", "./", "\", ...) fails with its InvalidOperationError: it would compare
    // everything, or nothing.
    static BackslashRule ReadPrefix(const std::string& root, const ResolvedInput& left, const ResolvedInput& right,
                                    const std::string& prefix, const CancellationToken& token);

    // The state behind the progress line: the hashing counts of working-folder sides and the last
    // engine progress, rendered at most once per 200 ms (forced renders excepted).
    class ProgressHub {
    public:
        ProgressHub(ConsoleProgressLine& writer, bool leftIsWorking, bool rightIsWorking, const std::string& leftToken,
                    const std::string& rightToken);
        void ReportWorking(bool isLeft, std::int64_t entries, std::int64_t bytes);
        void FinishWorking(bool isLeft);
        DiffProgressSink CreateDiffProgressReporter();
        void RenderFinalFromResult(const DiffResult& result);
        std::string BuildLine() const;

    private:
        struct Side {
            bool Active = false;
            std::int64_t Entries = 0;
            std::int64_t Bytes = 0;
        };
        void RenderIfDue(bool force);
        bool ShouldSuppressInitialAllZeroLine() const;

        ConsoleProgressLine& m_writer;
        std::chrono::steady_clock::time_point m_start;
        std::int64_t m_lastRenderMs = -1;
        bool m_hasRendered = false;
        std::string m_snapshotsLabel;
        bool m_hasWorkingSide;
        Side m_left;
        Side m_right;
        DiffProgress m_progress;
        mutable std::mutex m_mutex;
    };

    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    bool OnlyReads(const std::vector<std::string>& args) const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    static ParseResult TryParseArgs(const std::vector<std::string>& args);
    static SpacesAndTokens ResolveSpacesAndTokens(const std::string& workspaceRoot,
                                                  const std::vector<std::string>& positionals,
                                                  const std::optional<std::string>& leftSpace,
                                                  const std::optional<std::string>& rightSpace);
    static bool IsDotToken(const std::string& token);
    static ResolvedInput ResolveInput(const std::string& workspaceRoot, const std::string& space,
                                      const std::string& token, const CancellationToken& cancel);
    static bool CanUseFastSnapshotDiff(const ResolvedInput& left, const ResolvedInput& right,
                                       const DiffOptions& options);

    static void WriteText(std::ostream& out, const std::string& spaceName, const std::string& leftSpace,
                          const std::string& rightSpace, const std::string& leftToken, const std::string& rightToken,
                          const DiffOptions& options, const DiffResult& result);
    static void WriteJson(std::ostream& out, const std::string& spaceName, const std::string& leftSpace,
                          const std::string& rightSpace, const std::string& leftToken, const std::string& rightToken,
                          const DiffOptions& options, const DiffResult& result);
};

} // namespace kavel::cli
