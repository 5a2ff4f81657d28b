#pragma once
#include <string>

#include "core/bridge/reply.hpp"

namespace corvane {

// Hands an address to the desktop's default handler for it. The bridge has checked the
// address against the link rule before; the platform only launches. UI thread only.
class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Resolves `reply` with null once launched, or rejects it with the system's reason.
  virtual void open(const std::string& url, ReplyPtr reply) = 0;
};

}  // namespace corvane
