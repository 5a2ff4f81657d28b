#pragma once
#include "core/bridge/bridge_host.hpp"
#include "core/context/context.hpp"

namespace corvane {

// The host's setup as the shell composes it from the compiled-in context (which must
// outlive the host): the built-in roots plus the settings' extra authority and nothing
// from the system store, the cookie jar under the user's data folder, and the policy's
// HTTP allow-list as the fetch scope.
BridgeSetup bridge_setup(const GeneratedContext& context);

}  // namespace corvane
