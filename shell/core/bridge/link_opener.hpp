#pragma once
#include <functional>
#include <string>

#include "common/result.hpp"

namespace corvane {

// Hands an address to the desktop's default handler for it. The bridge has checked the
// address against the link rule before; the platform only launches. UI thread only.
class LinkOpener {
 public:
  // Nothing once launched, or the system's reason it could not be.
  using Done = std::function<void(Result<void>)>;

  virtual ~LinkOpener() = default;
  // Calls `done` exactly once, on the UI thread, when the launch has succeeded or failed.
  virtual void open(const std::string& url, Done done) = 0;
};

}  // namespace corvane
