/*
 * Runs an ordinary folder walk on the scope folder and translates between its scope-relative paths
 * and the workspace's. The prefix is applied at two points, to each path the walk asks the ignore
 * filter about and to each entry handed to the visitor. Both go through JoinPrefix, so the rules
 * judge the same path the visitor receives.
 */
#include "core/Common/WorkingFolder/ScopedWorkingFolderFileSource.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

// A '\' is a name character here, as in every name the walk meets.
std::string NormalizePrefix(std::string_view prefix) {
    std::string p(prefix);
    std::size_t start = 0;
    while (start < p.size() && p[start] == '/') ++start;
    // The bound end > start covers a prefix of slashes only: "//" leaves start and end at 2 and
    // gives an empty string. Inner slashes stay, so "/src//lib/" becomes "src//lib".
    std::size_t end = p.size();
    while (end > start && p[end - 1] == '/') --end;
    return p.substr(start, end - start);
}

std::string JoinPrefix(std::string_view prefix, std::string_view path) {
    // An empty side adds no separator, so no result gains a stray leading or trailing '/'.
    if (prefix.empty()) return std::string(path);
    if (path.empty()) return std::string(prefix);
    std::string out(prefix);
    out.push_back('/');
    out.append(path);
    return out;
}

PathIgnoreFilterPtr RequireFilter(PathIgnoreFilterPtr filter) {
    if (!filter) throw ArgumentNullError("workspaceIgnore");
    return filter;
}

std::string RequireRoot(std::string_view root) {
    if (TextUtil::IsBlank(root)) throw ArgumentNullError("physicalRootDirectory");
    return PathText::NormalizeRoot(root);
}

} // namespace

ScopedWorkingFolderFileSource::PrefixedPathIgnoreFilter::PrefixedPathIgnoreFilter(PathIgnoreFilterPtr inner,
                                                                                 std::string prefix)
    : m_inner(std::move(inner)), m_prefix(std::move(prefix)) {
    if (!m_inner) throw ArgumentNullError("inner");
}

std::string ScopedWorkingFolderFileSource::PrefixedPathIgnoreFilter::Prefix(std::string_view path) const {
    return JoinPrefix(m_prefix, path);
}

bool ScopedWorkingFolderFileSource::PrefixedPathIgnoreFilter::IsIgnored(std::string_view path, IgnorePathKind kind) const {
    if (AllowAllPathIgnoreFilter::IsInstance(m_inner.get())) return false;
    return m_inner->IsIgnored(Prefix(path), kind);
}

// m_inner is built from the members, not the parameters: workspaceIgnore has been moved from by
// then. This relies on m_inner being declared after the members it reads.
ScopedWorkingFolderFileSource::ScopedWorkingFolderFileSource(std::string_view physicalRootDirectory,
                                                             std::string_view logicalPrefix,
                                                             PathIgnoreFilterPtr workspaceIgnore,
                                                             bool emitDirectoryBoundaries, bool includeRootEntry)
    : m_root(RequireRoot(physicalRootDirectory)),
      m_prefix(NormalizePrefix(logicalPrefix)),
      m_workspaceIgnore(RequireFilter(std::move(workspaceIgnore))),
      m_includeRootEntry(includeRootEntry),
      m_inner(m_root, std::make_shared<PrefixedPathIgnoreFilter>(m_workspaceIgnore, m_prefix), emitDirectoryBoundaries,
              WalkedFolder::InsideWorkspace) {}

void ScopedWorkingFolderFileSource::EnumerateEntries(const WorkingFolderEntryVisitor& visitor,
                                                     const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    // An ignored scope folder loses only its own entry here; the walk below still runs, and the
    // filter decides on each path in it.
    if (m_includeRootEntry && (AllowAllPathIgnoreFilter::IsInstance(m_workspaceIgnore.get()) ||
                               !m_workspaceIgnore->IsIgnored(m_prefix, IgnorePathKind::Directory))) {
        WorkingFolderEntry root;
        root.LogicalPath = m_prefix;
        root.PhysicalPath = m_root;
        root.Kind = WorkingFolderEntryKind::RealDirectory;
        visitor(root);
    }
    m_inner.EnumerateEntries(
        [&](const WorkingFolderEntry& entry) {
            token.ThrowIfCancellationRequested();
            // The entry is const, so a copy gets the new path: with prefix "src", "a/b.txt"
            // becomes "src/a/b.txt". The other fields pass unchanged.
            WorkingFolderEntry scoped = entry;
            scoped.LogicalPath = JoinPrefix(m_prefix, entry.LogicalPath);
            visitor(scoped);
        },
        token);
}

} // namespace kavel
