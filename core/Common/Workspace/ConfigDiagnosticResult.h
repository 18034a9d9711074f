#pragma once
// The diagnosis of a workspace's config.json (ConfigService::Diagnose).

#include <optional>
#include <string>

#include "core/Common/Workspace/KavelConfig.h"

namespace kavel {

enum class ConfigDiagnosticStatus { Missing = 0, Valid = 1, Invalid = 2 };

inline const char* ToString(ConfigDiagnosticStatus status) {
    switch (status) {
    case ConfigDiagnosticStatus::Missing: return "Missing";
    case ConfigDiagnosticStatus::Valid: return "Valid";
    case ConfigDiagnosticStatus::Invalid: return "Invalid";
    }
    return "Unknown";
}

struct ConfigDiagnosticResult {
    std::string Path;                         // the config file path
    ConfigDiagnosticStatus Status = ConfigDiagnosticStatus::Missing;
    std::optional<KavelConfig> Config;        // only when Valid
    std::optional<std::string> ErrorMessage;  // only when Invalid

    bool operator==(const ConfigDiagnosticResult&) const = default;
    // "ConfigDiagnosticResult { Path = <p>, Status = Valid, Config = KavelConfig { ... }, ErrorMessage =  }"
    std::string ToString() const {
        return "ConfigDiagnosticResult { Path = " + Path + ", Status = " + kavel::ToString(Status) +
               ", Config = " + (Config ? Config->ToString() : std::string()) +
               ", ErrorMessage = " + ErrorMessage.value_or(std::string()) + " }";
    }
};

} // namespace kavel
