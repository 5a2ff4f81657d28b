#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/assets/assets.hpp"

namespace corvane {

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string_view header(std::string_view name) const;
};

// The path P of a request address: query and fragment cut, origin removed,
// one trailing "/" dropped, percent-decoded, "index.html" when empty.
std::string requested_asset_path(std::string_view address, std::string_view page_origin);

// Answers one request of the private scheme from the asset table.
SchemeResponse resolve_request(std::string_view address, std::string_view page_origin, const AssetTable& table);

}  // namespace corvane
