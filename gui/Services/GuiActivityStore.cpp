/*
 * Judges the condition of a workspace's activity log, lists its entries and switches "enabled" in
 * its settings. Both stores resolve the working folder first and then ask the shared
 * KavelGuiPathService, which they do not own, for the file paths. Settings text is parsed through
 * TryParseActivitySettings, which gives usable settings even on failure, together with a reason.
 * Load, SetEnabled and LoadStatus report a GuiActivityReadState, whereas ListEntries answers most
 * trouble with an empty list, so the reason has to come from LoadStatus. SetEnabled edits the text
 * with JsonTokens and CopyValue, replaces the file and reads it back through Load.
 */
#include "gui/Services/GuiActivityStore.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "core/Common/Base/Errors.h"
#include "core/Common/Json/JsonReader.h"
#include "core/Common/Json/JsonWriter.h"
#include "core/Features/Activity/ActivityDb.h"
#include "core/Features/Activity/ActivityDbSchema.h"
#include "core/Features/Activity/ActivityEntry.h"
#include "gui/Services/GuiFiles.h"
#include "gui/Services/GuiSqlite.h"

namespace kavel::gui {

namespace {

// Stands in wherever the log has no hash to give: before the database is read, and for a missing
// or blank meta value.
const QString kZeroHash = QString::fromLatin1(ActivityDbSchema::kZeroHash);
const QString kNotAWorkspace = QStringLiteral("This folder is not a Kavel workspace.");
const QString kEmptyWorkspace = QStringLiteral("Workspace path is empty.");
const QString kCouldNotParse = QStringLiteral("settings.json could not be parsed.");

// A plain file named .kavel does not count. A link to a folder does, although
// WriteWorkspaceFileAtomically later refuses to write through it.
bool HasKavelFolder(const QString& ws) { return QFileInfo(KavelGuiPathService::Join(ws, QStringLiteral(".kavel"))).isDir(); }

// Reads the whole file; an IoError for a file that cannot be read.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw IoError("Could not read '" + path.toStdString() + "': " + file.errorString().toStdString());
    }
    return file.readAll();
}

// Gives 0 for an empty path, a missing file and a folder alike, so 0 does not prove that the file
// exists.
std::int64_t FileLength(const QString& path) {
    if (path.isEmpty()) return 0;
    const QFileInfo info(path);
    return info.isFile() ? info.size() : 0;
}

// The tokens of a text JsonReader has accepted, each exactly as written (strings with their quotes
// and escapes, numbers and literals as they stand); white space and comments are passed over.
class JsonTokens {
public:
    // Only a view is kept: the text must outlive this object and the tokens it returns.
    explicit JsonTokens(std::string_view text) : m_text(text) {}

    // Running out of text raises InvalidDataError instead of returning an empty token, so the
    // loops that wait for a closing bracket cannot spin at the end of the text.
    std::string_view Next() {
        SkipSpaceAndComments();
        if (m_pos >= m_text.size()) throw InvalidDataError(kCouldNotParse.toStdString());
        const std::size_t start = m_pos;
        const char c = m_text[m_pos++];
        // A backslash takes the character after it along, so in "a\"b" the inner quote does not
        // end the token. That double step can pass the end of the text, hence the clamp, which
        // also covers the step over the closing quote.
        if (c == '"') {
            while (m_pos < m_text.size() && m_text[m_pos] != '"') m_pos += m_text[m_pos] == '\\' ? 2 : 1;
            // The quotes stay in the token, so a member named "}" can never be mistaken for a
            // closing brace.
            m_pos = std::min(m_pos + 1, m_text.size());
        } else if (!IsPunctuation(c)) {
            while (m_pos < m_text.size() && !IsPunctuation(m_text[m_pos]) && !IsSpace(m_text[m_pos]) && m_text[m_pos] != '/') ++m_pos;
        }
        return m_text.substr(start, m_pos - start);
    }

    // Reads a token and puts the position back, so the following Next returns the same one.
    std::string_view Peek() {
        const std::size_t pos = m_pos;
        const std::string_view token = Next();
        m_pos = pos;
        return token;
    }

private:
    static bool IsPunctuation(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; }
    static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    void SkipSpaceAndComments() {
        while (m_pos < m_text.size()) {
            const std::string_view rest = m_text.substr(m_pos);
            if (IsSpace(rest[0])) {
                ++m_pos;
            } else if (rest.starts_with("//")) {
                // Without a final line break the comment runs to the end of the text.
                const std::size_t end = rest.find('\n');
                m_pos = end == std::string_view::npos ? m_text.size() : m_pos + end + 1;
            } else if (rest.starts_with("/*")) {
                const std::size_t end = rest.find("*/", 2);
                m_pos = end == std::string_view::npos ? m_text.size() : m_pos + end + 2;
            } else {
                return;
            }
        }
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Copies the next value of tokens to writer with its tokens unchanged; trailing commas go.
void CopyValue(JsonTokens& tokens, JsonWriter& writer) {
    const std::string_view token = tokens.Next();
    if (token == "{") {
        writer.StartObject();
        // Next may consume the closing brace here, since nothing but a name, a comma or that brace
        // can stand at this point.
        for (std::string_view name = tokens.Next(); name != "}"; name = tokens.Next()) {
            if (name == ",") continue;
            writer.RawPropertyName(name);
            tokens.Next();  // the colon
            CopyValue(tokens, writer);
        }
        writer.EndObject();
    } else if (token == "[") {
        writer.StartArray();
        // An array has to peek: the token may be the start of an element, which CopyValue must
        // still find unread.
        for (std::string_view next = tokens.Peek(); next != "]"; next = tokens.Peek()) {
            if (next == ",") {
                tokens.Next();
            } else {
                CopyValue(tokens, writer);
            }
        }
        // Takes the closing bracket that the loop only peeked at.
        tokens.Next();
        writer.EndArray();
    } else {
        writer.RawValue(token);
    }
}

} // namespace

ParsedActivitySettings TryParseActivitySettings(const QByteArray& text) {
    const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
    // Settings that parse are also normalised, so callers need no range checks of their own.
    if (auto parsed = ActivitySettings::TryParse(view)) return {ActivitySettings::Normalize(*parsed), std::nullopt};
    // The second parse only serves to find a better message. Text that is malformed JSON gets the
    // parser's own words; text that JsonReader accepts but ActivitySettings does not gets the
    // general sentence.
    std::string_view body = view;
    // Drops the UTF-8 byte-order mark before the text goes to JsonReader.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    const auto json = JsonReader::Parse(body, JsonRootKind::ObjectOnly);
    if (json.Status == JsonParseStatus::Malformed && !json.ErrorMessage.empty()) {
        return {ActivitySettings{}, QString::fromStdString(json.ErrorMessage)};
    }
    return {ActivitySettings{}, kCouldNotParse};
}

// ------------------------------------------------------------------------------------------------
// Settings store

GuiActivitySettingsStore::GuiActivitySettingsStore(const KavelGuiPathService* paths) : m_paths(paths) {
    if (!m_paths) throw ArgumentNullError("paths");
}

// The checks run from the folder down to the file, and the first that fails decides the state. The
// settings are the defaults in every state but Ready; the path is empty only when no working
// folder is given.
GuiActivitySettingsLoadResult GuiActivitySettingsStore::Load(const QString& workspace) const {
    const QString ws = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
    if (ws.isEmpty()) return {ActivitySettings{}, QString(), GuiActivityReadState::NoWorkspace, kEmptyWorkspace};
    const QString path = m_paths->GetActivitySettingsPath(ws);
    if (!HasKavelFolder(ws)) return {ActivitySettings{}, path, GuiActivityReadState::NoWorkspace, kNotAWorkspace};
    // A missing file is an ordinary condition: defaults and no message.
    if (!QFileInfo::exists(path)) return {ActivitySettings{}, path, GuiActivityReadState::NoData, std::nullopt};
    try {
        const auto parsed = TryParseActivitySettings(ReadAll(path));
        if (parsed.Error) return {ActivitySettings{}, path, GuiActivityReadState::SettingsBroken, parsed.Error};
        return {parsed.Settings, path, GuiActivityReadState::Ready, std::nullopt};
    } catch (const std::exception& e) {
        return {ActivitySettings{}, path, GuiActivityReadState::ReadError, QString::fromUtf8(e.what())};
    }
}

// Failures come back as a result with Succeeded false and default settings. The existing text is
// converted completely before anything is written, so a file that cannot be parsed stays as it is.
GuiActivitySettingsUpdateResult GuiActivitySettingsStore::SetEnabled(const QString& workspace, bool enabled) const {
    const QString ws = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
    auto fail = [](const QString& path, const QString& message, GuiActivityReadState state) {
        return GuiActivitySettingsUpdateResult{path, message, state, false, ActivitySettings{}};
    };
    if (ws.isEmpty()) return fail(QString(), kEmptyWorkspace, GuiActivityReadState::NoWorkspace);
    const QString path = m_paths->GetActivitySettingsPath(ws);
    // Asked before the .kavel check, which would also fail for a vanished folder but with a less
    // fitting message.
    if (!QFileInfo(ws).isDir()) return fail(path, QStringLiteral("The working folder no longer exists."), GuiActivityReadState::NoWorkspace);
    if (!HasKavelFolder(ws)) return fail(path, kNotAWorkspace, GuiActivityReadState::NoWorkspace);
    try {
        const QByteArray text = QFileInfo::exists(path) ? UpdateEnabledInExistingJson(ReadAll(path), enabled)
                                                        : CreateTemplateJson(enabled);
        // The fresh UUID gives each write its own temporary name, settings.json followed by a dot,
        // 32 hex digits and .tmp, so two writes at once do not share a temporary file.
        WriteWorkspaceFileAtomically(ws, QStringLiteral(".kavel/activity/settings.json"), text,
                                     QStringLiteral(".") + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".tmp"));
        // Success is judged by reading the file back. Valid JSON whose other members
        // ActivitySettings rejects is therefore written, yet reported as SettingsBroken with
        // Succeeded false.
        const auto loaded = Load(ws);
        const bool ok = loaded.State == GuiActivityReadState::Ready || loaded.State == GuiActivityReadState::NoData;
        return {path, loaded.Message, loaded.State, ok, loaded.Settings};
    } catch (const InvalidDataError& e) {
        return fail(path, QString::fromUtf8(e.what()), GuiActivityReadState::SettingsBroken);
    } catch (const std::exception& e) {
        return fail(path, QString::fromUtf8(e.what()), GuiActivityReadState::ReadError);
    }
}

// Parses the whole text first, because JsonTokens does not check grammar, then rebuilds the root
// object member by member. With enabled true, {"enabled": false, "x": 1.50, "enabled": false}
// becomes an object with "enabled": true and "x": 1.50, the number keeping its final zero.
// Comments are not carried over.
QByteArray GuiActivitySettingsStore::UpdateEnabledInExistingJson(const QByteArray& text, bool enabled) {
    std::string_view body(text.constData(), static_cast<std::size_t>(text.size()));
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    // Blank text gets the general message here instead of whatever the parser would say about it.
    if (QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())).trimmed().isEmpty()) {
        throw InvalidDataError(kCouldNotParse.toStdString());
    }
    const auto parsed = JsonReader::Parse(body);
    if (parsed.Status == JsonParseStatus::Malformed) throw InvalidDataError(parsed.ErrorMessage);
    if (!parsed.Document.IsObject()) throw InvalidDataError("settings.json root must be an object.");
    // The members are copied token by token, so that every value keeps the text it was written with.
    JsonTokens tokens(body);
    tokens.Next();  // the root's opening brace
    JsonWriter writer(JsonFormatting::Indented, "\r\n");
    writer.StartObject();
    bool wroteEnabled = false;
    for (std::string_view name = tokens.Next(); name != "}"; name = tokens.Next()) {
        if (name == ",") continue;
        tokens.Next();  // the colon
        if (JsonReader::StringView(JsonReader::Parse(name).Document) == "enabled") {
            if (!wroteEnabled) {
                writer.RawPropertyName(name);
                writer.Bool(enabled);
            }
            wroteEnabled = true;
            // The old value, which may be a whole object or array, still has to be consumed.
            // Copying it into a throwaway writer moves tokens to the next member.
            JsonWriter skipped;
            CopyValue(tokens, skipped);
            continue;
        }
        writer.RawPropertyName(name);
        CopyValue(tokens, writer);
    }
    // Reached with nothing written for an empty root object as well, which then gets this one
    // member.
    if (!wroteEnabled) writer.Bool("enabled", enabled);
    writer.EndObject();
    return QByteArray::fromStdString(writer.TakeText() + "\r\n");
}

// Apart from "enabled" and the failure mode, the values come from a default ActivitySettings, so a
// change of those defaults reaches new files without an edit here.
QByteArray GuiActivitySettingsStore::CreateTemplateJson(bool enabled) {
    const ActivitySettings defaults;
    QByteArray text = "{\n";
    // The QByteArray wrapper is needed: without it two character pointers would be added, which
    // does not compile.
    text += QByteArray("  \"enabled\": ") + (enabled ? "true" : "false") + ",\n";
    text += "  \"maxCommandLineChars\": " + QByteArray::number(defaults.MaxCommandLineChars) + ",\n";
    text += "  \"maxErrorMessageChars\": " + QByteArray::number(defaults.MaxErrorMessageChars) + ",\n";
    text += "  \"retentionDays\": " + QByteArray::number(defaults.RetentionDays) + ",\n";
    text += "  \"maxEntries\": " + QByteArray::number(defaults.MaxEntries) + ",\n";
    text += "  \"maxDatabaseBytes\": " + QByteArray::number(static_cast<qlonglong>(defaults.MaxDatabaseBytes)) + ",\n";
    text += "  \"defaultListLimit\": " + QByteArray::number(defaults.DefaultListLimit) + ",\n";
    text += "  \"maxListLimit\": " + QByteArray::number(defaults.MaxListLimit) + ",\n";
    text += "  \"shortIdChars\": " + QByteArray::number(defaults.ShortIdChars) + ",\n";
    text += QByteArray("  \"pruneOnAppend\": ") + (defaults.PruneOnAppend ? "true" : "false") + ",\n";
    text += QByteArray("  \"failureMode\": \"") + ActivitySettings::kFailureModeBestEffort + "\"\n";
    text += "}\n";
    return text;
}

// ------------------------------------------------------------------------------------------------
// Log reader

SqliteGuiActivityStore::SqliteGuiActivityStore(const KavelGuiPathService* paths) : m_paths(paths) {
    if (!m_paths) throw ArgumentNullError("paths");
}

// Fills only the id of a temporary ActivityEntry, so the desktop shortens ids by the same rule as
// the entry type itself.
QString SqliteGuiActivityStore::ShortId(const QString& id, int n) {
    ActivityEntry entry;
    entry.Id = id.toStdString();
    return QString::fromStdString(entry.ShortId(n));
}

// Collects paths, settings and file size first, then runs the checks and finally the queries. Each
// exit goes through basic, so the result holds whatever was gathered up to that point; a failure
// after the count, for instance, still carries Entries.
GuiActivityStatus SqliteGuiActivityStore::LoadStatus(const QString& workspace) const {
    GuiActivityStatus status;
    status.WorkspaceRoot = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
    const QString& ws = status.WorkspaceRoot;
    if (!ws.isEmpty()) {
        status.ActivityRoot = KavelGuiPathService::Join(ws, QStringLiteral(".kavel/activity"));
        status.DatabasePath = m_paths->GetActivityDbPath(ws);
        status.SettingsPath = m_paths->GetActivitySettingsPath(ws);
    }
    // Held back instead of returned at once: a missing workspace or an unreadable database is
    // reported ahead of broken settings, and the log's figures are still filled in.
    std::optional<QString> settingsError;
    if (!status.SettingsPath.isEmpty() && QFileInfo::exists(status.SettingsPath)) {
        try {
            const auto parsed = TryParseActivitySettings(ReadAll(status.SettingsPath));
            status.Settings = parsed.Settings;
            settingsError = parsed.Error;
        } catch (const std::exception& e) {
            settingsError = QString::fromUtf8(e.what());
        }
    }
    status.Enabled = status.Settings.Enabled;
    status.HeadHash = kZeroHash;
    status.RetainedFromPrevHash = kZeroHash;
    status.DatabaseBytes = FileLength(status.DatabasePath);
    // Captures status by reference and copies it when called, not when defined, so fields set
    // later are included.
    auto basic = [&](GuiActivityReadState state, std::optional<QString> message) {
        GuiActivityStatus result = status;
        result.State = state;
        result.Message = std::move(message);
        return result;
    };
    if (ws.isEmpty()) return basic(GuiActivityReadState::NoWorkspace, kEmptyWorkspace);
    if (!HasKavelFolder(ws)) return basic(GuiActivityReadState::NoWorkspace, kNotAWorkspace);
    if (!QFileInfo::exists(status.ActivityRoot) && !QFileInfo::exists(status.SettingsPath)) {
        return basic(GuiActivityReadState::NoData, QStringLiteral("No activity data yet."));
    }
    if (!QFileInfo::exists(status.DatabasePath)) {
        // Without a database the settings error is the more useful answer, so it goes before
        // NoDatabase.
        if (settingsError) return basic(GuiActivityReadState::SettingsBroken, settingsError);
        return basic(GuiActivityReadState::NoDatabase, QStringLiteral("Activity DB not found."));
    }
    try {
        // QDir only makes the file's path absolute here.
        auto connection = OpenReadOnly(QDir(status.DatabasePath).absolutePath());
        // Set before the first query, so that a lock held by a writer is waited out briefly before
        // SQLite reports it as busy.
        connection.SetBusyTimeout(250);
        // SQLite keeps 0 here until a program sets a version, and a missing row is treated the
        // same way.
        const auto version = connection.QueryInt64("PRAGMA user_version").value_or(0);
        if (version != ActivityDbSchema::kSchemaVersion) {
            return basic(GuiActivityReadState::Unsupported,
                         QStringLiteral("Unsupported activity DB schema version: %1.").arg(version));
        }
        // The version number alone does not prove the layout, and the queries below need both
        // tables.
        if (!connection.TableExists(ActivityDbSchema::kEntriesTable) ||
            !connection.TableExists(ActivityDbSchema::kMetaTable)) {
            return basic(GuiActivityReadState::Unsupported,
                         QStringLiteral("Unsupported activity DB schema. Required activity tables are missing."));
        }
        status.Entries = ActivityDb::CountEntries(connection);
        auto meta = [&](const char* key) -> std::optional<QString> {
            const auto value = ActivityDb::ReadMeta(connection, key);
            if (!value) return std::nullopt;
            return QString::fromStdString(*value);
        };
        auto hashOrZero = [](const std::optional<QString>& value) {
            return value && !value->trimmed().isEmpty() ? *value : kZeroHash;
        };
        status.HeadId = meta(ActivityDb::kMetaHeadId).value_or(QString());
        status.HeadHash = hashOrZero(meta(ActivityDb::kMetaHeadHash));
        status.RetainedFromId = meta(ActivityDb::kMetaRetainedFromId).value_or(QString());
        status.RetainedFromPrevHash = hashOrZero(meta(ActivityDb::kMetaRetainedFromPrevHash));
        bool ok = false;
        // Text that is not a whole number counts as nothing pruned: "12x" clears ok and gives 0,
        // as does a missing value.
        const qlonglong pruned =
            meta(ActivityDb::kMetaPrunedUntil).value_or(QStringLiteral("0")).trimmed().toLongLong(&ok);
        status.PrunedUntilUtcTicks = ok ? pruned : 0;
        // Measured again, since a writer may have changed the size after the first look.
        status.DatabaseBytes = FileLength(status.DatabasePath);
        if (settingsError) return basic(GuiActivityReadState::SettingsBroken, settingsError);
        return basic(GuiActivityReadState::Ready, std::nullopt);
    } catch (const SqliteError& e) {
        // Extended SQLite codes hold the primary code in the low byte: 261 & 0xFF is 5. Codes 5
        // (SQLITE_BUSY) and 6 (SQLITE_LOCKED) both mean that someone else holds a lock.
        const int primary = e.Code() & 0xFF;
        if (primary == 5 || primary == 6) return basic(GuiActivityReadState::Busy, QStringLiteral("Activity DB is currently busy."));
        return basic(GuiActivityReadState::ReadError, QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        return basic(GuiActivityReadState::ReadError, QString::fromUtf8(e.what()));
    }
}

QList<GuiActivityEntry> SqliteGuiActivityStore::ListEntries(const QString& workspace, int skip, int limit) const {
    // Checked before limit, so a negative skip raises even when limit is 0.
    if (skip < 0) throw ArgumentOutOfRangeError("skip", "skip must be >= 0.");
    if (limit <= 0) return {};
    const QString ws = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
    if (ws.isEmpty()) return {};
    const QString db = m_paths->GetActivityDbPath(ws);
    if (!QFileInfo::exists(db)) return {};
    // Settings that cannot be read or parsed only affect the length of the short ids and must not
    // keep the entries from being listed.
    int shortIdChars = ActivitySettings::kDefaultShortIdChars;
    try {
        const QString settingsPath = m_paths->GetActivitySettingsPath(ws);
        if (QFileInfo::exists(settingsPath)) shortIdChars = TryParseActivitySettings(ReadAll(settingsPath)).Settings.ShortIdChars;
    } catch (...) {
    }
    try {
        auto connection = OpenReadOnly(QDir(db).absolutePath());
        connection.SetBusyTimeout(250);
        if (connection.QueryInt64("PRAGMA user_version").value_or(0) != ActivityDbSchema::kSchemaVersion) return {};
        auto statement = ActivityDb::PrepareEntriesNewestFirst(connection, skip, limit);
        QList<GuiActivityEntry> entries;
        // Indexes count on from skip, so a page read with skip 20 starts at 20. The 64-bit counter
        // cannot overflow when skip is close to the largest int.
        for (std::int64_t index = skip; statement.Step(); ++index) {
            ActivityDb::RequireValues(statement);
            const ActivityEntry entry = ActivityDb::ReadEntry(statement);
            const QString id = QString::fromStdString(entry.Id);
            std::optional<QString> error;
            if (entry.ErrorMessage) error = QString::fromStdString(*entry.ErrorMessage);
            // The values are matched to GuiActivityEntry's fields by position. Several neighbours
            // share a type, so a swapped pair would still compile.
            entries.append({id, ShortId(id, shortIdChars), index, entry.StartedUtcTicks, entry.EndedUtcTicks,
                            entry.DurationMs, QString::fromStdString(entry.CommandLine),
                            QString::fromStdString(entry.Result), entry.ExitCode, error,
                            QString::fromStdString(entry.PrevHash), QString::fromStdString(entry.EntryHash)});
        }
        return entries;
    } catch (...) {
        return {};
    }
}

} // namespace kavel::gui
