#include "core/Common/Workspace/ScopedLogicalPath.h"

#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TerminalText.h"

namespace kavel {

// Steps of Normalize:
// 1. nothing is trimmed: a name may begin or end with a space, or be only white space
// 2. a rooted-like text fails (a leading '\' only where it is a separator)
// 3. every '\' becomes '/' (NormalizeUnfolded and NormalizeKeepingBackslash keep it); split at '/'
//    dropping empty segments
// 4. per segment: "." dropped; ".." fails; ':' fails; NUL fails; anything else kept unchanged
// 5. join with '/'; nothing left -> "" when allowed, else EmptyPathMessage(input)
std::string ScopedLogicalPath::Normalize(std::string_view input, bool allowEmpty) {
    return Normalize(input, allowEmpty, true);
}

std::optional<std::string> ScopedLogicalPath::NormalizeUnfolded(std::string_view input, bool allowEmpty) {
    if (input.find('\\') == std::string_view::npos) return std::nullopt;
    try {
        return Normalize(input, allowEmpty, false);
    } catch (const InvalidOperationError&) {
        return std::nullopt;
    }
}

std::string ScopedLogicalPath::NormalizeKeepingBackslash(std::string_view input, bool allowEmpty) {
    return Normalize(input, allowEmpty, false);
}

std::string ScopedLogicalPath::EmptyPathMessage(std::string_view typed) {
    return "Path must not be empty: " + TerminalText::Cite(typed);
}

bool ScopedLogicalPath::NamesOnlyRoot(std::string_view path) noexcept {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (!segment.empty() && segment != ".") return false;
        start = end + 1;
    }
    return true;
}

std::string ScopedLogicalPath::Normalize(std::string_view input, bool allowEmpty, bool foldBackslash) {
    const std::string quoted = TerminalText::Cite(input);
    // Where '\' is a name character, only '/' or a drive letter makes a path rooted.
    const bool rooted = foldBackslash ? IsRootedLike(input) : !input.starts_with('\\') && IsRootedLike(input);
    if (rooted) throw InvalidOperationError("Absolute/rooted paths are not allowed: " + quoted);

    const std::string slashed = foldBackslash ? TextUtil::ReplaceChar(input, '\\', '/') : std::string(input);
    std::string result;
    for (const std::string& segment : TextUtil::Split(slashed, '/', TextUtil::SplitOptions::RemoveEmpty)) {
        if (segment == ".") continue;
        if (segment == "..") throw InvalidOperationError("Parent traversal is not allowed: " + quoted);
        if (segment.find(':') != std::string::npos) throw InvalidOperationError("Invalid character ':' in path: " + quoted);
        if (segment.find('\0') != std::string::npos) throw InvalidOperationError("NUL is not allowed in paths: " + quoted);
        if (!result.empty()) result.push_back('/');
        result += segment;
    }
    if (result.empty() && !allowEmpty) throw InvalidOperationError(EmptyPathMessage(input));
    return result;
}

bool ScopedLogicalPath::IsRootedLike(std::string_view text) noexcept {
    if (text.empty()) return false;
    if (text.front() == '/' || text.front() == '\\') return true;
    std::size_t pos = 0;
    const char32_t first = TextUtil::DecodeNext(text, pos);
    return pos < text.size() && text[pos] == ':' && TextUtil::IsLetter(first);
}

bool ScopedLogicalPath::IsUnderDirectory(std::string_view path, std::string_view directory,
                                         StringComparison comparison) noexcept {
    if (directory.empty()) return !path.empty();
    if (comparison == StringComparison::Ordinal) {
        return path.size() > directory.size() && path.starts_with(directory) && path[directory.size()] == '/';
    }
    // Ignoring case, the prefix may differ in byte length (for example 'ſ' and 'S'): walk the code
    // points of the directory over the path.
    std::size_t pp = 0, pd = 0;
    while (pd < directory.size()) {
        if (pp >= path.size()) return false;
        const char32_t a = TextUtil::ToUpperSimple(TextUtil::DecodeNext(path, pp));
        const char32_t b = TextUtil::ToUpperSimple(TextUtil::DecodeNext(directory, pd));
        if (a != b) return false;
    }
    return pp < path.size() && path[pp] == '/';
}

} // namespace kavel
