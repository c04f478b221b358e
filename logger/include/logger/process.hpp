#pragma once
// Instance name, installation folder and host name: the rules, testable without the process.
#include <optional>
#include <string>
#include <string_view>

#include "logger/logger.hpp"

namespace morvane::log {

// QX_MODULE_NAME value (null: unset) or else argv[1]; checks that the name is safe in paths.
Result<std::string, LoggerInitError> resolve_instance_name(const char* env_value, int argc,
                                                           const char* const* argv);
// Empty optional: the name is fine; else why it is refused.
std::optional<std::string> instance_name_problem(std::string_view name);

// Walks up from the folder holding `executable` to a folder whose "bin" holds tarvik or drune.
Result<std::string, LoggerInitError> find_installation_path_from(const std::string& executable);
Result<std::string, LoggerInitError> find_installation_path();

Result<std::string, LoggerInitError> read_host_name();

// Joins with "/" unless the left side already ends with a separator.
std::string join_path(std::string_view left, std::string_view right);
std::string config_file_path(std::string_view installation, std::string_view instance);
std::string log_folder_path(std::string_view installation, std::string_view instance);

}  // namespace morvane::log
