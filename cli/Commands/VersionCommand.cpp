#include "cli/Commands/VersionCommand.h"

#include <ostream>

#include "cli/ExitCodes.h"
#include "cli/Program.h"
#include "core/Common/Json/JsonWriter.h"

namespace kavel::cli {

namespace {

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

} // namespace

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

int VersionCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken&) {
    if (args.empty()) {
        WritePlainText(io.out);
        return ExitCodes::kSuccess;
    }
    if (args.size() == 1 && EqualsIgnoreAsciiCase(args[0], "--json")) {
        WriteJson(io.out);
        return ExitCodes::kSuccess;
    }
    std::string joined;
    for (const auto& arg : args) {
        if (!joined.empty()) joined += ' ';
        joined += arg;
    }
    io.err << "unknown option: " << joined << '\n';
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
