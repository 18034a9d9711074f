#pragma once
// Snapshot notes: the file "note.md" inside a snapshot folder. NoteService is the only code that
// creates, writes or reads it. The note is UTF-8 text; every writer of kavel starts it with the
// UTF-8 byte-order mark, so an empty note is exactly the three bytes EF BB BF.
//
// Replacing a note is atomic: the new text goes to a hidden temporary file beside the note, is
// flushed to disk and then renamed over the note, so readers see the old note or the new one.
// The service keeps no state and takes no lock; callers run under the repository lock.

#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Cancellation.h"

namespace kavel {

class NoteService {
public:
    struct WriteOptions {
        std::optional<std::string> Text;      // the new text
        std::optional<std::string> FromFile;  // a file whose whole text becomes the new text
        bool Overwrite = true;                // an existing note may be replaced
        bool EnsureUtf8Bom = true;            // the written file starts with EF BB BF
        bool UseCrLf = false;                 // CR LF line ends when true, LF when false
        bool KeepLineEnds = false;            // the text's line ends as they are (UseCrLf ignored)

        bool operator==(const WriteOptions&) const = default;
    };

    // Creates an empty note (only the byte-order mark when writeBom) unless a file exists at the
    // path. Returns true when it created the file, false when one existed (left unchanged).
    bool Ensure(const std::string& notePath, bool writeBom, const CancellationToken& token) const;

    // Writes the note's new text (see WriteOptions). Returns the note path, or nothing when the
    // options hold no text. Errors: ArgumentError "Specify either Text or FromFile, not both.",
    // FileNotFoundError "content file not found", IoError "note already exists: <path>".
    // A failed or cancelled write leaves the previous note unchanged and no temporary file.
    std::optional<std::string> Write(const std::string& notePath, const std::optional<WriteOptions>& options,
                                     const CancellationToken& token) const;

    // Replaces the note with the empty text (the byte-order mark only when writeBom).
    void Clear(const std::string& notePath, bool writeBom, const CancellationToken& token) const;

    // The note's text without its byte-order mark, line ends as stored; nothing when missing.
    std::optional<std::string> Read(const std::string& notePath, const CancellationToken& token) const;

    // CR LF and lone CR become LF.
    static std::string NormalizeToLf(std::string_view text);
    // CR LF stays, lone CR and lone LF become CR LF.
    static std::string NormalizeToCrLf(std::string_view text);

    // Writes text to a temporary file beside target, flushes it and renames it over target.
    static void AtomicWriteAllText(const std::string& targetPath, std::string_view bytes,
                                   const CancellationToken& token);

    // Decodes file bytes to UTF-8: a UTF-8, UTF-16 or UTF-32 byte-order mark selects that
    // encoding and is dropped; without one the bytes are taken as UTF-8.
    static std::string DecodeText(std::string_view bytes);
};

} // namespace kavel
