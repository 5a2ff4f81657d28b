#pragma once
#include <span>
#include <string_view>

namespace corvane {

// Every operation the main window's pages are granted, named "module|operation" as the
// bridge addresses them. Fixed at build time; everything not listed is refused.
std::span<const std::string_view> granted_commands();

// The granted operations that carry an HTTP scope (the allow-list of the native fetch).
std::span<const std::string_view> http_scoped_commands();

// The bridge's own transport call for data queued for the page: any local page may
// make it, in any window, and it passes no grant.
inline constexpr std::string_view kInternalTransportCommand = "__internal|fetch_queued";

// The window label the one grant names.
inline constexpr std::string_view kMainWindowLabelPattern = "main";

}  // namespace corvane
