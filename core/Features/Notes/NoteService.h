#pragma once
// Snapshot notes: the file "note.md" inside a snapshot folder. NoteService is the only code that
// creates, writes or reads it. The note is UTF-8 text; every writer of kavel starts it with the
// UTF-8 byte-order mark, so an empty note is exactly the three bytes EF BB BF.
//
// Writing a note is atomic and durable: the new text goes to a hidden temporary file beside the
// note, is flushed to disk and then renamed over the note (or, for a new empty note, into place),
// and the folder is flushed, so readers see the old note or the new one, and the new one once the
// write has returned, after a power loss too. A note folder the service makes (a new snapshot's) is
// flushed into its parent. Temporary files that a killed writer left in the note's folder are
// removed by the next write.
//
// Every note path lies below the workspace root the service is made with. Below that root no
// symbolic link is followed: the folders on the way to the note, the note and its temporary file
// are reached one name at a time, and a link (or another kind of entry) standing at any of them
// is refused with IoError "The path '<path>' is a symbolic link or not the expected kind of
// entry; it is blocked for safety." before anything is read or written.
// The service keeps no state but the root and takes no lock; callers run under the repository lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Base/Cancellation.h"

namespace kavel {

class NoteService {
public:
    // workspaceRoot: the folder below which no link is followed (made absolute; links above it
    // and at it are followed). A blank root: ArgumentError.
    explicit NoteService(std::string_view workspaceRoot);

    struct WriteOptions {
        std::optional<std::string> Text;      // the new text
        std::optional<std::string> FromFile;  // a file whose whole text becomes the new text
        bool Overwrite = true;                // an existing note may be replaced
        bool EnsureUtf8Bom = true;            // the written file starts with EF BB BF
        bool UseCrLf = false;                 // CR LF line ends when true, LF when false
        bool KeepLineEnds = false;            // the text's line ends as they are (UseCrLf ignored)

        bool operator==(const WriteOptions&) const = default;
    };

    // Each operation below: a note path that does not lie below the root is ArgumentError
    // "notePath must lie below the workspace root." naming notePath; a link on the way or at the
    // note is the "blocked for safety" IoError; file-system errors pass through (Posix.h).

    // Creates an empty note (only the byte-order mark when writeBom) unless a file exists at the
    // path. Returns true when it created the file, false when one existed (left unchanged).
    bool Ensure(const std::string& notePath, bool writeBom, const CancellationToken& token) const;

    // Writes the note's new text (see WriteOptions). Returns the note path, or nothing when the
    // options hold no text. Errors: ArgumentError "Specify either Text or FromFile, not both.",
    // FileNotFoundError "content file not found", IoError "note already exists: <path>".
    // A failed or cancelled write leaves the previous note unchanged and no temporary file.
    std::optional<std::string> Write(const std::string& notePath, const std::optional<WriteOptions>& options,
                                     const CancellationToken& token) const;

    // The note of a snapshot being created: the given message (byte-order mark, CR LF line ends,
    // replacing any file at the path), or an empty note when there is none. Makes the folder.
    void WriteNewSnapshotNote(const std::string& notePath, const std::optional<std::string>& message,
                              const CancellationToken& token) const;

    // Replaces the note with the empty text (the byte-order mark only when writeBom).
    void Clear(const std::string& notePath, bool writeBom, const CancellationToken& token) const;

    // The note's text without its byte-order mark, line ends as stored; nothing when missing.
    std::optional<std::string> Read(const std::string& notePath, const CancellationToken& token) const;

    // The text to show of a note: Read's, the note made first (Ensure) when missing. A workspace
    // that cannot be written (a read-only mount, a user who may only read) shows a missing note as
    // the empty text instead of failing to make it.
    std::string Show(const std::string& notePath, const CancellationToken& token) const;

    // Writes the note's text followed by text (directly after a final line end, else after one LF),
    // or text alone as the whole note (Overwrite): with the byte-order mark, line ends as given.
    void Append(const std::string& notePath, const std::string& text, const CancellationToken& token) const;
    void Overwrite(const std::string& notePath, const std::string& text, const CancellationToken& token) const;

    // Calls onNoted with the name of each snapshot folder of space (below .kavel/snapshots/<space>)
    // that holds a note (a regular file or another entry that is no link), in descending UTF-16
    // order of names, that is newest first, as it finds it. Returns false, calling nothing, when the
    // space has no snapshots folder. The space folder, its snapshot folders and their notes are
    // reached without following a link: a link standing at a snapshot folder (before any call) or
    // at a note (when the walk reaches it) is the "blocked for safety" IoError.
    bool ForEachNotedSnapshot(const std::string& space, const std::function<void(const std::string&)>& onNoted,
                              const CancellationToken& token) const;

    // Whether entry names a temporary file of the atomic write of a note named noteName:
    // "." + noteName + "." + 32 lower-case hexadecimal digits + ".tmp".
    static bool IsTemporaryFileName(std::string_view entry, std::string_view noteName) noexcept;
    // Removes the temporary files a killed writer left in the open folder folderFd (folderPath, for
    // messages): regular files of that exact name only, no link followed. Best effort: what cannot
    // be removed stays for the next run. Returns how many were removed.
    static std::int64_t RemoveLeftoverTemporaryFiles(int folderFd, const std::string& folderPath,
                                                     std::string_view noteName) noexcept;

    // CR LF and lone CR become LF.
    static std::string NormalizeToLf(std::string_view text);
    // CR LF stays, lone CR and lone LF become CR LF.
    static std::string NormalizeToCrLf(std::string_view text);

    // Decodes file bytes to UTF-8: a UTF-8, UTF-16 or UTF-32 byte-order mark selects that
    // encoding and is dropped; without one the bytes are taken as UTF-8.
    static std::string DecodeText(std::string_view bytes);

private:
    std::string m_root;  // absolute, without a trailing '/' (except for "/")
};

} // namespace kavel
