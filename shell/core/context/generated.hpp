#pragma once
// Data compiled into the program by the build step (see tools/genctx.cpp).
#include <cstdint>
#include <span>
#include <string_view>

#include "core/assets/assets.hpp"

namespace corvane::generated {

std::span<const AssetEntry> asset_entries();  // sorted by key
std::span<const std::string_view> script_hashes();
std::string_view settings_json();
std::span<const std::string_view> page_scripts();   // core bridge, http, link opening
std::span<const std::uint8_t> default_icon_rgba();  // 32 x 32, RGBA, rows top to bottom
std::string_view root_certificates_pem();
std::string_view extra_trust_ca_pem();    // may be empty
std::string_view node_certificate_pem();  // may be empty

}  // namespace corvane::generated
