/*
 * Prints the version as plain text or as JSON, both from Program::GetCliVersion, and answers any
 * other arguments with an error and the usage text.
 */
#include "cli/Commands/VersionCommand.h"

#include <ostream>

#include "cli/ExitCodes.h"
#include "cli/Program.h"
#include "core/Common/Json/JsonWriter.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel::cli {

std::string VersionCommand::Name() const { return "version"; }

std::string VersionCommand::Summary() const { return "Show CLI version."; }

std::string VersionCommand::Usage() const {
    return "Usage:\n"
           "    kavel version\n"
           "    kavel version --json\n"
           "\n"
           "Description:\n"
           "    Show the current Kavel CLI version.\n"
           "\n"
           "Options:\n"
           "    --json\n"
           "        Output machine-readable JSON.";
}

bool VersionCommand::NeedsCurrentFolder(const std::vector<std::string>&) const { return false; }

int VersionCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken&) {
    if (args.empty()) {
        WritePlainText(io.out);
        return ExitCodes::kSuccess;
    }
    // The option must be the only argument, but letter case does not matter: "--JSON" works, while
    // "--json --json" is refused.
    if (args.size() == 1 && TextUtil::ToLowerAscii(args[0]) == "--json") {
        WriteJson(io.out);
        return ExitCodes::kSuccess;
    }
    // The arguments are reported together, so "--json" and "x" appear as one quoted text, "--json
    // x".
    std::string joined;
    for (const auto& arg : args) {
        if (!joined.empty()) joined += ' ';
        joined += arg;
    }
    io.err << "unknown option: " << TerminalText::Quote(joined) << '\n';
    // Flushed before the usage text goes to standard output, so the error does not wait in a
    // buffer while the other stream is written.
    io.err.flush();
    io.out << "Use:\n" << Usage() << '\n';
    return ExitCodes::kUsage;
}

void VersionCommand::WritePlainText(std::ostream& out) { out << "Kavel CLI " << Program::GetCliVersion() << '\n'; }

void VersionCommand::WriteJson(std::ostream& out) {
    JsonWriter writer(JsonFormatting::Indented, "\n");
    writer.StartObject();
    writer.String("version", Program::GetCliVersion());
    writer.EndObject();
    out << writer.Text() << '\n';
}

} // namespace kavel::cli
