/*
 * Runs the context builder on a thread with a large stack and ends the process if that fails. The
 * thread fills two locals by reference, which works because run_on_thread_with_stack joins it
 * before returning.
 */
#include "core/context/context.hpp"

#include <exception>
#include <optional>
#include <stdexcept>

#include "core/context/fatal.hpp"
#include "core/context/sized_thread.hpp"

namespace corvane {

GeneratedContext create_generated_context(const std::function<GeneratedContext()>& build) {
  std::optional<GeneratedContext> result;
  std::string failure;
  const bool started = run_on_thread_with_stack(kContextThreadStackBytes, "generated-ctx", [&] {
    try {
      result = build();
    } catch (const std::exception& e) {
      // The text is copied because the exception is gone once its handler ends.
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
  });
  if (!started) fatal("fatal: cannot create a thread with an 8 MiB stack to build the generated context");
  // An empty result here means that the build threw, so the failure text is set.
  if (!result) fatal("the generated context failed during its creation: " + failure);
  return std::move(*result);
}

}  // namespace corvane
