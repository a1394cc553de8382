// Finding the coding-agent tool, probing it (version, sign-in) and the
// status record the interface shows.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace korvane {

struct KillSwitchState;

struct CliLocation {
  std::filesystem::path path;  // links resolved
  bool runnable = false;       // an executable regular file, started directly
};

// `claude` in ~/.local/bin, then in each absolute PATH folder in order. An
// executable anywhere wins; otherwise the first non-executable file found is
// reported as not runnable.
std::optional<CliLocation> provider_locate_cli(const char* home, const char* path_var);
std::optional<CliLocation> provider_locate_cli();

struct ProbeOutput {
  std::optional<int> code;  // absent when the child ended by a signal
  std::string out;
  std::string err;
};
inline constexpr std::chrono::milliseconds kProviderProbeLimit{8000};
// Runs the tool with args and the task environment; nothing (and one
// "[providers] " line) when it cannot start, cannot be waited for, or runs
// past the limit (it is then killed).
std::optional<ProbeOutput> provider_probe_cli(const std::filesystem::path& tool, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit = kProviderProbeLimit);

std::optional<std::string> provider_extract_version(std::string_view output);
// The version `--version` reports; nothing when that probe fails or names none.
std::optional<std::string> provider_probe_version(const std::filesystem::path& tool,
                                                  std::chrono::milliseconds limit = kProviderProbeLimit);
bool provider_version_supported(const std::optional<std::string>& version);

struct ProviderAuthStatus {
  std::optional<bool> logged_in;
  std::optional<std::string> email;
  std::optional<std::string> plan;
};
ProviderAuthStatus provider_parse_auth_status(std::string_view text);

struct ProviderStatus {
  bool installed = false;
  bool runnable = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<bool> signed_in;
  std::optional<std::string> email;
  std::optional<std::string> plan;
};
Json provider_status_json(const ProviderStatus& s);

ProviderStatus provider_claude_status(const KillSwitchState& ks,
                                      std::chrono::milliseconds probe_limit = kProviderProbeLimit);

}  // namespace korvane
