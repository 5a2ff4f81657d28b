#pragma once
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::gtk {

// Finishes a request of the private scheme with `status` (and `reason`, when not empty), the
// `headers` as given (a Content-Type among them, in any case, is also the response's type) and
// `body`.
void finish_scheme_request(WebKitURISchemeRequest* request, long status, const std::string& reason,
                           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

// Fails a request of the private scheme: the page's fetch sees a network error.
void fail_scheme_request(WebKitURISchemeRequest* request, const std::string& reason);

}  // namespace corvane::gtk
