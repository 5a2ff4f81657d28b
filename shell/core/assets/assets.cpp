/*
 * Finds a key by binary search and decompresses its stream on each load, without caching.
 */
#include "core/assets/assets.hpp"

#include <algorithm>

#include "core/assets/brotli_codec.hpp"

namespace corvane {

const AssetEntry* AssetTable::find(std::string_view key) const {
  // lower_bound gives the first key not below the wanted one, which may be a different key, hence
  // the equality test.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::load(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress({entry->data, entry->size}, entry->size);
}

}  // namespace corvane
