/*
 * Runs the config subcommands on the workspace in the current folder. Run answers the bare command
 * itself and turns exceptions into exit codes; RunSubcommand checks the workspace and the
 * subcommand word, then handles everything but set, which RunSet parses. Reading and writing the
 * file is left to ConfigService, and show and validate both render the result of one Diagnose
 * call. Errors go to standard error and usage help to standard output, with a flush between them
 * where both are written.
 */
#include "cli/Commands/ConfigCommand.h"

#include <ostream>

#include "cli/CommandConventions.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/ConfigService.h"
#include "core/Common/Workspace/KavelConfig.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel::cli {

namespace {

// Used for the option names of set only. Subcommand words are compared exactly, so "--ZSTD" is
// accepted but "SHOW" is an unknown subcommand.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    return TextUtil::ToLowerAscii(a) == TextUtil::ToLowerAscii(b);
}

std::string OptionalText(const std::optional<std::int32_t>& value) {
    return value ? std::to_string(*value) : std::string("(unset)");
}

} // namespace

std::string ConfigCommand::Name() const { return "config"; }

std::string ConfigCommand::Summary() const { return "Show/Init/Set/Validate .kavel/config.json."; }

// The usage text, show, validate and path only read.
bool ConfigCommand::OnlyReads(const std::vector<std::string>& args) const {
    // Only the first word counts, so "show extra" is still a read although it ends in a usage
    // error. An unknown word is treated like init and set, as a possible write.
    return args.empty() || args[0] == "show" || args[0] == "validate" || args[0] == "path";
}

// The command word alone prints the usage, in any folder.
bool ConfigCommand::NeedsCurrentFolder(const std::vector<std::string>& args) const { return !args.empty(); }

std::string ConfigCommand::Usage() const {
    return "Usage:\n"
           "    kavel config show\n"
           "    kavel config init\n"
           "    kavel config set [--parallel <N>] [--zstd <1-22>]\n"
           "    kavel config validate\n"
           "    kavel config path\n"
           "\n"
           "Description:\n"
           "    Manage .kavel/config.json in the current Kavel workspace.\n"
           "\n"
           "Commands:\n"
           "    show\n"
           "        Show current config, diagnostics, and effective defaults.\n"
           "\n"
           "    init\n"
           "        Overwrite .kavel/config.json with template.\n"
           "\n"
           "    set [--parallel <N>] [--zstd <1-22>]\n"
           "        Update one or both values (preserving other values).\n"
           "\n"
           "    validate\n"
           "        Validate .kavel/config.json and report parse errors.\n"
           "\n"
           "    path\n"
           "        Show the config file path.\n"
           "Note on zstdLevel:\n"
           "    zstdLevel affects only newly created CAS chunks.\n"
           "    Existing CAS chunks are NOT recompressed when you change zstdLevel.\n"
           "    Old chunks may continue to be used as long as they are referenced by snapshots, \n"
           "    and are removed only when unreferenced and cleaned by `kavel gc`.\n"
           "\n"
           "Recommendation:\n"
           "    Choose a zstdLevel early and avoid changing it frequently. \n"
           "    Changing it later is safe, but the repository may contain mixed compression levels.\n"
           "    ";
}

std::string ConfigCommand::FormatStatus(ConfigDiagnosticStatus status) {
    switch (status) {
    case ConfigDiagnosticStatus::Missing: return "missing";
    case ConfigDiagnosticStatus::Valid: return "valid";
    case ConfigDiagnosticStatus::Invalid: return "invalid";
    }
    // Reached only by a value outside the enum, which is shown as invalid.
    return "invalid";
}

int ConfigCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    // Answered before the workspace check, so the help also works outside a workspace. It is a
    // success and goes to standard output.
    if (args.empty()) {
        io.out << Summary() << '\n' << "Use:\n" << Usage() << '\n';
        return ExitCodes::kSuccess;
    }
    try {
        return RunSubcommand(args, io, token);
    } catch (const OperationCanceledError&) {
        // Flushed first so that text already printed comes before the error line when both streams
        // share a terminal.
        io.out.flush();
        io.err << "Canceled.\n";
        return ExitCodes::kCanceled;
    } catch (const std::exception& error) {
        io.out.flush();
        CommandConventions::WriteMessageLine(io.err, ResourceFailure::Describe(error, "running the config command"));
        return ExitCodes::kFailure;
    }
}

int ConfigCommand::RunSubcommand(const std::vector<std::string>& args, CliStreams& io,
                                 const CancellationToken& token) {
    const std::string root = posix::CurrentDirectory();
    // Checked before the subcommand word, so a misspelled subcommand outside a workspace is
    // reported as a missing workspace.
    if (!CommandConventions::IsWorkspace(root)) {
        CommandConventions::WriteNotAWorkspace(io.err);
        return ExitCodes::kNotFound;
    }
    const std::string& subcommand = args[0];
    // The code below relies on this list: whatever is not set, path, init or show is handled as
    // validate. A new subcommand has to be added here, in OnlyReads if it only reads, and as a
    // branch of its own.
    if (subcommand != "show" && subcommand != "init" && subcommand != "set" && subcommand != "validate" &&
        subcommand != "path") {
        io.err << "unknown subcommand: " << TerminalText::Quote(subcommand) << '\n';
        io.err.flush();
        io.out << "Use:\n" << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    // Has to come before the argument count check, because set is the one subcommand that takes
    // further words.
    if (subcommand == "set") return RunSet(args, io, token);
    if (args.size() > 1) {
        io.err << "too many arguments.\n";
        io.err.flush();
        io.out << "Use:\n" << "kavel config " << subcommand << '\n';
        return ExitCodes::kUsage;
    }

    const std::string configPath = KavelPaths::GetConfigFilePath(root);
    // Prints where the file belongs without looking whether it exists.
    if (subcommand == "path") {
        io.out << TerminalText::Quote(configPath) << '\n';
        return ExitCodes::kSuccess;
    }
    if (subcommand == "init") {
        ConfigService::WriteTemplate(root, token);
        // Set only after the write has returned, so an exception from WriteTemplate leaves no
        // claim of a change.
        io.completedChange = "The configuration was written.";
        io.out << "wrote config.json from template.\n" << "Path: " << TerminalText::Quote(configPath) << '\n';
        return ExitCodes::kSuccess;
    }

    const ConfigDiagnosticResult diagnosis = ConfigService::Diagnose(root);
    const std::string errorMessage = diagnosis.ErrorMessage.value_or(std::string());
    // A blank message counts as no error, so no empty error line is printed.
    const bool hasError = !TextUtil::IsBlank(errorMessage);
    if (subcommand == "show") {
        const auto status = posix::Stat(diagnosis.Path);
        // A directory at the config path is shown as not existing; an entry of another kind counts
        // as existing.
        const bool exists = status && status->kind != posix::FileKind::Directory;
        std::string text;
        text += "Path                : " + TerminalText::Quote(diagnosis.Path) + "\n";
        text += std::string("Exists              : ") + (exists ? "True" : "False") + "\n";
        text += "Status              : " + FormatStatus(diagnosis.Status) + "\n";
        if (hasError) text += "Error               : " + TerminalText::QuoteMessage(errorMessage) + "\n";
        const std::optional<KavelConfig>& config = diagnosis.Config;
        // Without a config both values read "(unset)", the same as a config that leaves them out.
        text += "defaultParallelism  : " + OptionalText(config ? config->DefaultParallelism : std::nullopt) + "\n";
        text += "zstdLevel           : " + OptionalText(config ? config->ZstdLevel : std::nullopt) + "\n";
        // Asked of KavelConfig for this root, so these two lines show a number even where the
        // lines above say "(unset)".
        text += "EffectiveParallel   : " + std::to_string(KavelConfig::BuiltInDefaultParallelism(root)) + "\n";
        text += "EffectiveZstdLevel  : " + std::to_string(KavelConfig::BuiltInDefaultZstdLevel(root)) + "\n";
        io.out << text;
        // An invalid file is still a successful show; validate is the subcommand whose exit code
        // reports it.
        return ExitCodes::kSuccess;
    }

    // validate
    std::string text;
    text += "Path   : " + TerminalText::Quote(diagnosis.Path) + "\n";
    text += "Status : " + FormatStatus(diagnosis.Status) + "\n";
    if (!hasError) {
        // An invalid status without a message gets no result line; the status line and the exit
        // code still tell it.
        if (diagnosis.Status == ConfigDiagnosticStatus::Valid) text += "Result : OK\n";
        if (diagnosis.Status == ConfigDiagnosticStatus::Missing) text += "Result : OK. Built-in defaults will be used.\n";
    } else {
        text += "Error  : " + TerminalText::QuoteMessage(errorMessage) + "\n";
    }
    io.out << text;
    // A missing file passes, since the built-in defaults stand in for it.
    return diagnosis.Status == ConfigDiagnosticStatus::Invalid ? ExitCodes::kCheckFailed : ExitCodes::kSuccess;
}

int ConfigCommand::RunSet(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    // args[0] is the word set itself, so a size of 1 means that no option was given.
    if (args.size() == 1) {
        io.err << "at least one option is required.\n";
        io.err.flush();
        io.out << "Use:\n" << "kavel config set [--parallel <N>] [--zstd <1-22>]\n";
        return ExitCodes::kUsage;
    }
    std::optional<std::int32_t> parallel;
    std::optional<std::int32_t> zstd;
    // Walks in pairs from index 1. For "set --parallel 4 --zstd 19", i is 1 and then 3, with the
    // values at 2 and 4. A repeated option overwrites the earlier value.
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const std::string& word = args[i];
        // False only for a last word without a partner. Each branch tests it before reading args[i
        // + 1], which would otherwise be out of range.
        const bool hasValue = i + 1 < args.size();
        if (EqualsIgnoreAsciiCase(word, "--parallel")) {
            if (!hasValue) {
                io.err << "Error: --parallel requires a value.\n";
                return ExitCodes::kUsage;
            }
            // The next word is taken as the value whatever it looks like: "--parallel --zstd 5"
            // fails here, because "--zstd" is not a number.
            const auto value = TextUtil::TryParseInt32(args[i + 1]);
            if (!value || *value <= 0) {
                io.err << "Error: --parallel must be a positive integer.\n";
                return ExitCodes::kUsage;
            }
            parallel = *value;
        } else if (EqualsIgnoreAsciiCase(word, "--zstd")) {
            if (!hasValue) {
                io.err << "Error: --zstd requires a value.\n";
                return ExitCodes::kUsage;
            }
            const auto value = TextUtil::TryParseInt32(args[i + 1]);
            // The limits come from KavelConfig, but the message and the usage texts spell out 1
            // and 22, so they have to change together.
            if (!value || *value < KavelConfig::kMinZstdLevel || *value > KavelConfig::kMaxZstdLevel) {
                io.err << "Error: --zstd must be in [1, 22].\n";
                return ExitCodes::kUsage;
            }
            zstd = *value;
        } else {
            io.err << "unknown option: " << TerminalText::Quote(word) << '\n';
            io.err.flush();
            io.out << "Use:\n" << Usage() << '\n';
            return ExitCodes::kUsage;
        }
    }
    const std::string root = posix::CurrentDirectory();
    // Reached only when every pair was accepted, so a bad later option leaves the file as it was.
    // An option that was not given is passed as an empty optional, distinct from any number.
    ConfigService::Update(root, parallel, zstd, token);
    io.completedChange = "The configuration was updated.";
    io.out << "updated config.\n" << "Path: " << TerminalText::Quote(KavelPaths::GetConfigFilePath(root)) << '\n';
    return ExitCodes::kSuccess;
}

} // namespace kavel::cli
