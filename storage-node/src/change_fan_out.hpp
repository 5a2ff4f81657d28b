#pragma once
// Tells the listeners of a changed record from the network threads, not from the thread that
// committed the change: the listeners are cut into shares, and the shares go to the network loops
// in turn, so that one change to a record with a thousand listeners keeps every thread busy and
// none waits for the others. The listener list is shared by the shares, not copied.

#include <cstddef>

#include "change_hub.hpp"
#include "network_loops.hpp"

namespace corvane::node {

// Listeners per share at least: below it, a share is not worth a hand-over to another thread.
inline constexpr std::size_t kMinFanOutShare = 64;
// Shares per network thread for a large list, so that a thread that is busy elsewhere leaves its
// part to the others.
inline constexpr std::size_t kFanOutSharesPerThread = 4;

class ChangeFanOut {
 public:
  ChangeFanOut(ChangeHub& hub, NetworkLoops& loops) : hub_(hub), loops_(loops) {}

  // From any thread.
  void announce(const RecordChange& change);

 private:
  ChangeHub& hub_;
  NetworkLoops& loops_;
};

// How many listeners one share gets when `listeners` are told with `threads` network threads.
std::size_t fan_out_share(std::size_t listeners, unsigned threads);

}  // namespace corvane::node
