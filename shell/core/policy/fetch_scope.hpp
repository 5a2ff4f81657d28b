#pragma once
#include <functional>
#include <string_view>

#include "core/policy/policy.hpp"

namespace corvane {

using UrlCheck = std::function<bool(std::string_view url)>;

// The allow-list decision for one address the native fetch would request: it must pass
// `url_allowed` as given and in the form the HTTP client will actually request, and both
// URL parsers must read the same endpoint from it, so that no parser difference can
// widen the list.
bool fetch_url_in_scope(std::string_view url, const UrlCheck& url_allowed);

// The native fetch's scope decision under `policy` (which must outlive it): the policy's
// HTTP allow-list, through fetch_url_in_scope. Thread-safe.
UrlCheck fetch_scope(const AccessPolicy& policy);

}  // namespace corvane
