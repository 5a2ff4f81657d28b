#pragma once
// The bounds of the node's write path: how many writes may wait, and how many one transaction takes.

#include <cstddef>

namespace corvane::node {

// Writes admitted and not yet answered, those in the batch under way included. Past it a write is
// refused at once (the client is told to come back), so a slow disk cannot pile up requests.
inline constexpr std::size_t kDefaultMaxPendingWrites = 4096;
inline constexpr std::size_t kMinPendingWrites = 1;
inline constexpr std::size_t kMaxPendingWritesLimit = 1'000'000;
// Writes in one transaction, and their bodies' bytes; a batch always takes at least one write.
inline constexpr std::size_t kDefaultMaxBatchWrites = 256;
inline constexpr std::size_t kMinBatchWrites = 1;
inline constexpr std::size_t kMaxBatchWritesLimit = 100'000;
inline constexpr std::size_t kDefaultMaxBatchBytes = 32 * 1024 * 1024;

}  // namespace corvane::node
