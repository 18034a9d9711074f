#include "cli/CliExitCodeClassifier.h"

#include <array>
#include <string>

#include "cli/ExitCodes.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel::cli {

namespace {

constexpr std::array<std::string_view, 5> kSafetyPatterns = {
    "path escapes workspace",
    "escapes workspace root",
    "under .kavel and is not allowed",
    "must not be under the kavel root",
    "blocked for safety",
};

constexpr std::array<std::string_view, 9> kNotFoundPatterns = {
    "not found",
    "does not exist",
    "not exist",
    "no snapshots",
    "no snapshot id matches",
    ".kavel is missing",
    "manifest.db is missing",
    "snapshots dir missing",
    "out of range for space",
};

// Ordinal comparison ignoring case: both sides upper-cased code point by code point.
std::string Fold(std::string_view text) { return TextUtil::ToUpperInvariant(text); }

bool ContainsFolded(const std::string& folded, std::string_view pattern) {
    return folded.find(Fold(pattern)) != std::string::npos;
}

} // namespace

int CliExitCodeClassifier::FromException(const std::exception& error, int defaultCode) {
    // A machine that ran out of memory, files or threads is no missing snapshot, whatever the path
    // in the message reads like.
    if (ResourceFailure::IsResourceFailure(error)) return ExitCodes::kFailure;
    // Its first problem is SQLite's text, which may read like any of the patterns below; so may
    // the file name in the text of a damaged database.
    if (dynamic_cast<const ManifestDamagedError*>(&error) != nullptr) return ExitCodes::kFailure;
    if (const auto* sqlite = dynamic_cast<const SqliteError*>(&error)) {
        // Any other failure of SQLite goes by SQLite's own text, not by the words around it.
        return sqlite->IsCorrupt() ? ExitCodes::kFailure : FromMessage(sqlite->SqliteMessage(), defaultCode);
    }
    if (dynamic_cast<const FileNotFoundError*>(&error) != nullptr ||
        dynamic_cast<const DirectoryNotFoundError*>(&error) != nullptr) {
        return ExitCodes::kNotFound;
    }
    return FromMessage(error.what(), defaultCode);
}

int CliExitCodeClassifier::FromMessage(std::string_view message, int defaultCode) {
    if (IsSafetyBlockedMessage(message)) return ExitCodes::kSafetyBlocked;
    if (IsNotFoundMessage(message)) return ExitCodes::kNotFound;
    return defaultCode;
}

bool CliExitCodeClassifier::IsSafetyBlockedMessage(std::string_view message) {
    if (TextUtil::IsBlank(message)) return false;
    const std::string folded = Fold(message);
    for (std::string_view pattern : kSafetyPatterns) {
        if (ContainsFolded(folded, pattern)) return true;
    }
    return false;
}

bool CliExitCodeClassifier::IsNotFoundMessage(std::string_view message) {
    if (TextUtil::IsBlank(message)) return false;
    const std::string folded = Fold(message);
    for (std::string_view pattern : kNotFoundPatterns) {
        if (ContainsFolded(folded, pattern)) return true;
    }
    const bool outOfRange = ContainsFolded(folded, "out of range");
    return outOfRange && (ContainsFolded(folded, "snapshot selector") || ContainsFolded(folded, "snapshot index"));
}

} // namespace kavel::cli
