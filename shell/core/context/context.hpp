#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/assets.hpp"
#include "core/policy/policy.hpp"
#include "core/settings/identity.hpp"
#include "core/settings/settings.hpp"

namespace corvane {

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

// Certificates that the shell trusts besides its built-in root list.
struct TrustMaterial {
  std::string_view root_certificates_pem;  // the built-in root list
  std::string_view extra_ca_pem;           // native fetch: an extra authority
  std::string_view node_certificate_pem;   // web view: the nodes' own certificate
};

// The bundle that the build step compiles in and start-up assembles once.
struct GeneratedContext {
  AppIdentity identity;
  MainWindowConfig main_window;
  AssetTable assets{{}};
  WindowIcon default_icon;
  std::vector<std::string_view> page_scripts;  // core bridge, http, link opening
  BuildSettings settings;
  TrustMaterial trust;
  AccessPolicy policy;  // what pages may ask of the shell, built from the settings
};

// Assembles the context from the data compiled into the program; throws on any fault.
GeneratedContext build_generated_context();

// Runs `build` on a thread with an 8 MiB stack and returns its result. A thread that
// cannot be started, or a build that throws, ends the process with status 101 after
// printing one line.
GeneratedContext create_generated_context(const std::function<GeneratedContext()>& build);

}  // namespace corvane
