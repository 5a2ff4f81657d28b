#pragma once
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The build-time settings, as chosen by the settings JSON file.
struct BuildSettings {
  std::string scheme;                          // private scheme, e.g. "corvane"
  std::array<std::string, 3> nodes;            // HTTPS origins of the storage nodes, no trailing "/"
  std::string image_origin;                    // HTTPS origin
  std::string invite_host;                     // host (and port) of invite links
  std::string user_agent;                      // product token of the native fetch, "name/version"
  std::vector<std::string> extra_trust_hosts;  // hosts whose node certificate the web view trusts

  std::string page_origin() const { return scheme + "://localhost"; }
  std::string content_security_policy() const;
  // The policy of the page served to browsers as the web client: nothing but the page's own files,
  // WebAssembly compilation without string evaluation, the nodes, the image origin; no plugins,
  // no <base>, no form posts. The header form adds frame-ancestors, which a meta element cannot carry.
  std::string web_content_security_policy() const;
  std::string web_content_security_policy_header() const;
  // "https://" + host + "/*" for the three nodes and the image origin, in that order.
  std::vector<std::string> http_allow_patterns() const;
  // What the page script needs: {"nodes":[...],"inviteHost":"..."}.
  std::string page_settings_json() const;
};

// Parses and checks the settings JSON; throws SettingsError naming the fault.
BuildSettings parse_settings(std::string_view json_text);

// "host[:port]" of an https origin such as "https://localhost:9441".
std::string origin_authority(std::string_view origin);

}  // namespace corvane
