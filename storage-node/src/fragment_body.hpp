#pragma once
// The body of a write: {"parts":[{"i":0,"d":"..."},...]}. Checked as it is parsed, so a hostile
// body never becomes a large tree in memory. validate_fragment_body is a fuzzing entry point.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::node {

inline constexpr std::size_t kMaxFragmentsPerWrite = 3;
inline constexpr int kMaxFragmentIndex = 2;
inline constexpr std::size_t kMaxBodyNesting = 32;

struct Fragment {
  int index;
  std::string text;
  bool operator==(const Fragment&) const = default;
};

// The fragments of a write body in the order given, or an error naming the fault. Members
// other than "parts", "i" and "d" are ignored (and not stored).
Result<std::vector<Fragment>> validate_fragment_body(std::string_view body);

// The canonical stored form and read answer: {"parts":[{"i":...,"d":...},...]}.
std::string serialise_fragment_body(const std::vector<Fragment>& fragments);

// What a write stores: the canonical form of its body, and how many fragments it holds.
struct StoredFragmentBody {
  std::string text;
  std::size_t fragments = 0;
};

// validate_fragment_body, then serialise_fragment_body; a body that already is in the canonical
// form with plain texts (printable ASCII without quote or backslash, as the page's Base64 is) is
// recognised in one pass and kept as it is, since parsing and writing it again would give the same
// bytes. Either way the result is the same.
Result<StoredFragmentBody> stored_fragment_body(std::string_view body);

}  // namespace corvane::node
