#pragma once

namespace corvane::gtk {

// Builds the application and runs the event loop; returns the process exit status.
int run();

}  // namespace corvane::gtk
