#pragma once
// Path arithmetic on host paths: joining, splitting, making absolute and comparing them as text.
// Host paths join with '/' and compare byte-exact; '\' is an ordinary name character. Nothing here
// is created, checked or followed on disk (links are not resolved, nothing needs to exist); only
// the current folder is read, to make a relative path absolute. All functions are thread-safe.

#include <string>
#include <string_view>

namespace kavel {

class PathText {
public:
    PathText() = delete;

    // The platform's full-path resolution: relative paths resolve against the current folder,
    // "." and ".." segments fold, repeated '/' collapse, a trailing '/' is kept.
    // A path holding NUL: ArgumentError "Null character in path." naming path.
    static std::string GetFullPath(std::string_view path);
    // a + "/" + b without doubling the separator; b alone when it is absolute or a is empty.
    static std::string Combine(std::string_view a, std::string_view b);
    // The folder part of a path ("" when it has none), as .NET's Path.GetDirectoryName.
    static std::string GetDirectoryName(std::string_view path);
    // The last segment of a path.
    static std::string GetFileName(std::string_view path);

    // The absolute form of a workspace root: as GetFullPath, but a trailing '/' is dropped (except
    // for "/"). A blank root (empty or only white space) is an ArgumentError "Workspace root must
    // not be null or empty." naming workspaceRoot.
    static std::string NormalizeRoot(std::string_view workspaceRoot);

    // True when path lies inside directory: both made absolute, the directory given one trailing
    // '/', and the path starting with it byte-exact. Blank arguments give false.
    static bool IsUnderDirectory(std::string_view path, std::string_view directory);

    // The part of path below root, for a path strictly below root (both absolute and normalised,
    // root without a trailing '/' unless it is "/"); the caller knows it lies there.
    static std::string RelativeBelow(std::string_view root, std::string_view path);

    // A blank or absolute path unchanged; any other path joined to the absolute root and made absolute.
    static std::string ToFullPathIfRelative(std::string_view root, std::string_view path);
};

} // namespace kavel
