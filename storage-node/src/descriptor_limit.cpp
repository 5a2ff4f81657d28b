/*
 * Raises the soft open-file limit as far as the hard limit allows, describes the outcome, and
 * works out how many connections the limit leaves room for. A failed system call is returned as
 * text in the result, not thrown, so the caller can go on with the limit in force. If even reading
 * the limit fails, the numbers stay 0.
 */
#include "descriptor_limit.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/resource.h>

namespace corvane::node {
namespace {

// Linux refuses a soft limit above fs.nr_open (1048576 unless changed), also when the hard limit
// is unlimited; this is the value tried then.
constexpr rlim_t kLargestUnlimitedSoft = 1U << 20;

}  // namespace

DescriptorLimit raise_descriptor_limit() {
  DescriptorLimit result;
  rlimit current{};
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) {
    result.failure = std::strerror(errno);
    return result;
  }
  result.raised_from = current.rlim_cur;
  result.limit = current.rlim_cur;
  result.hard = current.rlim_max;
  if (current.rlim_cur == current.rlim_max) return result;

  rlimit wanted = current;
  wanted.rlim_cur = current.rlim_max == RLIM_INFINITY ? kLargestUnlimitedSoft : current.rlim_max;
  // With an unlimited hard limit the soft one may already be above 1048576; setting it here would
  // then lower it.
  if (wanted.rlim_cur <= current.rlim_cur) return result;
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    result.failure = std::strerror(errno);
    return result;
  }
  result.limit = wanted.rlim_cur;
  return result;
}

std::string describe(const DescriptorLimit& limit) {
  const auto hard = limit.hard == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.hard);
  std::string text = "open-file limit " + std::to_string(limit.limit) + " (hard limit " + hard;
  // The two differ only after setrlimit succeeded.
  if (limit.limit != limit.raised_from) text += ", raised from " + std::to_string(limit.raised_from);
  if (!limit.failure.empty()) text += ", could not be raised: " + limit.failure;
  return text + ")";
}

std::size_t descriptors_in_use() {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  // The iterator's own descriptor was counted too; it is closed again now.
  return count > 0 ? count - 1 : 0;
}

std::size_t connections_that_fit(std::uint64_t limit, std::size_t in_use) {
  const std::uint64_t taken = std::uint64_t{in_use} + kSpareDescriptors;
  // With a limit of 1024 and 20 in use, 84 are taken and 940 fit. At 84 or below the answer is 0,
  // where the unsigned subtraction would wrap.
  return limit > taken ? static_cast<std::size_t>(limit - taken) : 0;
}

}  // namespace corvane::node
