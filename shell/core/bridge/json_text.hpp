#pragma once
#include <string>
#include <string_view>

namespace corvane {

// Appends `text`, which must be whole UTF-8 characters, as a JSON string (quotes included).
// Only what JSON requires is escaped (the quote, the backslash and the control characters);
// everything else is copied in runs. A body piece of a megabyte goes into the bridge's reply
// this way several times faster than through the general JSON writer, which looks at every
// character on its own.
void append_json_string(std::string& out, std::string_view text);

}  // namespace corvane
