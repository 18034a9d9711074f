#include "cli/Program.h"

#include <iostream>
#include <ostream>

#include "cli/Commands/InitCommand.h"
#include "cli/Commands/VersionCommand.h"
#include "cli/Commands/SaveCommand.h"
#include "cli/Commands/ExtractCommand.h"
#include "cli/Commands/ValidateCommand.h"
#include "cli/Commands/VerifyCommand.h"
#include "cli/Commands/DeleteCommand.h"
#include "cli/Commands/SpaceCommand.h"
#include "cli/Commands/GcCommand.h"
#include "cli/Commands/HistoryCommand.h"
#include "cli/Commands/ConfigCommand.h"
#include "cli/Commands/NoteCommand.h"
#include "cli/Commands/DiffCommand.h"
#include "cli/Commands/DiffFileCommand.h"
#include "cli/Commands/DiffTextCommand.h"
#include "cli/Commands/FuseCommand.h"
#include "cli/Commands/RepairCommand.h"
#include "cli/Commands/RestoreCommand.h"
#include "cli/Commands/ActivityCommand.h"
#include "cli/CommandConventions.h"
#include "cli/ExitCodes.h"
#include "core/Common/Errors.h"

#include <algorithm>

namespace kavel::cli {

namespace {

std::string UpperAscii(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return result;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && UpperAscii(a) == UpperAscii(b);
}

} // namespace

int RunProgram(const std::vector<std::string>& args) { return Program::Main(args); }

CommandList Program::CreateCommands() {
    CommandList commands;
    commands.reserve(19);
    commands.push_back(std::make_unique<InitCommand>());
    commands.push_back(std::make_unique<VersionCommand>());
    commands.push_back(std::make_unique<SaveCommand>());
    commands.push_back(std::make_unique<ExtractCommand>());
    commands.push_back(std::make_unique<ValidateCommand>());
    commands.push_back(std::make_unique<VerifyCommand>());
    commands.push_back(std::make_unique<DeleteCommand>());
    commands.push_back(std::make_unique<SpaceCommand>());
    commands.push_back(std::make_unique<GcCommand>());
    commands.push_back(std::make_unique<HistoryCommand>());
    commands.push_back(std::make_unique<ConfigCommand>());
    commands.push_back(std::make_unique<NoteCommand>());
    commands.push_back(std::make_unique<DiffCommand>());
    commands.push_back(std::make_unique<DiffFileCommand>());
    commands.push_back(std::make_unique<DiffTextCommand>());
    commands.push_back(std::make_unique<FuseCommand>());
    commands.push_back(std::make_unique<RepairCommand>());
    commands.push_back(std::make_unique<RestoreCommand>());
    commands.push_back(std::make_unique<ActivityCommand>());
    return commands;
}

ICliCommand* Program::ResolveCommand(const CommandList& commands, std::string_view word) {
    for (const auto& command : commands) {
        if (EqualsIgnoreCase(command->Name(), word)) return command.get();
        for (const auto& alias : command->Aliases()) {
            if (EqualsIgnoreCase(alias, word)) return command.get();
        }
    }
    return nullptr;
}

bool Program::IsHelp(std::string_view word) { return word == "-h" || word == "--help" || word == "help"; }

void Program::PrintGlobalUsage(const CommandList& commands, std::ostream& out) {
    std::vector<const ICliCommand*> sorted;
    sorted.reserve(commands.size());
    for (const auto& command : commands) sorted.push_back(command.get());
    std::stable_sort(sorted.begin(), sorted.end(), [](const ICliCommand* a, const ICliCommand* b) {
        return UpperAscii(a->Name()) < UpperAscii(b->Name());
    });

    std::string text;
    text += "Kavel CLI(" + GetCliVersion() + ")\n";
    text += "\n";
    text += "Usage:\n";
    text += "  kavel <command> [options]\n";
    text += "  kavel help <command>\n";
    text += "\n";
    text += "Commands:\n";
    for (const ICliCommand* command : sorted) {
        std::string name = command->Name();
        if (name.size() < 10) name.append(10 - name.size(), ' ');
        text += "  " + name + " " + command->Summary();
        std::string aliases;
        for (const auto& alias : command->Aliases()) {
            if (!aliases.empty()) aliases += ", ";
            aliases += alias;
        }
        if (aliases.find_first_not_of(" \t\r\n") != std::string::npos) text += "  (aliases: " + aliases + ")";
        text += "\n";
    }
    text += "\n";
    text += "Run 'kavel <command> --help' for command-specific usage.\n";
    out << text;
}

void Program::PrintCommandHelp(const ICliCommand& command, std::ostream& out) {
    out << command.Summary() << "\n\n" << command.Usage() << "\n";
}

std::string Program::GetCliVersion() {
    std::string_view version = KAVEL_VERSION;
    const auto first = version.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return "unknown";
    const auto last = version.find_last_not_of(" \t\r\n");
    return std::string(version.substr(first, last - first + 1));
}

bool Program::CommandNeedsLock(std::string_view commandName) {
    return !(commandName == "init" || commandName == "version" || commandName == "activity");
}

int Program::MainCore(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    const CommandList commands = CreateCommands();
    if (args.empty()) {
        PrintGlobalUsage(commands, io.out);
        return ExitCodes::kSuccess;
    }
    if (EqualsIgnoreCase(args[0], "help")) {
        if (args.size() == 1) {
            PrintGlobalUsage(commands, io.out);
            return ExitCodes::kSuccess;
        }
        const ICliCommand* command = ResolveCommand(commands, args[1]);
        if (command == nullptr) {
            io.err << "Unknown command: " << args[1] << "\n";
            io.err.flush();
            PrintGlobalUsage(commands, io.out);
            return ExitCodes::kUsage;
        }
        PrintCommandHelp(*command, io.out);
        return ExitCodes::kSuccess;
    }
    if (IsHelp(args[0])) {
        PrintGlobalUsage(commands, io.out);
        return ExitCodes::kSuccess;
    }
    ICliCommand* command = ResolveCommand(commands, args[0]);
    if (command == nullptr) {
        io.err << "Unknown command: " << args[0] << "\n";
        io.err.flush();
        PrintGlobalUsage(commands, io.out);
        return ExitCodes::kUsage;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (!rest.empty() && IsHelp(rest[0])) {
        PrintCommandHelp(*command, io.out);
        return ExitCodes::kSuccess;
    }
    return command->Run(rest, io, token);
}

int Program::Main(const std::vector<std::string>& args) {
    CancellationSource source;
    CliStreams io{std::cout, std::cerr, false, std::nullopt};
    int exitCode = ExitCodes::kFatal;
    try {
        exitCode = MainCore(args, io, source.Token());
    } catch (const OperationCanceledError&) {
        io.err << "Canceled.\n";
        exitCode = ExitCodes::kCanceled;
    } catch (const std::exception& error) {
        io.err << "Fatal error:\n" << error.what() << "\n";
        exitCode = ExitCodes::kFatal;
    }
    io.out.flush();
    io.err.flush();
    source.Cancel();
    return exitCode;
}

} // namespace kavel::cli
