#pragma once
#include <stdexcept>

namespace corvane {

// A URL pattern text that cannot be compiled: bad syntax, an invalid regular
// expression, a component that does not canonicalise, or a relative pattern.
class UrlPatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace corvane
