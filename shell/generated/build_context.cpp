// Assembles the generated application context from the data the build step compiled in.
#include <stdexcept>

#include "core/context/context.hpp"
#include "core/context/generated.hpp"

namespace corvane {

GeneratedContext build_generated_context() {
  GeneratedContext context;
  context.settings = parse_settings(generated::settings_json());
  // An allow pattern that does not compile fails the start-up here.
  context.policy = AccessPolicy::for_main_window(context.settings);
  context.assets = AssetTable(generated::asset_entries());
  if (!context.assets.contains("/index.html")) throw std::runtime_error("the asset table holds no /index.html");
  const auto icon = generated::default_icon_rgba();
  if (icon.size() != 32u * 32u * 4u) throw std::runtime_error("the default window icon is not 32 x 32 RGBA");
  context.default_icon = {32, 32, icon};
  const auto scripts = generated::page_scripts();
  context.page_scripts.assign(scripts.begin(), scripts.end());
  if (context.page_scripts.size() != 3) throw std::runtime_error("expected three page scripts");
  context.trust = {generated::root_certificates_pem(), generated::extra_trust_ca_pem(),
                   generated::node_certificate_pem()};
  if (context.trust.root_certificates_pem.empty()) throw std::runtime_error("the built-in root list is empty");
  return context;
}

}  // namespace corvane
