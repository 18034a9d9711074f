/*
 * Reads the ignore rules, compiles them into matchers and judges paths with them. Load goes from
 * the file through TryParse to Compile, which moves '!' patterns of the exclude lists to the
 * include side and works out which ignored folders a walk must still enter. The filter asks the
 * include rules before the exclude rules, for files and folders alike. Its parts do not change
 * after construction, so judging a path needs no lock.
 */
#include "core/Common/Workspace/KavelIgnoreConfig.h"

#include <algorithm>

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Json/JsonReader.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

namespace {

enum class PatternKind { Path, FileName, DirName };

// Normalises one pattern of a list: '\' -> '/' for path and folder lists, trailing '/' removed
// for folder lists. Empty results are dropped by the caller.
std::string NormalizePattern(std::string_view pattern, PatternKind kind) {
    std::string p(pattern);
    // A file name pattern stays as typed: it is matched against a single name, which holds no '/'.
    if (kind == PatternKind::FileName) return p;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (kind == PatternKind::DirName) {
        while (!p.empty() && p.back() == '/') p.pop_back();
    }
    return p;
}

struct SplitList {
    std::vector<std::string> Patterns;  // normalised, non-negated
    std::vector<std::string> Negated;   // normalised, '!' removed
};

// Splits one list into plain and '!' patterns; an absent list gives two empty ones. With
// allowNegation false, as for the include lists, a leading '!' stays part of the pattern.
SplitList SplitPatterns(const std::optional<std::vector<std::string>>& list, PatternKind kind, bool allowNegation) {
    SplitList out;
    if (!list) return out;
    for (const std::string& raw : *list) {
        std::string_view trimmed = TextUtil::TrimView(raw);
        if (trimmed.empty()) continue;
        if (allowNegation && trimmed.front() == '!') {
            std::string p = NormalizePattern(TextUtil::TrimStartView(trimmed.substr(1)), kind);
            if (!p.empty()) out.Negated.push_back(std::move(p));
            continue;
        }
        std::string p = NormalizePattern(trimmed, kind);
        // A folder pattern made only of slashes is empty by now and is dropped.
        if (!p.empty()) out.Patterns.push_back(std::move(p));
    }
    return out;
}

std::vector<GlobMatcher> Matchers(const std::vector<std::string>& a, const std::vector<std::string>& b = {}) {
    std::vector<GlobMatcher> out;
    out.reserve(a.size() + b.size());
    for (const auto& p : a) out.emplace_back(p);
    for (const auto& p : b) out.emplace_back(p);
    return out;
}

bool AnyMatch(const std::vector<GlobMatcher>& matchers, std::string_view text) {
    for (const auto& m : matchers) {
        if (m.IsMatch(text)) return true;
    }
    return false;
}

// Serves to find where the literal front part of a path pattern ends; only '*' and '?' count as
// wildcards here.
bool HasWildcard(std::string_view segment) { return segment.find_first_of("*?") != std::string_view::npos; }

// True when a folder matcher matches one of the segments of path; withLast false leaves out the
// last segment (the file name).
bool AnySegmentMatches(const std::vector<GlobMatcher>& matchers, std::string_view path, bool withLast) {
    if (matchers.empty()) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        const bool last = end == std::string_view::npos;
        if (last) end = path.size();
        // For a file the last segment is its name: of "src/obj/a.txt" only "src" and "obj" are
        // tested, and a path without '/' has no folder to test.
        if (last && !withLast) return false;
        const std::string_view segment = path.substr(start, end - start);
        // Empty segments, from a leading or doubled '/', are not handed to the matchers.
        if (!segment.empty() && AnyMatch(matchers, segment)) return true;
        if (last) return false;
        start = end + 1;
    }
    return false;
}

std::string_view FileNameOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A value that is no array gives nothing, an empty array an empty vector; Compile treats both as
// no rules.
std::optional<std::vector<std::string>> ReadList(const JsonValue& value) {
    if (!value.IsArray()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& element : value.GetArray()) {
        if (element.IsString()) out.emplace_back(JsonReader::StringView(element));
    }
    return out;
}

} // namespace

std::optional<KavelIgnoreConfig::Lists> KavelIgnoreConfig::TryParse(std::string_view text) {
    if (TextUtil::IsBlank(text)) return std::nullopt;
    const JsonParseResult parsed = JsonReader::Parse(text, JsonRootKind::ObjectOnly);
    if (!parsed.Ok()) return std::nullopt;
    Lists lists;
    const std::pair<const char*, std::optional<std::vector<std::string>>*> members[] = {
        {kExclude, &lists.Exclude},         {kExcludeFiles, &lists.ExcludeFiles}, {kExcludeDirs, &lists.ExcludeDirs},
        {kInclude, &lists.Include},         {kIncludeFiles, &lists.IncludeFiles}, {kIncludeDirs, &lists.IncludeDirs},
    };
    for (auto it = parsed.Document.MemberBegin(); it != parsed.Document.MemberEnd(); ++it) {
        const std::string_view name = JsonReader::StringView(it->name);
        for (const auto& [memberName, target] : members) {
            // The assignment replaces the list and does not append, so a later null also removes
            // what an earlier member of the same name gave.
            if (TextUtil::EqualsOrdinalIgnoreCase(name, memberName)) *target = ReadList(it->value);
        }
    }
    return lists;
}

PathIgnoreFilterPtr KavelIgnoreConfig::Compile(const Lists& lists) {
    const SplitList exclude = SplitPatterns(lists.Exclude, PatternKind::Path, true);
    const SplitList excludeFiles = SplitPatterns(lists.ExcludeFiles, PatternKind::FileName, true);
    const SplitList excludeDirs = SplitPatterns(lists.ExcludeDirs, PatternKind::DirName, true);
    const SplitList include = SplitPatterns(lists.Include, PatternKind::Path, false);
    const SplitList includeFiles = SplitPatterns(lists.IncludeFiles, PatternKind::FileName, false);
    const SplitList includeDirs = SplitPatterns(lists.IncludeDirs, PatternKind::DirName, false);

    CompiledIgnoreFilter::Parts parts;
    parts.Exclude = Matchers(exclude.Patterns);
    parts.ExcludeFiles = Matchers(excludeFiles.Patterns);
    parts.ExcludeDirs = Matchers(excludeDirs.Patterns);
    // Negated excludes become includes: "exclude": ["*.log", "!keep.log"] puts "*.log" into
    // Exclude and "keep.log" into Include. As includes win, the order of entries within a list has
    // no effect on the verdict.
    parts.Include = Matchers(include.Patterns, exclude.Negated);
    parts.IncludeFiles = Matchers(includeFiles.Patterns, excludeFiles.Negated);
    parts.IncludeDirs = Matchers(includeDirs.Patterns, excludeDirs.Negated);

    // Traversal texts: what include rules can reach below an ignored folder.
    std::vector<std::string> traversal;
    // File name rules are absent here because a name may occur at any depth; when there is one,
    // TraverseAll below opens every ignored folder.
    for (const auto* list : {&include.Patterns, &exclude.Negated, &excludeDirs.Negated}) {
        for (const auto& p : *list) traversal.push_back(p);
    }
    for (const std::string& text : traversal) {
        std::string t = TextUtil::ReplaceChar(TextUtil::TrimView(text), '\\', '/');
        while (!t.empty() && t.back() == '/') t.pop_back();
        if (t.empty()) continue;
        const auto segments = TextUtil::Split(t, '/', TextUtil::SplitOptions::RemoveEmpty);
        std::string prefix;
        bool wildcard = false;
        for (const auto& segment : segments) {
            if (HasWildcard(segment)) {
                wildcard = true;
                break;
            }
            prefix = prefix.empty() ? segment : prefix + "/" + segment;
            parts.IncludeAncestors.insert(prefix);
        }
        // A pattern with a wildcard in its first segment, such as "*.md", arrives with an empty
        // prefix, which is stored as a root too. The search keeps roots unique, as the filter
        // scans them one by one.
        if (wildcard && std::find(parts.TraversalRoots.begin(), parts.TraversalRoots.end(), prefix) == parts.TraversalRoots.end()) {
            parts.TraversalRoots.push_back(prefix);
        }
    }

    if (parts.Exclude.empty() && parts.ExcludeFiles.empty() && parts.ExcludeDirs.empty() && parts.Include.empty() &&
        parts.IncludeFiles.empty() && parts.IncludeDirs.empty() && parts.IncludeAncestors.empty() &&
        parts.TraversalRoots.empty()) {
        return AllowAllPathIgnoreFilter::Instance();
    }
    parts.TraverseAll = !parts.IncludeFiles.empty() || !parts.IncludeDirs.empty() ||
                        (!parts.Include.empty() && parts.IncludeAncestors.empty());
    return std::make_shared<CompiledIgnoreFilter>(std::move(parts));
}

PathIgnoreFilterPtr KavelIgnoreConfig::Load(std::string_view workspaceRoot) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentNullError("workspaceRoot");
    const std::string path = KavelPaths::GetIgnoreFilePath(workspaceRoot);
    // Decoding and compiling are inside the try as well, so an error there, unless it is a
    // resource failure, ends in the allow-all filter just like a failed read.
    try {
        // The file at the root may be a link (to a shared rule set); it is followed.
        const auto bytes = posix::TryReadAllText(path, posix::FollowLinks::Yes, KavelPaths::kSettingsFileMaxBytes);
        if (!bytes) return AllowAllPathIgnoreFilter::Instance();
        const auto lists = TryParse(TextUtil::DecodeText(*bytes));
        if (!lists) return AllowAllPathIgnoreFilter::Instance();
        return Compile(*lists);
    } catch (const std::exception& error) {
        // A machine that ran out is no answer: a save without the rules would take what they leave out.
        if (ResourceFailure::IsResourceFailure(error)) throw;
        return AllowAllPathIgnoreFilter::Instance();
    }
}

bool KavelIgnoreConfig::CompiledIgnoreFilter::IsFileIgnored(std::string_view p) const {
    if (p.empty()) return false;
    const std::string_view name = FileNameOf(p);
    // The include side returns first and so overrides every exclude: with excludeDirs "obj" and
    // includeFiles "keep.txt", "obj/keep.txt" is kept and "obj/a.txt" is left out.
    if (AnyMatch(m_parts.Include, p) || AnyMatch(m_parts.IncludeFiles, name) ||
        AnySegmentMatches(m_parts.IncludeDirs, p, false)) {
        return false;
    }
    return AnyMatch(m_parts.Exclude, p) || AnyMatch(m_parts.ExcludeFiles, name) ||
           AnySegmentMatches(m_parts.ExcludeDirs, p, false);
}

bool KavelIgnoreConfig::CompiledIgnoreFilter::IsDirectoryIgnored(std::string_view d) const {
    if (d.empty()) return false;
    // Path patterns keep a trailing '/', as NormalizePattern strips it only for folder lists. The
    // form with '/' lets "build/" match the folder "build" itself. File name rules play no part
    // for folders.
    const std::string withSlash = std::string(d) + "/";
    if (AnyMatch(m_parts.Include, d) || AnyMatch(m_parts.Include, withSlash) ||
        AnySegmentMatches(m_parts.IncludeDirs, d, true)) {
        return false;
    }
    return AnyMatch(m_parts.Exclude, d) || AnyMatch(m_parts.Exclude, withSlash) ||
           AnySegmentMatches(m_parts.ExcludeDirs, d, true);
}

bool KavelIgnoreConfig::CompiledIgnoreFilter::IsIgnored(std::string_view logicalPath, IgnorePathKind kind) const {
    return kind == IgnorePathKind::Directory ? IsDirectoryIgnored(logicalPath) : IsFileIgnored(logicalPath);
}

bool KavelIgnoreConfig::CompiledIgnoreFilter::ShouldTraverseIgnoredDirectory(std::string_view logicalPath) const {
    if (m_parts.TraverseAll || logicalPath.empty()) return true;
    std::string_view d = logicalPath;
    while (!d.empty() && d.back() == '/') d.remove_suffix(1);
    if (d.empty()) return true;
    // The set compares with std::less<>, so the view is looked up without building a string.
    if (m_parts.IncludeAncestors.find(d) != m_parts.IncludeAncestors.end()) return true;
    for (const std::string& root : m_parts.TraversalRoots) {
        if (root.empty() || d == root) return true;
        // Below a root or above it, the walk goes on: for root "docs/api", "docs/api/v1" passes
        // here. The test for '/' stops at whole names, so "docs/apix" is not below the root, and
        // in the next line "docs/ap" is not a parent of it.
        if (d.size() > root.size() && d.starts_with(root) && d[root.size()] == '/') return true;
        if (root.size() > d.size() && root.starts_with(d) && root[d.size()] == '/') return true;
    }
    return false;
}

} // namespace kavel
