#pragma once
// Checks and normalises workspace-relative paths typed by the user (--dir, --path, --file and the
// like): the result uses '/' only, never begins or ends with '/', and holds no empty, "." or ".."
// segments. A '\' the user types counts as a separator here. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Text/TextUtil.h"

namespace kavel {

class ScopedLogicalPath {
public:
    // Normalises input (see the steps in the source). Never trims: a name may be only white space.
    // Failures are InvalidOperationErrors quoting the input as given:
    //   "Absolute/rooted paths are not allowed: '<input>'"
    //   "Parent traversal is not allowed: '<input>'"
    //   "Invalid character ':' in path: '<input>'"
    //   "NUL is not allowed in paths: '<input>'"
    //   EmptyPathMessage(input)                                nothing left, allowEmpty false
    static std::string Normalize(std::string_view input, bool allowEmpty);

    // The reading of a typed path with '\' kept as a name character (Normalize's other steps
    // unchanged, a leading '\' being a name's first character); nothing when the input holds no '\'
    // or that reading fails a check. Where it names an existing entry byte for byte (a name holding
    // '\' saved on Linux), that entry is meant; callers look it up first and otherwise use
    // Normalize's reading.
    static std::optional<std::string> NormalizeUnfolded(std::string_view input, bool allowEmpty);

    // Normalize for a path whose '\' is a name character (a path of the working folder or of a
    // case-sensitive snapshot, already read from what the user typed): the same checks and
    // messages, but no '\' becomes '/' and none makes the path rooted.
    static std::string NormalizeKeepingBackslash(std::string_view input, bool allowEmpty);

    // "Path must not be empty: '<typed>'", the typed text cited as a name (TerminalText::Cite):
    // the refusal of every typed path that names only the root.
    static std::string EmptyPathMessage(std::string_view typed);
    // True when path, split at '/', holds no segment but empty ones and "." ("", "/", "./", "//",
    // "./."): it names the root, which Normalize reduces to nothing. '\' is taken as it stands.
    static bool NamesOnlyRoot(std::string_view path) noexcept;

    // True when text starts with '/' or '\', or its first character is a letter (any script)
    // followed by ':'.
    static bool IsRootedLike(std::string_view text) noexcept;

    // True when the normalised path lies strictly inside the normalised directory under the given
    // comparison: the empty directory holds every non-empty path; otherwise the path is longer,
    // starts with the directory and has '/' right after it ("a/bc" is not inside "a/b").
    static bool IsUnderDirectory(std::string_view path, std::string_view directory, StringComparison comparison) noexcept;

private:
    static std::string Normalize(std::string_view input, bool allowEmpty, bool foldBackslash);
};

} // namespace kavel
