// Compact tables of items keyed by drive path, for trees of hundreds of thousands of items. A
// std::map<std::string, ...> costs a node, a string and usually a second allocation for every
// path; here the texts live one after the other in large blocks (TextStore) and the items in a
// deque, sorted by path once all are added. One table belongs to one walk or pass: filled by one
// thread (or under the caller's lock), then only read, which any number of threads may do.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/local_tree.hpp"
#include "webdav/remote_entry.hpp"

namespace ombrix::sync {

// True when the key ("/"-separated path) is the folder's or lies below it.
inline bool at_or_below(std::string_view key, std::string_view folder) {
  return key.starts_with(folder) && (key.size() == folder.size() || key[folder.size()] == '/');
}

// Texts copied into blocks that never move: what add() returns stays valid as long as the store.
class TextStore {
 public:
  // Copies the pieces one after the other and returns where the first begins.
  const char* add(std::string_view first, std::string_view second = {});

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the newest block
  std::size_t free_size_ = 0;
};

// Items of type Value by path. Lookups and iteration see the items in path order (byte order, as
// std::string and SQLite's BINARY collation compare) once sort() has run.
template <class Value>
class PathTable {
 public:
  struct Item {
    const char* text;  // the path, then the item's other text
    std::uint32_t path_size;
    std::uint32_t extra_size;
    Value value;

    std::string_view path() const { return {text, path_size}; }
    std::string_view extra() const { return {text + path_size, extra_size}; }
  };

  // Adds an item with its path and any other text to keep with it (extra()).
  void add(std::string_view path, const Value& value, std::string_view extra = {}) {
    items_.push_back(Item{text_.add(path, extra), static_cast<std::uint32_t>(path.size()),
                          static_cast<std::uint32_t>(extra.size()), value});
  }
  // Adds an item whose path text is kept elsewhere at least as long as this table (the same
  // path in another table): the text is not copied again.
  void add_kept(std::string_view kept_path, const Value& value) {
    items_.push_back(
        Item{kept_path.data(), static_cast<std::uint32_t>(kept_path.size()), 0, value});
  }

  // Sorts by path, in place (a stable sort would want a buffer of half the table). Items of one
  // path end up side by side in no particular order.
  void sort() {
    std::sort(items_.begin(), items_.end(),
              [](const Item& a, const Item& b) { return a.path() < b.path(); });
  }

  // After sort(): removes every item whose path is the one of the item before it.
  void drop_repeated_paths() {
    items_.erase(std::unique(items_.begin(), items_.end(),
                             [](const Item& a, const Item& b) { return a.path() == b.path(); }),
                 items_.end());
  }

  // Keeps the items whose index (in the present order) is marked in `keep`, in their order. The
  // texts of the others stay in the store until the table goes.
  void keep_marked(const std::vector<bool>& keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (keep[i]) items_[kept++] = items_[i];
    }
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(kept), items_.end());
  }

  // The item of the path (one of them, should there be several), after sort().
  const Item* find(std::string_view path) const {
    auto it = std::lower_bound(
        items_.begin(), items_.end(), path,
        [](const Item& item, std::string_view wanted) { return item.path() < wanted; });
    return it != items_.end() && it->path() == path ? &*it : nullptr;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Item& operator[](std::size_t index) const { return items_[index]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  TextStore text_;
  std::deque<Item> items_;
};

// What the drive listed for one path, without its texts (they follow the path in the table: the
// entity tag, then the display name when it is not the path's last piece).
struct RemoteRecord {
  std::uint64_t size = 0;
  std::int64_t last_modified = 0;
  std::int64_t listed_at = 0;
  std::uint32_t etag_size = 0;
  bool is_dir = false;
  bool has_size = false;
  bool has_last_modified = false;
  bool has_etag = false;
  bool has_listed_at = false;
};

// The drive's items by path.
class RemoteTable {
 public:
  using Item = PathTable<RemoteRecord>::Item;

  // Adds the entry under its path.
  void add(const webdav::RemoteEntry& entry);
  void sort() { table_.sort(); }
  void drop_repeated_paths() { table_.drop_repeated_paths(); }
  void keep_marked(const std::vector<bool>& keep) { table_.keep_marked(keep); }

  // The whole entry of the path, after sort().
  std::optional<webdav::RemoteEntry> find(std::string_view path) const;
  const Item* find_item(std::string_view path) const { return table_.find(path); }
  // The whole entry of an item.
  static webdav::RemoteEntry entry_of(const Item& item);
  // The entity tag of an item, if the drive gave one.
  static std::optional<std::string> etag_of(const Item& item);

  std::size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  const Item& operator[](std::size_t index) const { return table_[index]; }
  auto begin() const { return table_.begin(); }
  auto end() const { return table_.end(); }

 private:
  PathTable<RemoteRecord> table_;
};

// What the scan found at one path, as LocalEntry holds it less the whole seconds of the time,
// which are those of its nanosecond time (none before the epoch), as the scan takes them.
struct LocalRecord {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  bool is_dir = false;

  static LocalRecord of(const LocalEntry& entry) {
    return {entry.size, entry.mtime_ns, entry.ctime_ns, entry.inode, entry.is_dir};
  }
  LocalEntry entry() const {
    LocalEntry entry;
    entry.size = size;
    entry.mtime = mtime_ns < 0 ? 0 : static_cast<std::uint64_t>(mtime_ns / 1'000'000'000);
    entry.is_dir = is_dir;
    entry.mtime_ns = mtime_ns;
    entry.ctime_ns = ctime_ns;
    entry.inode = inode;
    return entry;
  }
};

// The sync root's items by drive path.
using LocalTable = PathTable<LocalRecord>;

}  // namespace ombrix::sync
