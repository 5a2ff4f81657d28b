#pragma once
// The process's open-file limit, which bounds how many connections the node can hold: raised to
// the hard limit at start-up, and the connection cap kept within it so that a full node refuses
// new connections cleanly instead of failing to accept them at all.

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::node {

// Descriptors kept free beyond those open when the caps are fitted: SQLite's journal and
// temporary files, accepting (a connection takes its descriptor before it can be refused),
// and the standard streams of a child that a library might start.
inline constexpr std::size_t kSpareDescriptors = 64;

struct DescriptorLimit {
  std::uint64_t limit = 0;        // the soft limit in force now
  std::uint64_t raised_from = 0;  // the soft limit the process started with
  std::uint64_t hard = 0;
  std::string failure;  // why it could not be raised, when it could not
};

DescriptorLimit raise_descriptor_limit();
std::string describe(const DescriptorLimit& limit);

// Descriptors this process has open now.
std::size_t descriptors_in_use();

// How many connections fit in the limit beside the descriptors already in use.
std::size_t connections_that_fit(std::uint64_t limit, std::size_t in_use);

}  // namespace corvane::node
