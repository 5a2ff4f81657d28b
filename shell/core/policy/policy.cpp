/*
 * Builds a table from command names to grants and answers from it whether a caller may run a
 * command and whether the native fetch may reach a URL. for_main_window fills the table and the
 * scopes; the const methods afterwards only read them. check() tests the page, then the grant,
 * then the label, and refuses at the first that fails. http_url_allowed() gathers the scope ids
 * granted to "http|fetch" and tests the URL against their patterns.
 */
#include "core/policy/policy.hpp"

#include <algorithm>

#include "core/policy/policy_grants.hpp"
#include "core/settings/identity.hpp"

namespace corvane {
namespace {

// Compares plain text at compile time, so changing the default label without the pattern stops the
// build.
static_assert(MainWindowConfig{}.label == kMainWindowLabelPattern, "the grant must name the main window's label");

// One matching label of either kind is enough. An empty pattern list matches nothing, so grants
// from for_main_window, which fill only window_patterns, depend on the window label.
bool entry_matches(const GrantEntry& entry, const Caller& caller) {
  const auto matches = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return label_matches(pattern, label); });
  };
  return matches(entry.window_patterns, caller.window_label) || matches(entry.webview_patterns, caller.webview_label);
}

Result<void> refused(std::string_view command) { return unexpected(acl_rejection(command)); }

}  // namespace

AccessPolicy AccessPolicy::for_main_window(const BuildSettings& settings) {
  AccessPolicy policy;
  HttpScope scope;
  for (const auto& pattern : settings.http_allow_patterns()) scope.allow.push_back(compile_scope_pattern(pattern));

  const auto scoped = http_scoped_commands();
  std::size_t next_scope_id = 1;
  for (const std::string_view command : granted_commands()) {
    GrantEntry entry;
    entry.window_patterns.emplace_back(kMainWindowLabelPattern);
    if (std::find(scoped.begin(), scoped.end(), command) != scoped.end()) {
      // Each scoped operation has a scope of its own; all of them hold the same lists.
      entry.scope_id = next_scope_id;
      policy.scopes_.emplace(next_scope_id, scope);
      ++next_scope_id;
    }
    policy.granted_[std::string(command)].push_back(std::move(entry));
  }
  return policy;
}

Result<void> AccessPolicy::check(std::string_view command, const Caller& caller) const {
  const bool local = is_local_page(caller.page_url, caller.page_origin);
  // This command needs a local page but no entry in granted_, and the labels are not looked at.
  if (command == kInternalTransportCommand) {
    return local ? Result<void>() : refused(command);
  }
  if (!local) return refused(command);

  const auto granted = granted_.find(command);
  if (granted == granted_.end()) return refused(command);

  const bool granted_here = std::any_of(granted->second.begin(), granted->second.end(),
                                        [&](const GrantEntry& entry) { return entry_matches(entry, caller); });
  if (!granted_here) return refused(command);
  return {};
}

bool AccessPolicy::scopes_allow_url(const std::vector<std::size_t>& scope_ids, std::string_view url) const {
  const auto parsed = parse_url(url);
  if (!parsed) return false;
  bool allowed = false;
  for (const std::size_t id : scope_ids) {
    const auto scope = scopes_.find(id);
    if (scope == scopes_.end()) continue;
    for (const UrlPattern& pattern : scope->second.deny) {
      // Returns at once, even if an earlier scope has already allowed the URL: a deny in one scope
      // overrules an allow in another.
      if (pattern.test(*parsed)) return false;
    }
    allowed = allowed || std::any_of(scope->second.allow.begin(), scope->second.allow.end(),
                                     [&](const UrlPattern& pattern) { return pattern.test(*parsed); });
  }
  return allowed;
}

bool AccessPolicy::http_url_allowed(std::string_view url) const {
  const auto fetch = granted_.find("http|fetch");
  if (fetch == granted_.end()) return false;
  std::vector<std::size_t> scope_ids;
  for (const GrantEntry& entry : fetch->second) {
    // A grant without a scope adds no id, and with no ids at all the answer is false.
    if (entry.scope_id) scope_ids.push_back(*entry.scope_id);
  }
  return scopes_allow_url(scope_ids, url);
}

bool is_local_page(std::string_view page_url, std::string_view page_origin) {
  // An empty origin is a prefix of every URL, so it has to be ruled out first.
  if (page_origin.empty() || !page_url.starts_with(page_origin)) return false;
  if (page_url.size() == page_origin.size()) return true;
  const char next = page_url[page_origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Greedy two-pointer glob: on a mismatch, let the last "*" swallow one more character.
  std::size_t p = 0;
  std::size_t l = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_label = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_label = l;
    } else if (star != std::string_view::npos) {
      // For "ma*n" and "main", "n" fails against "i", so the star takes the "i", the pattern goes
      // back to "n", and the next comparison matches.
      p = star + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The label is used up, so only stars may be left over: "main?" against "main" stops at "?" and
  // fails.
  return p == pattern.size();
}

std::string acl_rejection(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace corvane
