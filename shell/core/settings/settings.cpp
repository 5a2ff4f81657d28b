/*
 * Turns the settings JSON into a BuildSettings and derives policy texts, fetch patterns and page
 * JSON from it. parse_settings checks the fields as it copies them and throws at the first
 * failure, so a caller never receives a half-filled object. The derivations check nothing
 * themselves: they paste the origins straight into policy text and rely on the parser having
 * refused spaces and paths. A BuildSettings filled in by hand skips those checks.
 */
#include "core/settings/settings.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace corvane {
namespace {

using nlohmann::json;

std::string required_string(const json& doc, const char* key) {
  // The contains test has to come first, because operator[] on a const json object is undefined
  // for a missing key.
  if (!doc.contains(key) || !doc[key].is_string() || doc[key].get<std::string>().empty()) {
    throw SettingsError(std::string("settings: \"") + key + "\" must be a non-empty string");
  }
  return doc[key].get<std::string>();
}

void check_https_origin(const std::string& origin, const std::string& what) {
  const std::string_view prefix = "https://";
  const bool ok = origin.starts_with(prefix) && origin.size() > prefix.size() &&
                  origin.find_first_of("/?#@ ", prefix.size()) == std::string::npos;
  if (!ok) throw SettingsError("settings: " + what + " must be an https origin without path, got \"" + origin + "\"");
}

bool valid_scheme(const std::string& scheme) {
  // The cast to unsigned char is required: std::islower is undefined for negative values, which a
  // plain char can hold for bytes above 0x7F.
  if (scheme.empty() || !std::islower(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
           c == '-' || c == '.';
  });
}

}  // namespace

std::string origin_authority(std::string_view origin) {
  // Text without "://" comes back whole; otherwise the three separator bytes are skipped with the
  // scheme.
  const auto pos = origin.find("://");
  return std::string(pos == std::string_view::npos ? origin : origin.substr(pos + 3));
}

BuildSettings parse_settings(std::string_view json_text) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::exception& e) {
    // Library exceptions are turned into SettingsError, so malformed text and failed checks reach
    // the caller as one type.
    throw SettingsError(std::string("settings: not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) throw SettingsError("settings: the top level must be an object");

  BuildSettings s;
  s.scheme = required_string(doc, "scheme");
  if (!valid_scheme(s.scheme)) throw SettingsError("settings: \"scheme\" is not a valid URL scheme name");
  if (s.scheme == "http" || s.scheme == "https" || s.scheme == "file" || s.scheme == "data") {
    throw SettingsError("settings: \"scheme\" must be a private scheme");
  }

  // The count is tied to the fixed array in BuildSettings and to the loop below; a different
  // number of nodes means changing all three.
  if (!doc.contains("nodes") || !doc["nodes"].is_array() || doc["nodes"].size() != 3) {
    throw SettingsError("settings: \"nodes\" must be a list of exactly three https origins");
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!doc["nodes"][i].is_string()) throw SettingsError("settings: every node must be a string");
    s.nodes[i] = doc["nodes"][i].get<std::string>();
    check_https_origin(s.nodes[i], "node " + std::to_string(i + 1));
  }
  s.image_origin = required_string(doc, "imageOrigin");
  check_https_origin(s.image_origin, "\"imageOrigin\"");
  s.invite_host = required_string(doc, "inviteHost");
  if (s.invite_host.find_first_of("/?#@ ") != std::string::npos) {
    throw SettingsError("settings: \"inviteHost\" must be a bare host");
  }
  s.user_agent = required_string(doc, "userAgent");
  // The comparison is unsigned so that bytes from 0x80 up are not mistaken for control characters.
  // Spaces, tabs and line breaks all lie below 0x21 and are refused.
  if (s.user_agent.find('/') == std::string::npos || std::any_of(s.user_agent.begin(), s.user_agent.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x21;
      })) {
    throw SettingsError("settings: \"userAgent\" must be a product token name/version");
  }
  // This section is optional; without it extra_trust_hosts stays empty.
  if (doc.contains("extraTrust")) {
    const auto& trust = doc["extraTrust"];
    if (!trust.is_object()) throw SettingsError("settings: \"extraTrust\" must be an object");
    if (trust.contains("nodeHosts")) {
      for (const auto& host : trust["nodeHosts"]) {
        if (!host.is_string()) throw SettingsError("settings: \"extraTrust.nodeHosts\" must hold strings");
        s.extra_trust_hosts.push_back(host.get<std::string>());
      }
    }
  }
  return s;
}

std::string BuildSettings::content_security_policy() const {
  std::string connect = "'self'";
  for (const auto& node : nodes) connect += " https://" + origin_authority(node);
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-eval'; connect-src " +
         connect + "; img-src 'self' https://" + origin_authority(image_origin) + " data:";
}

std::string BuildSettings::web_content_security_policy() const {
  std::string connect = "'self'";
  for (const auto& node : nodes) connect += " https://" + origin_authority(node);
  return "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' "
         "https://" +
         origin_authority(image_origin) + " data:; connect-src " + connect +
         "; base-uri 'none'; form-action 'none'; object-src 'none'";
}

std::string BuildSettings::web_content_security_policy_header() const {
  return web_content_security_policy() + "; frame-ancestors 'none'";
}

std::vector<std::string> BuildSettings::http_allow_patterns() const {
  std::vector<std::string> patterns;
  for (const auto& node : nodes) patterns.push_back("https://" + origin_authority(node) + "/*");
  patterns.push_back("https://" + origin_authority(image_origin) + "/*");
  return patterns;
}

std::string BuildSettings::page_settings_json() const {
  nlohmann::json doc;
  // The first assignment turns the null document into an object, and the std::array becomes a JSON
  // list in node order.
  doc["nodes"] = nodes;
  doc["inviteHost"] = invite_host;
  return doc.dump();
}

}  // namespace corvane
