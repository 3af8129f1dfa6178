/*
 * Packs the texts of path tables into shared blocks and flattens drive listings into compact
 * records with their texts stored after the path. TextStore::add places both pieces back to back,
 * and RemoteTable::add stores the entity tag followed by any display name. entry_of and etag_of
 * split that text again using etag_size.
 */
#include "sync/path_table.hpp"

#include <cstring>

#include "sync/events.hpp"

namespace ombrix::sync {
const char* TextStore::add(std::string_view first, std::string_view second) {
  const std::size_t size = first.size() + second.size();
  char* at = nullptr;
  // With kBlockSize at 65536 the cut is 16384: a 20,000-byte text gets a block inserted at the
  // front, while a 100-byte text is carved from the back block.
  if (size > kBlockSize / 4) {
    // A text this long gets a block of its own; the newest block keeps its free end.
    blocks_.insert(blocks_.begin(), std::make_unique<char[]>(size));
    at = blocks_.front().get();
  } else {
    // The old block's unused end is abandoned once a new block is pushed.
    if (size > free_size_) {
      blocks_.push_back(std::make_unique<char[]>(kBlockSize));
      free_ = blocks_.back().get();
      free_size_ = kBlockSize;
    }
    at = free_;
    free_ += size;
    free_size_ -= size;
  }
  if (!first.empty()) std::memcpy(at, first.data(), first.size());
  if (!second.empty()) std::memcpy(at + first.size(), second.data(), second.size());
  return at;
}

void RemoteTable::add(const webdav::RemoteEntry& entry) {
  RemoteRecord record;
  record.is_dir = entry.is_dir;
  record.has_size = entry.size.has_value();
  // Each has_ flag keeps an absent value apart from a real 0, so entry_of restores only what the
  // listing gave.
  record.size = entry.size.value_or(0);
  record.has_last_modified = entry.last_modified.has_value();
  record.last_modified = entry.last_modified.value_or(0);
  record.has_listed_at = entry.listed_at.has_value();
  record.listed_at = entry.listed_at.value_or(0);
  record.has_etag = entry.etag.has_value();
  const std::string_view etag = entry.etag ? std::string_view(*entry.etag) : std::string_view();
  // etag_size marks where the tag ends and the name begins within extra().
  record.etag_size = static_cast<std::uint32_t>(etag.size());
  // The display name is kept only when it is not the last piece of the path (it almost always is).
  const std::string_view name =
      entry.name == last_component(entry.path) ? std::string_view() : std::string_view(entry.name);
  std::string extra;
  extra.reserve(etag.size() + name.size());
  extra.append(etag).append(name);
  table_.add(entry.path, record, extra);
}

webdav::RemoteEntry RemoteTable::entry_of(const Item& item) {
  const RemoteRecord& record = item.value;
  webdav::RemoteEntry entry;
  entry.path = std::string(item.path());
  const std::string_view extra = item.extra();
  // Example: an etag of "abc" and a name of "Rapport" give the extra "abcRapport", and substr(3)
  // yields "Rapport". An empty result falls back to the path's last component.
  const std::string_view name = extra.substr(record.etag_size);
  entry.name = std::string(name.empty() ? last_component(entry.path) : name);
  entry.is_dir = record.is_dir;
  if (record.has_size) entry.size = record.size;
  if (record.has_last_modified) entry.last_modified = record.last_modified;
  if (record.has_listed_at) entry.listed_at = record.listed_at;
  entry.etag = etag_of(item);
  return entry;
}

std::optional<std::string> RemoteTable::etag_of(const Item& item) {
  if (!item.value.has_etag) return std::nullopt;
  return std::string(item.extra().substr(0, item.value.etag_size));
}

std::optional<webdav::RemoteEntry> RemoteTable::find(std::string_view path) const {
  // Binary search, so the table must already be sorted.
  const Item* item = table_.find(path);
  if (item == nullptr) return std::nullopt;
  return entry_of(*item);
}

}  // namespace ombrix::sync
