#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// Characters of a page's alert text a message box shows; laying out millions would hold
// the window's main loop for minutes.
inline constexpr std::size_t kDialogTextLimit = 4000;

// `message` (UTF-8 from the page, untrusted) as a message box shows it: at most `limit`
// characters (code points) followed by "…" when there were more, never cutting a UTF-8
// sequence; invalid bytes become U+FFFD and count as one character each.
std::string dialog_text(std::string_view message, std::size_t limit = kDialogTextLimit);

}  // namespace corvane
