/*
 * Gathers the parts of the compiled-in context into the setup of a bridge host.
 */
#include "core/bridge/bridge_setup.hpp"

#include <string>

#include "core/fetch/cookie_jar.hpp"
#include "core/policy/fetch_scope.hpp"

namespace corvane {

BridgeSetup bridge_setup(const GeneratedContext& context) {
  NativeHttpClient::Options options;
  options.trusted_roots_pem = std::string(context.trust.root_certificates_pem);
  // The newline keeps the first certificate of the extra text from running into the last line of
  // the roots.
  if (!context.trust.extra_ca_pem.empty()) options.trusted_roots_pem.append("\n").append(context.trust.extra_ca_pem);
  options.cookie_jar_path = default_cookie_jar_path(context.identity.identifier);
  options.user_agent = context.settings.user_agent;
  options.url_allowed = fetch_scope(context.policy);
  // The first three fields bind as references into the context; only the origin and options are
  // the setup's own.
  return {context.policy, context.identity, context.main_window, context.settings.page_origin(), std::move(options)};
}

}  // namespace corvane
