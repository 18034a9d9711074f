/*
 * Writes diff rows as text: a one-line dump in which absent fields print as nothing, and the
 * string that stands for a symbolic link's content.
 */
#include "core/Features/Diff/DiffFile.h"

namespace kavel {

std::string ToString(DiffEntryKind kind) {
    switch (kind) {
    case DiffEntryKind::RegularFile: return "RegularFile";
    case DiffEntryKind::Symlink: return "Symlink";
    case DiffEntryKind::Directory: return "Directory";
    }
    // A value outside the enum, as a cast can produce, prints as its number.
    return std::to_string(static_cast<std::int32_t>(kind));
}

namespace {

std::string Optional(const std::optional<std::string>& value) { return value ? *value : std::string(); }
std::string Optional(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : std::string(); }

} // namespace

// Kind is printed through kavel::ToString, because this member hides the free function of that
// name.
std::string DiffFile::ToString() const {
    return "DiffFile { Path = " + Path + ", HashAlg = " + Optional(HashAlg) + ", ContentHash = " + Optional(ContentHash) +
           ", Size = " + Optional(Size) + ", LastWriteTimeUtc = " + Optional(LastWriteTimeUtc) +
           ", Kind = " + kavel::ToString(Kind) + ", LinkKind = " + Optional(LinkKind) +
           ", LinkTarget = " + Optional(LinkTarget) + " }";
}

// An absent target and an empty one give the same hash, such as "L|file|".
std::string MakeSymlinkContentHash(const std::string& linkKind, const std::optional<std::string>& target) {
    return "L|" + linkKind + "|" + (target ? *target : std::string());
}

} // namespace kavel
