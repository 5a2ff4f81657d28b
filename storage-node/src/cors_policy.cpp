/*
 * Answers '*' if the list holds it anywhere, otherwise the request's own origin if it equals a
 * listed one exactly, case included.
 */
#include "cors_policy.hpp"

#include <algorithm>

namespace corvane::node {

CorsPolicy::CorsPolicy(std::vector<std::string> allowed_origins) : origins_(std::move(allowed_origins)) {
  allow_any_ = std::find(origins_.begin(), origins_.end(), "*") != origins_.end();
}

std::optional<std::string> CorsPolicy::allow_origin_for(std::string_view request_origin) const {
  // Comes first, so a request without an Origin gets '*' too.
  if (allow_any_) return std::string("*");
  if (request_origin.empty()) return std::nullopt;
  const bool listed = std::find(origins_.begin(), origins_.end(), request_origin) != origins_.end();
  if (!listed) return std::nullopt;
  return std::string(request_origin);
}

}  // namespace corvane::node
