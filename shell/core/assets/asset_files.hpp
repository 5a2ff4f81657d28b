#pragma once
#include <filesystem>
#include <map>
#include <string>

namespace corvane {

// Every regular file below `directory`, hidden files included, keyed by its asset key
// ("/" + path relative to the directory with "/" separators), in byte order of the keys.
std::map<std::string, std::filesystem::path> collect_asset_files(const std::filesystem::path& directory);

}  // namespace corvane
