#pragma once
#include <nlohmann/json.hpp>

#include "core/bridge/link_opener.hpp"
#include "core/bridge/reply.hpp"

namespace corvane {

// "opener|open_url": hands the URL to the platform's opener if the link rule admits it.
// Never runs a program of the page's choosing.
void run_open_url(const nlohmann::json& arguments, LinkOpener& opener, ReplyPtr reply);

}  // namespace corvane
