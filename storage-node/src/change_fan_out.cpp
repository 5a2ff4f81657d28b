/*
 * Splits a record's listeners into index ranges and posts each range to a network loop.
 */
#include "change_fan_out.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace corvane::node {

std::size_t fan_out_share(std::size_t listeners, unsigned threads) {
  const auto shares = std::size_t{std::max(1U, threads)} * kFanOutSharesPerThread;
  // Rounded up: 1000 listeners on 2 threads make 8 shares of 125, while 100 listeners go out as 64
  // and 36.
  return std::max(kMinFanOutShare, (listeners + shares - 1) / shares);
}

void ChangeFanOut::announce(const RecordChange& change) {
  auto listeners = hub_.listeners_of(change.key);
  if (listeners->empty()) return;
  auto announcement = announcement_of(change.tag);
  const auto share = fan_out_share(listeners->size(), static_cast<unsigned>(loops_.size()));
  for (std::size_t first = 0; first < listeners->size(); first += share) {
    const auto last = std::min(listeners->size(), first + share);
    // Each task holds the list and the announcement, which therefore outlive this call.
    boost::asio::post(loops_.next(), [listeners, announcement, first, last] {
      for (auto i = first; i < last; ++i) (*listeners)[i]->record_changed(announcement);
    });
  }
}

}  // namespace corvane::node
