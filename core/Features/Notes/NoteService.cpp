/*
 * Creates, reads, rewrites and enumerates the note files below a workspace root. A note path is
 * split by OpenNoteFolder, and the note is then examined, read or replaced through that folder's
 * descriptor, so that a check and the step after it work on the same folder. Ensure, Write and
 * Clear end in AtomicWriteAllText; Append, Overwrite, Show and WriteNewSnapshotNote are built on
 * Read, Write and Ensure. Reading decodes to UTF-8 and drops the byte order mark, so a caller that
 * writes the text back has to ask for the mark again. The methods share only m_root.
 */
#include "core/Features/Notes/NoteService.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

void ValidateNotePath(const std::string& notePath) {
    if (TextUtil::IsBlank(notePath)) throw ArgumentError("notePath is required", "notePath");
}

// The folder holding a note, opened below the workspace root without following a link.
struct NoteFolder {
    posix::UniqueFd fd;
    std::string path;      // the folder's absolute path, for messages
    std::string name;      // the note's file name
    std::string notePath;  // path + "/" + name
};

// Opens the note's folder, creating it and its missing parents when create is set. Nothing when
// create is not set and a folder on the way is missing.
std::optional<NoteFolder> OpenNoteFolder(const std::string& root, const std::string& notePath, bool create) {
    const std::string full = PathText::GetFullPath(notePath);
    // The slash belongs to the prefix: with root "/w" it is "/w/", so "/w2/note.md" does not count
    // as lying below the root. The root "/" already ends in its slash.
    const std::string prefix = root == "/" ? root : root + "/";
    // The root itself and a path ending in a slash are refused as well, since neither leaves a
    // file name for the note.
    if (full.size() <= prefix.size() || !full.starts_with(prefix) || full.back() == '/') {
        throw ArgumentError("notePath must lie below the workspace root.", "notePath");
    }
    const std::string relative = full.substr(prefix.size());
    // "a/b/note.md" gives the folder "a/b" and the name "note.md"; a bare "note.md" gives an empty
    // folder, which stands for the root itself.
    const std::size_t slash = relative.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    NoteFolder opened;
    try {
        // A folder made here (a new snapshot's) is flushed into its parent before anything relies on it.
        opened.fd =
            create ? posix::OpenDirectoryBeneathDurably(root, folder) : posix::OpenDirectoryBeneath(root, folder, false);
    } catch (const DirectoryNotFoundError&) {
        // With create set the result is never empty: the call returns a folder or throws. Callers
        // that pass true rely on this when they dereference the result without a test.
        if (create) throw;
        return std::nullopt;
    }
    opened.path = folder.empty() ? root : prefix + folder;
    opened.name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    opened.notePath = full;
    return opened;
}

// Whether a note stands in the folder. A link or anything but a regular file there is refused.
bool NoteExists(const NoteFolder& folder) {
    const auto status = posix::LstatAt(folder.fd.Get(), folder.name, folder.notePath);
    if (!status) return false;
    if (status->kind != posix::FileKind::Regular) throw IoError(posix::UnsafeLinkMessage(folder.notePath));
    return true;
}

// The atomic write: the bytes go to a new temporary file beside the note, are flushed, and the file
// is renamed over the note (which is created when missing); the folder is flushed last. However it
// ends, no temporary file of this write stays behind, and until the rename the note is untouched.
// With CreateOnly, false (nothing written) when a note stands there.
bool AtomicWriteAllText(const NoteFolder& folder, std::string_view bytes, const CancellationToken& token,
                        posix::DurablePlacement placement = posix::DurablePlacement::Replace) {
    token.ThrowIfCancellationRequested();
    // Temporary names are random, so a file left by an interrupted write would never be reused or
    // replaced by a later one; it is cleared here, before the next write of the same note.
    NoteService::RemoveLeftoverTemporaryFiles(folder.fd.Get(), folder.path, folder.name);
    (void)NoteExists(folder);
    // The shape of this name must stay in step with IsTemporaryFileName, or leftovers are no
    // longer recognised and pile up beside the note.
    const std::string tempName = "." + folder.name + "." + RandomHex::Create32() + ".tmp";
    return posix::WriteFileDurablyAt(folder.fd.Get(), folder.path, folder.name, tempName, bytes, placement,
                                     [&token] { token.ThrowIfCancellationRequested(); });
}

// Expects the bytes after the byte order mark. Each group of four is one code point; one to three
// bytes left at the end become a single replacement character, so 6 bytes give one code point and
// one replacement.
std::string Utf32ToUtf8(std::string_view bytes, bool bigEndian) {
    std::string out;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        // The step through unsigned char matters where char is signed: 0xE9 would otherwise widen
        // to 0xFFFFFFE9 and spoil the higher bytes of the code point.
        auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + k])); };
        std::uint32_t cp = bigEndian ? (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3))
                                     : (b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0));
        TextUtil::AppendUtf8(out, static_cast<char32_t>(cp));
    }
    if (bytes.size() % 4 != 0) TextUtil::AppendUtf8(out, TextUtil::kReplacementCharacter);
    return out;
}

// Gathers all units before converting, so that both halves of a surrogate pair reach Utf16ToUtf8
// together. Little-endian bytes AC 20 give hi 0x20 and lo 0xAC, the unit 0x20AC. An odd last byte
// becomes a replacement character.
std::string Utf16BytesToUtf8(std::string_view bytes, bool bigEndian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        auto hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
        auto lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
        units.push_back(static_cast<char16_t>(hi << 8 | lo));
    }
    std::string out = TextUtil::Utf16ToUtf8(units);
    if (bytes.size() % 2 != 0) TextUtil::AppendUtf8(out, TextUtil::kReplacementCharacter);
    return out;
}

} // namespace

// OpenNoteFolder and ForEachNotedSnapshot add a slash unless the root is exactly "/", so they
// depend on a root without a trailing slash.
NoteService::NoteService(std::string_view workspaceRoot) : m_root(PathText::NormalizeRoot(workspaceRoot)) {}

// Chooses the encoding by the byte order mark alone; bytes without a known mark are returned
// unchanged and unchecked.
std::string NoteService::DecodeText(std::string_view bytes) {
    if (bytes.starts_with(kUtf8Bom)) return std::string(bytes.substr(3));
    // The UTF-32 little-endian mark begins with the UTF-16 one (FF FE), so it has to be tested
    // first. The explicit length 4 is needed because the marks hold zero bytes: measured as a C
    // string, the big-endian one would be empty and match every input.
    if (bytes.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) return Utf32ToUtf8(bytes.substr(4), false);
    if (bytes.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) return Utf32ToUtf8(bytes.substr(4), true);
    if (bytes.starts_with("\xFF\xFE")) return Utf16BytesToUtf8(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return Utf16BytesToUtf8(bytes.substr(2), true);
    return std::string(bytes);
}

// CR LF and a lone CR each become one LF: "a\r\nb\rc" gives "a\nb\nc".
std::string NoteService::NormalizeToLf(std::string_view text) {
    if (text.find('\r') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out.push_back('\n');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// An existing CR LF is consumed as a pair, so it is not doubled and a second pass changes nothing:
// "a\nb\r\n" gives "a\r\nb\r\n".
std::string NoteService::NormalizeToCrLf(std::string_view text) {
    if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// True only when this call made the note. CreateOnly also covers a note that appears after the
// NoteExists check: it is kept, and the result is false.
bool NoteService::Ensure(const std::string& notePath, bool writeBom, const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    ValidateNotePath(notePath);
    const NoteFolder folder = *OpenNoteFolder(m_root, notePath, true);
    if (NoteExists(folder)) return false;
    return AtomicWriteAllText(folder, writeBom ? kUtf8Bom : std::string_view(), token,
                              posix::DurablePlacement::CreateOnly);
}

// Returns notePath after a write, or nothing when neither text nor a file name is given; that
// return comes before the folder is opened, so nothing is created. An empty Text is still text and
// makes an empty note, while an empty FromFile counts as not given.
std::optional<std::string> NoteService::Write(const std::string& notePath, const std::optional<WriteOptions>& options,
                                              const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    ValidateNotePath(notePath);
    const WriteOptions opt = options.value_or(WriteOptions{});
    const bool hasFromFile = opt.FromFile && !opt.FromFile->empty();
    if (opt.Text && hasFromFile) throw ArgumentError("Specify either Text or FromFile, not both.", "opt");

    std::optional<std::string> text;
    if (hasFromFile) {
        auto status = posix::Stat(*opt.FromFile);
        if (!status || status->kind == posix::FileKind::Directory) throw FileNotFoundError("content file not found");
        // Decoding comes before the line-end step, which works on single bytes and would not fit
        // UTF-16 or UTF-32 content.
        text = DecodeText(posix::ReadAllText(*opt.FromFile));
    } else {
        text = opt.Text;
    }
    if (!text) return std::nullopt;

    // KeepLineEnds wins over UseCrLf; the latter only decides when line ends are normalised at
    // all.
    std::string normalized =
        opt.KeepLineEnds ? std::move(*text) : opt.UseCrLf ? NormalizeToCrLf(*text) : NormalizeToLf(*text);
    const NoteFolder folder = *OpenNoteFolder(m_root, notePath, true);
    if (!opt.Overwrite && NoteExists(folder)) throw IoError("note already exists: " + notePath);

    std::string bytes;
    // The mark is put in front without looking at the text, so opt.Text must come without one, as
    // Read returns it.
    if (opt.EnsureUtf8Bom) bytes.append(kUtf8Bom);
    bytes += normalized;
    AtomicWriteAllText(folder, bytes, token);
    return notePath;
}

bool NoteService::IsTemporaryFileName(std::string_view entry, std::string_view noteName) noexcept {
    constexpr std::string_view kSuffix = ".tmp";
    // For "note.md" (7 bytes) the digits start at 9, after ".note.md.", and the whole name is 9 +
    // 32 + 4 = 45 bytes. The size test comes first and keeps the later indexes in range.
    const std::size_t digitsAt = noteName.size() + 2;
    if (entry.size() != digitsAt + 32 + kSuffix.size()) return false;
    if (entry[0] != '.' || entry.substr(1, noteName.size()) != noteName || entry[digitsAt - 1] != '.') return false;
    if (!entry.ends_with(kSuffix)) return false;
    for (char c : entry.substr(digitsAt, 32)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Best effort: an error ends or skips the cleaning but never reaches the caller, whose write goes
// on. Returns how many files were removed.
std::int64_t NoteService::RemoveLeftoverTemporaryFiles(int folderFd, const std::string& folderPath,
                                                       std::string_view noteName) noexcept {
    std::int64_t removed = 0;
    try {
        std::vector<std::string> names;
        auto listing = posix::DirectoryStream::OpenAt(folderFd, ".", folderPath);
        while (auto entry = listing.Next()) {
            if (IsTemporaryFileName(entry->name, noteName)) names.push_back(std::move(entry->name));
        }
        // Removal starts only after the listing is finished, so the folder does not change while
        // it is being read. The inner try lets the remaining names be handled when one fails.
        for (const std::string& name : names) {
            const std::string path = folderPath + "/" + name;
            try {
                const auto status = posix::LstatAt(folderFd, name, path);
                if (status && status->kind == posix::FileKind::Regular && posix::UnlinkAt(folderFd, name, false, path)) {
                    ++removed;
                }
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return removed;
}

// Without a message an existing note is left alone; with one, even an empty one, the note is
// replaced.
void NoteService::WriteNewSnapshotNote(const std::string& notePath, const std::optional<std::string>& message,
                                       const CancellationToken& token) const {
    if (!message) {
        Ensure(notePath, true, token);
        return;
    }
    WriteOptions write;
    write.Text = *message;
    write.Overwrite = true;
    write.EnsureUtf8Bom = true;
    write.UseCrLf = true;
    Write(notePath, write, token);
}

// Empties the note rather than deleting it, and creates the note and its folder when they are
// missing.
void NoteService::Clear(const std::string& notePath, bool writeBom, const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    ValidateNotePath(notePath);
    const NoteFolder folder = *OpenNoteFolder(m_root, notePath, true);
    AtomicWriteAllText(folder, writeBom ? kUtf8Bom : std::string_view(), token);
}

// Nothing means that there is no note, an empty string that the note has no text. A note that
// disappears between the check and the open also counts as missing.
std::optional<std::string> NoteService::Read(const std::string& notePath, const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    ValidateNotePath(notePath);
    const auto folder = OpenNoteFolder(m_root, notePath, false);
    if (!folder || !NoteExists(*folder)) return std::nullopt;
    auto fd = posix::TryOpenRegularBeneath(folder->fd.Get(), folder->name, folder->notePath);
    if (!fd) return std::nullopt;
    return DecodeText(posix::ReadToEnd(fd->Get(), folder->notePath));
}

std::string NoteService::Show(const std::string& notePath, const CancellationToken& token) const {
    try {
        Ensure(notePath, true, token);
    } catch (const IoError& error) {
        // Showing needs only to read, so a refused write is tolerated: an existing note is still
        // shown and a missing one reads as empty. Other errors go to the caller.
        if (!posix::IsWriteRefused(error.ErrorNumber())) throw;
    }
    return Read(notePath, token).value_or("");
}

// Rewrites the whole note through Overwrite instead of extending the file in place, so an
// interrupted append leaves the old note. A line break is added only when the last line lacks one:
// "a" and "b" give "a\nb", as do "a\n" and "b".
void NoteService::Append(const std::string& notePath, const std::string& text, const CancellationToken& token) const {
    const std::string note = Read(notePath, token).value_or("");
    if (note.empty()) return Overwrite(notePath, text, token);
    if (note.back() == '\n' || note.back() == '\r') return Overwrite(notePath, note + text, token);
    Overwrite(notePath, note + "\n" + text, token);
}

void NoteService::Overwrite(const std::string& notePath, const std::string& text, const CancellationToken& token) const {
    WriteOptions options;
    options.Text = text;
    options.Overwrite = true;
    options.EnsureUtf8Bom = true;
    options.UseCrLf = false;
    Write(notePath, options, token);
}

// False means that the space has no snapshots folder; true is returned even when no snapshot has a
// note. Names are collected and sorted before the first callback, but notes are probed one by one,
// so a linked note can throw after earlier names were reported.
bool NoteService::ForEachNotedSnapshot(const std::string& space, const std::function<void(const std::string&)>& onNoted,
                                       const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    const std::string spacePath = KavelPaths::GetSnapshotsSpacePath(m_root, space);
    const auto spaceStatus = posix::Lstat(spacePath);
    // A link is let through here so that it is not mistaken for a space without snapshots; the
    // open below deals with it.
    if (!spaceStatus || (spaceStatus->kind != posix::FileKind::Directory &&
                         spaceStatus->kind != posix::FileKind::Symlink)) {
        return false;
    }
    // Cuts the root and its slash off: root "/w" skips 3 characters, root "/" only 1.
    const posix::UniqueFd folder = posix::OpenDirectoryBeneath(
        m_root, std::string_view(spacePath).substr(m_root.size() + (m_root == "/" ? 0 : 1)), false);
    std::vector<std::string> names;
    auto listing = posix::DirectoryStream::OpenAt(folder.Get(), ".", spacePath);
    while (auto entry = listing.Next()) {
        if (TextUtil::IsBlank(entry->name)) continue;
        const std::string path = spacePath + "/" + entry->name;
        // An entry that has gone since it was listed has no status and is passed over, as are
        // plain files; a link stops the whole enumeration.
        const auto status = posix::LstatAt(folder.Get(), entry->name, path);
        if (status && status->kind == posix::FileKind::Symlink) throw IoError(posix::UnsafeLinkMessage(path));
        if (status && status->kind == posix::FileKind::Directory) names.push_back(std::move(entry->name));
    }
    // Descending order by UTF-16 units, which differs from byte order for characters above U+FFFF:
    // as surrogates they compare below U+E000 to U+FFFF.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return TextUtil::CompareUtf16Ordinal(a, b) > 0; });
    for (const auto& name : names) {
        token.ThrowIfCancellationRequested();
        const std::string relative = name + "/note.md";
        const posix::BeneathEntry note = posix::ProbeBeneath(folder.Get(), relative, spacePath + "/" + relative);
        if (note.kind == posix::BeneathKind::Link) {
            throw IoError(posix::UnsafeLinkMessage(spacePath + "/" + note.offending));
        }
        if (note.kind == posix::BeneathKind::Regular || note.kind == posix::BeneathKind::Other) {
            onNoted(name);
        }
    }
    return true;
}

} // namespace kavel
