#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// One entry of the asset table: a "/"-rooted key and its Brotli stream.
struct AssetEntry {
  std::string_view key;
  const std::uint8_t* data;
  std::size_t size;
};

// Read-only view of a table whose entries are sorted by key (byte order).
class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> sorted_entries) : entries_(sorted_entries) {}

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The decompressed bytes, or nothing when the key is absent or its stream is damaged.
  std::optional<std::string> load(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries_;
};

}  // namespace corvane
