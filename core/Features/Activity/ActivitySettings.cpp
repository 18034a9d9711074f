/*
 * Turns the bytes of a settings file into values within fixed ranges, and puts a default file in
 * place where there is none. Loading runs in three stages: a bounded read, TryParse, which lays
 * the recognised members over the defaults, and Normalize, which replaces numbers outside their
 * range. EnsureFile passes a file that already stands to that same loading path, and returns plain
 * defaults once it has written a file itself. Nothing is kept in memory between calls, so separate
 * runs meet only at the file on disk, where the way it is moved into place settles who wins.
 */
#include "core/Features/Activity/ActivitySettings.h"


#include "core/Common/Base/Errors.h"
#include "core/Common/Json/JsonReader.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Activity/ActivityPaths.h"

namespace kavel {

namespace {

// DefaultFileText puts this mark in front and TryParse takes it off before the blank check, so a
// file holding nothing but the mark counts as blank.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// The file is tiny; anything far larger is not a settings file and is read as the defaults.
constexpr std::uint64_t kMaxFileBytes = 1 << 20;

// Both bounds are inclusive. A value outside them is not pulled to the nearer bound: a MaxEntries
// of 0 becomes 100000, not 1.
template <typename T>
T InRangeOr(T value, T low, T high, T fallback) {
    return (value >= low && value <= high) ? value : fallback;
}

} // namespace

std::optional<ActivitySettings> ActivitySettings::TryParse(std::string_view text) {
    if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
    if (TextUtil::IsBlank(text)) return std::nullopt;
    const JsonParseResult parsed = JsonReader::Parse(text, JsonRootKind::ObjectOnly);
    if (!parsed.Ok() || !parsed.Document.IsObject()) return std::nullopt;
    // Starts from the defaults, so a key the file leaves out keeps its default: {"enabled": true}
    // changes that one field only.
    ActivitySettings settings;
    // Members in file order, names compared exactly: the later of two equal keys decides. A value of
    // the wrong kind leaves the key as it was, except "failureMode", which then means the default.
    for (auto member = parsed.Document.MemberBegin(); member != parsed.Document.MemberEnd(); ++member) {
        const std::string_view name = JsonReader::StringView(member->name);
        const JsonValue& value = member->value;
        // Writes only when the value reads as a 32-bit integer. With "maxEntries" given first as 5
        // and then as "x", the 5 stays.
        auto setInt = [&](int& target) {
            if (auto number = JsonReader::TryGetInt32(value)) target = *number;
        };
        if (name == "enabled") {
            if (value.IsBool()) settings.Enabled = value.GetBool();
        } else if (name == "pruneOnAppend") {
            if (value.IsBool()) settings.PruneOnAppend = value.GetBool();
        } else if (name == "maxCommandLineChars") {
            setInt(settings.MaxCommandLineChars);
        } else if (name == "maxErrorMessageChars") {
            setInt(settings.MaxErrorMessageChars);
        } else if (name == "retentionDays") {
            setInt(settings.RetentionDays);
        } else if (name == "maxEntries") {
            setInt(settings.MaxEntries);
        } else if (name == "maxDatabaseBytes") {
            // Read as 64 bits because the largest size Normalize accepts, 1099511627776, does not
            // fit an int.
            if (auto number = JsonReader::TryGetInt64(value)) settings.MaxDatabaseBytes = *number;
        } else if (name == "defaultListLimit") {
            setInt(settings.DefaultListLimit);
        } else if (name == "maxListLimit") {
            setInt(settings.MaxListLimit);
        } else if (name == "shortIdChars") {
            setInt(settings.ShortIdChars);
        } else if (name == "failureMode") {
            settings.FailureMode = value.IsString() ? std::string(JsonReader::StringView(value)) : kFailureModeBestEffort;
        }
    }
    return settings;
}

// Builds a fresh object instead of editing a copy, so a field added to the struct must be carried
// over here too, or the value from the file is lost and the default is used.
ActivitySettings ActivitySettings::Normalize(const ActivitySettings& settings) {
    ActivitySettings n;
    n.Enabled = settings.Enabled;
    n.PruneOnAppend = settings.PruneOnAppend;
    // Whatever mode TryParse kept from the file ends here: one mode is left after normalising.
    n.FailureMode = kFailureModeBestEffort;
    // Settled before DefaultListLimit, whose upper bound it is. A maxListLimit of 20000 falls back
    // to 500, so a defaultListLimit of 600 is then out of range and becomes 50.
    n.MaxListLimit = InRangeOr(settings.MaxListLimit, 1, 10000, kDefaultMaxListLimit);
    n.DefaultListLimit = InRangeOr(settings.DefaultListLimit, 1, n.MaxListLimit, kDefaultDefaultListLimit);
    n.MaxCommandLineChars = InRangeOr(settings.MaxCommandLineChars, 32, 4096, kDefaultMaxCommandLineChars);
    // Zero is within the range here and for RetentionDays, so it is kept as given; the other
    // numbers have a lower bound above zero.
    n.MaxErrorMessageChars = InRangeOr(settings.MaxErrorMessageChars, 0, 8192, kDefaultMaxErrorMessageChars);
    n.RetentionDays = InRangeOr(settings.RetentionDays, 0, 36500, kDefaultRetentionDays);
    n.MaxEntries = InRangeOr(settings.MaxEntries, 1, 10000000, kDefaultMaxEntries);
    // The type is named because the LL bounds are long long, while std::int64_t is plain long on
    // some platforms, where deducing T from both would not compile.
    n.MaxDatabaseBytes = InRangeOr<std::int64_t>(settings.MaxDatabaseBytes, 1048576LL, 1099511627776LL,
                                                 kDefaultMaxDatabaseBytes);
    n.ShortIdChars = InRangeOr(settings.ShortIdChars, 4, 36, kDefaultShortIdChars);
    return n;
}

ActivitySettings ActivitySettings::LoadOrDefault(const std::string& workspaceRoot) noexcept {
    try {
        ActivityPaths::RequireSafeFile(workspaceRoot, ActivityPaths::kSettingsFileName);
        const std::string path = ActivityPaths::SettingsPath(workspaceRoot);
        // A missing file takes the early return below, while errors that throw end in the catch;
        // both give the defaults.
        auto fd = posix::TryOpenFile(path, posix::OpenMode::Read, 0644, posix::FollowLinks::No);
        if (!fd) return CreateDefault();
        const posix::FileStatus status = posix::Fstat(fd->Get(), path);
        // The status comes from the open descriptor, not from the path, so the checks and the read
        // concern the same file even if the name is pointed elsewhere meanwhile.
        if (status.kind != posix::FileKind::Regular || status.size > kMaxFileBytes) return CreateDefault();
        // One byte more than the reported size, so growth past the limit shows: a file of exactly
        // 1048576 bytes gets room for 1048577, and filling it fails the size check after the read.
        // A file that shrank is cut to what was read.
        std::string text(static_cast<std::size_t>(status.size) + 1, '\0');
        std::size_t size = posix::ReadFull(fd->Get(), text.data(), text.size(), path);
        if (size > kMaxFileBytes) return CreateDefault();
        text.resize(size);
        auto parsed = TryParse(text);
        return parsed ? Normalize(*parsed) : CreateDefault();
    } catch (...) {
        return CreateDefault();
    }
}

ActivitySettings ActivitySettings::EnsureFile(const std::string& workspaceRoot, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    ActivityPaths::EnsureActivityFolder(workspaceRoot);
    ActivityPaths::RequireSafeFile(workspaceRoot, ActivityPaths::kSettingsFileName);
    const std::string path = ActivityPaths::SettingsPath(workspaceRoot);
    // Lstat describes the entry itself, so a symbolic link is not mistaken for the empty file it
    // may point to.
    const auto status = posix::Lstat(path);
    // An empty file is what a power cut leaves of one an earlier kavel wrote in place: written again.
    const bool lostWrite = status && status->kind == posix::FileKind::Regular && status->size == 0;
    if (status && !lostWrite) return LoadOrDefault(workspaceRoot);
    token.ThrowIfCancellationRequested();
    // Written whole and flushed, then moved into place without replacing: a file that appears
    // meanwhile (another run wrote it) is kept as it is. The temporary name is this run's own, as
    // runs of the activity command do not exclude each other.
    const std::string folder = ActivityPaths::ActivityRoot(workspaceRoot);
    const posix::UniqueFd dir = posix::OpenDirectory(folder, posix::FollowLinks::No);
    const std::string name = ActivityPaths::kSettingsFileName;
    const std::string tempName = "." + name + "." + RandomHex::Create32() + ".tmp";
    // An empty leftover already holds the name, so CreateOnly could not put the new file there;
    // that case alone uses Replace.
    if (!posix::WriteFileDurablyAt(dir.Get(), folder, name, tempName, DefaultFileText(),
                                   lostWrite ? posix::DurablePlacement::Replace
                                             : posix::DurablePlacement::CreateOnly)) {
        // Another run created it first: that file stands (a link planted meanwhile is refused).
        ActivityPaths::RequireSafeFile(workspaceRoot, ActivityPaths::kSettingsFileName);
        return LoadOrDefault(workspaceRoot);
    }
    // Needs no reading back: the text just written holds the same values as CreateDefault, and
    // each lies within its Normalize range.
    return CreateDefault();
}

// The numbers come from the constants, but enabled, pruneOnAppend and failureMode are spelled out
// in the text. Changing one of those three constants needs the same change here, or EnsureFile
// would return settings that differ from the file it wrote.
std::string ActivitySettings::DefaultFileText() {
    std::string text(kUtf8Bom);
    text += "{\n";
    text += "  \"enabled\": false,\n";
    text += "  \"maxCommandLineChars\": " + std::to_string(kDefaultMaxCommandLineChars) + ",\n";
    text += "  \"maxErrorMessageChars\": " + std::to_string(kDefaultMaxErrorMessageChars) + ",\n";
    text += "  \"retentionDays\": " + std::to_string(kDefaultRetentionDays) + ",\n";
    text += "  \"maxEntries\": " + std::to_string(kDefaultMaxEntries) + ",\n";
    text += "  \"maxDatabaseBytes\": " + std::to_string(kDefaultMaxDatabaseBytes) + ",\n";
    text += "  \"defaultListLimit\": " + std::to_string(kDefaultDefaultListLimit) + ",\n";
    text += "  \"maxListLimit\": " + std::to_string(kDefaultMaxListLimit) + ",\n";
    text += "  \"shortIdChars\": " + std::to_string(kDefaultShortIdChars) + ",\n";
    text += "  \"pruneOnAppend\": true,\n";
    text += "  \"failureMode\": \"bestEffort\"\n";
    text += "}";
    return text;
}

} // namespace kavel
