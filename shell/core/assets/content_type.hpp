#pragma once
#include <string_view>

namespace corvane {

// Content type of a served asset, from the requested path and the bytes served:
// ".svg" by extension; otherwise a known file signature; otherwise the extension table,
// falling back to text/html.
std::string_view content_type_for(std::string_view requested_path, std::string_view bytes);

// The type of a known file signature at the start of `bytes`, or empty.
std::string_view sniff_signature(std::string_view bytes);

std::string_view content_type_by_extension(std::string_view path);

}  // namespace corvane
