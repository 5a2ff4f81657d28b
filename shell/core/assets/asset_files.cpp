/*
 * Turns a directory tree into a sorted map from rooted key to file path.
 */
#include "core/assets/asset_files.hpp"

namespace corvane {

std::map<std::string, std::filesystem::path> collect_asset_files(const std::filesystem::path& directory) {
  std::map<std::string, std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    // is_regular_file follows links, so a link to a file needs its own test.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    files["/" + std::filesystem::relative(entry.path(), directory).generic_string()] = entry.path();
  }
  return files;
}

}  // namespace corvane
