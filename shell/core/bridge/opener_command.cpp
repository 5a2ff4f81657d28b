/*
 * Checks the page's call in order: a url must be given, no program may be named, and the address
 * must be admitted. The first failure rejects the reply and nothing is launched.
 */
#include "core/bridge/opener_command.hpp"

#include <string>

#include "core/bridge/bridge_protocol.hpp"
#include "core/bridge/link_rule.hpp"

namespace corvane {

void run_open_url(const nlohmann::json& arguments, LinkOpener& opener, ReplyPtr reply) {
  const auto url = string_argument(arguments, "url");
  if (!url) return reply->reject("opener|open_url needs a url");
  const auto with = arguments.find("with");
  if (with != arguments.end() && !with->is_null()) return reply->reject("opening with a chosen program is not allowed");
  // The link rule looks only at the start of the URL, so a NUL further on, where a C string would
  // end early, needs its own test.
  if (!link_rule_admits(*url) || url->find('\0') != std::string::npos) {
    return reply->reject("Not allowed to open url " + *url);
  }
  opener.open(*url, std::move(reply));
}

}  // namespace corvane
