#pragma once
// The bounds of the node's write path: how many writes may wait, and how many one transaction takes.

#include <cstddef>

namespace corvane::node {

// Writes admitted and not yet answered, those in the batch under way included. Past it a write is
// refused at once (the client is told to come back), so a slow disk cannot pile up requests.
inline constexpr std::size_t default_max_pending_writes = 4096;
inline constexpr std::size_t min_pending_writes = 1;
inline constexpr std::size_t max_pending_writes_limit = 1'000'000;
// Writes in one transaction, and their bodies' bytes; a batch always takes at least one write.
inline constexpr std::size_t default_max_batch_writes = 256;
inline constexpr std::size_t min_batch_writes = 1;
inline constexpr std::size_t max_batch_writes_limit = 100'000;
inline constexpr std::size_t default_max_batch_bytes = 32 * 1024 * 1024;

}  // namespace corvane::node
