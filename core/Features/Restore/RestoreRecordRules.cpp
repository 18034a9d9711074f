/*
 * Checks the paths of a restore journal record and cuts them down to names relative to the
 * workspace root and the run's stash folder. The constructor judges the recorded root and derives
 * the stash and temporary name prefixes; Read then tests target, stash and temporary file in that
 * order and stops at the first problem. TempFileName and MoreStashName build the forms that Read
 * accepts, so builders and checks must change together.
 */
#include "core/Features/Restore/RestoreRecordRules.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Extract/ExtractExecutor.h"
#include "core/Features/Restore/RestoreRollback.h"

namespace kavel {

namespace {

constexpr std::string_view kTempNameStart = ".kavel-restore-";
constexpr std::string_view kTempNameEnd = ".tmp";
constexpr std::size_t kRunTagLength = 16;

bool IsDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A relative path of plain names, as the restore builds its targets from (ExtractExecutor).
bool IsPlainRelative(std::string_view path) {
    try {
        return !ExtractExecutor::SplitRelativePath(path).empty();
    } catch (const InvalidDataError&) {
        return false;
    }
}

std::string_view FirstName(std::string_view path) { return path.substr(0, path.find('/')); }

// The start of every temporary name of the run: ".kavel-restore-<the run id's last 16 characters>-".
std::string TempNamePrefix(const std::string& runId) {
    // A run id of 20 characters gives its characters from index 4 on; the length test keeps the
    // subtraction from wrapping for a short id, which is used whole.
    return std::string(kTempNameStart) +
           (runId.size() > kRunTagLength ? runId.substr(runId.size() - kRunTagLength) : runId) + "-";
}

} // namespace

RestoreRecordRules::RestoreRecordRules(std::string recordedRoot, std::string runId)
    : m_root(std::move(recordedRoot)), m_tempPrefix(TempNamePrefix(runId)) {
    // System calls take C strings, so a NUL inside the root would end the path early.
    if (m_root.empty() || m_root.front() != '/' || m_root.find('\0') != std::string::npos) {
        m_rootProblem = "its workspace root is not an absolute path";
    } else if (PathText::NormalizeRoot(m_root) != m_root || m_root.find("//") != std::string::npos) {
        m_rootProblem = "its workspace root is not a plain path";
    } else {
        // Set only for a root without a problem. Otherwise the prefix stays empty and the stash
        // test in Read proves nothing, so a Reading counts only when the root passed.
        m_stashPrefix = RestoreRecovery::StashRoot(m_root, runId) + "/";
    }
}

std::optional<std::string_view> RestoreRecordRules::BelowRoot(std::string_view path) const {
    // This root already ends in its slash, so the general test below, which expects one after the
    // root, would refuse "/a".
    if (m_root == "/") {
        if (path.size() < 2 || path.front() != '/') return std::nullopt;
        return path.substr(1);
    }
    // With root "/w", "/w/a" gives "a"; "/wx/a" fails the slash test, and "/w" and "/w/" are too
    // short, so the root itself is refused.
    if (path.size() <= m_root.size() + 1 || path.compare(0, m_root.size(), m_root) != 0 || path[m_root.size()] != '/') {
        return std::nullopt;
    }
    return path.substr(m_root.size() + 1);
}

RestoreRecordRules::Reading RestoreRecordRules::Read(const RestoreMovedItem& item) const {
    Reading reading;
    const auto target = BelowRoot(item.TargetPath);
    if (!target || !IsPlainRelative(*target)) {
        reading.Problem = "a record's target lies outside the working folder";
        return reading;
    }
    if (FirstName(*target) == KavelPaths::kKavelFolderName) {
        reading.Problem = "a record's target lies in .kavel";
        return reading;
    }
    // Filled in before the later checks, so a Reading with a Problem may still carry a target:
    // look at Problem first.
    reading.Paths.Target = std::string(*target);
    reading.Paths.IsDirectoryMove = item.IsDirectoryMove;

    if (!item.StashPath.empty()) {
        const std::string_view stash(item.StashPath);
        // The min keeps substr from throwing on a path shorter than the prefix; the result means
        // something only when inStash holds.
        const std::string_view below = stash.substr(std::min(stash.size(), m_stashPrefix.size()));
        const bool inStash =
            stash.size() > m_stashPrefix.size() && stash.compare(0, m_stashPrefix.size(), m_stashPrefix) == 0;
        // Besides mirroring the target's relative path, a stash may be a bare number directly in
        // kMoreStashFolder, as MoreStashName makes it; "/7" after the folder passes, "/7/x" does
        // not.
        const bool more = below.size() > kMoreStashFolder.size() + 1 && below.starts_with(kMoreStashFolder) &&
                          below[kMoreStashFolder.size()] == '/' && IsDigits(below.substr(kMoreStashFolder.size() + 1));
        if (!inStash || (below != *target && !more)) {
            reading.Problem = "a record's stash lies outside the run's stash folder";
            return reading;
        }
        reading.Paths.Stash = std::string(below);
    }

    if (!item.TempPath.empty()) {
        const auto [targetFolder, targetName] = SplitParent(item.TargetPath);
        const auto [tempFolder, tempName] = SplitParent(item.TempPath);
        // The folders must match byte for byte, so keeping only the name below loses nothing: the
        // target supplies the folder.
        if (item.IsDirectoryMove || tempFolder != targetFolder || !IsTempFileName(tempName)) {
            reading.Problem = "a record's temporary file is not the run's own beside its target";
            return reading;
        }
        reading.Paths.TempName = std::string(tempName);
    }
    return reading;
}

bool RestoreRecordRules::IsTempFileName(std::string_view name) const {
    // Demands at least one character between prefix and ending, which also keeps the two from
    // overlapping and the length below from wrapping.
    if (name.size() <= m_tempPrefix.size() + kTempNameEnd.size() || !name.starts_with(m_tempPrefix) ||
        !name.ends_with(kTempNameEnd)) {
        return false;
    }
    return IsDigits(name.substr(m_tempPrefix.size(), name.size() - m_tempPrefix.size() - kTempNameEnd.size()));
}

std::string RestoreRecordRules::TempFileName(const std::string& runId, std::uint64_t n) {
    return TempNamePrefix(runId) + std::to_string(n) + std::string(kTempNameEnd);
}

std::string RestoreRecordRules::MoreStashName(std::uint64_t n) {
    return std::string(kMoreStashFolder) + "/" + std::to_string(n);
}

// "a/b" gives "a" and "b"; "b" gives an empty folder and "b". Both parts are views into the
// argument and must not outlive its text.
std::pair<std::string_view, std::string_view> RestoreRecordRules::SplitParent(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

} // namespace kavel
