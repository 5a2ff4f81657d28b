#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace corvane {

inline constexpr std::size_t kContextThreadStackBytes = 8u * 1024u * 1024u;

// Runs `work` on a new thread whose stack is exactly `stack_bytes`, and waits for it.
// Returns false when no such thread can be started.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name, const std::function<void()>& work);

// Stack size of the calling thread as the threading library reports it.
std::size_t current_thread_stack_size();

}  // namespace corvane
