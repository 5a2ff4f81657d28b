#pragma once
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "platform/gtk/pending_reply.hpp"

namespace corvane::gtk {

// "opener|open_url": hands the URL to the desktop's default handler for it, if the
// link rule admits it. Never runs a program of the page's choosing.
void open_url(const nlohmann::json& arguments, GtkWindow* window, PendingReply reply);

}  // namespace corvane::gtk
