#pragma once
#include <functional>

namespace corvane {

// The thread that owns the window and the replies. The native fetch's worker hands its
// results over through it and through nothing else.
class UiThread {
 public:
  virtual ~UiThread() = default;
  // Runs `work` on the UI thread soon; callable from any thread.
  virtual void post(std::function<void()> work) = 0;
};

}  // namespace corvane
