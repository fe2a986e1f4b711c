// The program's fixed identity and the few settings read from the environment.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace drawlark {

inline constexpr std::string_view kProductName = "Drawlark";
inline constexpr std::string_view kVersion = "2.1.1";
inline constexpr std::string_view kIdentifier = "com.vexa.creator";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "VEXA 创作工坊";
inline constexpr double kMainWindowWidth = 800;
inline constexpr double kMainWindowHeight = 600;
inline constexpr std::string_view kMediaScheme = "vexa-asset";

// The cloud service's built-in address (a build setting).
std::string_view default_cloud_api_base();

// The cloud base address, fixed on first use: NEXT_PUBLIC_CLOUD_API_BASE without surrounding
// white space and trailing "/", else the built-in address. A plain-http address is accepted only
// for a loopback host; any other is refused (logged) and the result is empty, so that every cloud
// call fails as unreachable and no token travels in clear text.
const std::string& cloud_api_base();
// Same rule, for tests: the value the variable would give.
std::string resolve_cloud_api_base(const char* env_value);

// $XDG_DATA_HOME (or ~/.local/share) joined with the identifier. Empty when neither is known.
std::filesystem::path default_data_dir();

}  // namespace drawlark
