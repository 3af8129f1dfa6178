#include "sync/plan.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

namespace ombrix::sync {
namespace {

template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Calls visit(key, remote, local, base) for every key of the three maps, once, in key order, with
// the entry each map holds for it (null when absent). The maps are walked side by side: no copy
// of their keys is made, which for a large tree would be a fourth set of every path.
template <class Visit>
void for_each_key(const RemoteMap& remote, const LocalMap& local, const BaseMap& bases,
                  const Visit& visit) {
  auto r = remote.begin();
  auto l = local.begin();
  auto b = bases.begin();
  for (;;) {
    const std::string* key = nullptr;
    const auto consider = [&key](const auto& it, const auto& end) {
      if (it != end && (key == nullptr || it->first < *key)) key = &it->first;
    };
    consider(r, remote.end());
    consider(l, local.end());
    consider(b, bases.end());
    if (key == nullptr) return;
    // The key's text is taken before any iterator moves past it.
    const std::string& current = *key;
    const webdav::RemoteEntry* remote_entry =
        r != remote.end() && r->first == current ? &r->second : nullptr;
    const LocalEntry* local_entry = l != local.end() && l->first == current ? &l->second : nullptr;
    const state::BaseEntry* base = b != bases.end() && b->first == current ? &b->second : nullptr;
    visit(current, remote_entry, local_entry, base);
    if (remote_entry != nullptr) ++r;
    if (local_entry != nullptr) ++l;
    if (base != nullptr) ++b;
  }
}

// The kind of a key comes from the first map that holds it: remote, local, then base.
bool is_folder_key(const webdav::RemoteEntry* remote, const LocalEntry* local,
                   const state::BaseEntry* base) {
  if (remote != nullptr) return remote->is_dir;
  if (local != nullptr) return local->is_dir;
  return base != nullptr && base->is_dir;
}

std::optional<std::int64_t> as_signed(std::optional<std::uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// Size and time: two absent values are equal; an absent value differs from a present one. The
// entity tag, when both the base and the listing have one, must name the same version too (weak
// comparison): it changes with an edit made in the same second at the same size.
bool remote_unchanged(const state::BaseEntry& base, const webdav::RemoteEntry& entry) {
  if (base.remote_size != as_signed(entry.size) || base.remote_mtime != entry.last_modified) {
    return false;
  }
  return !base.remote_etag || !entry.etag || webdav::same_etag(*base.remote_etag, *entry.etag);
}

// True when the base holds the exact local values (rows written before they existed do not).
bool has_exact_local_values(const state::BaseEntry& base) {
  return base.local_mtime_ns && base.local_ctime_ns && base.local_inode;
}

// Size and whole seconds, then, when the base has them, the nanosecond times and the inode: a
// same-size edit within the second changes the modification time's nanoseconds or at least the
// change time, and a file saved by replacement has another inode.
bool local_unchanged(const state::BaseEntry& base, const LocalEntry& entry) {
  if (!base.local_size || !base.local_mtime ||
      *base.local_size != static_cast<std::int64_t>(entry.size) ||
      *base.local_mtime != static_cast<std::int64_t>(entry.mtime)) {
    return false;
  }
  if (!has_exact_local_values(base)) return true;
  return *base.local_mtime_ns == entry.mtime_ns && *base.local_ctime_ns == entry.ctime_ns &&
         *base.local_inode == static_cast<std::int64_t>(entry.inode);
}

std::optional<PlanAction> decide_file(const webdav::RemoteEntry* remote, const LocalEntry* local,
                                      const state::BaseEntry* base) {
  if (remote != nullptr && local != nullptr) {
    if (base == nullptr) return PlanAction::Conflict;
    const bool remote_same = remote_unchanged(*base, *remote);
    const bool local_same = local_unchanged(*base, *local);
    if (remote_same && local_same) return std::nullopt;
    if (remote_same) return PlanAction::Upload;
    if (local_same) return PlanAction::Download;
    return PlanAction::Conflict;
  }
  if (remote != nullptr) {
    if (base == nullptr) return PlanAction::Download;
    return remote_unchanged(*base, *remote) ? PlanAction::DeleteRemote : PlanAction::Download;
  }
  if (local != nullptr) {
    if (base == nullptr) return PlanAction::Upload;
    return local_unchanged(*base, *local) ? PlanAction::DeleteLocal : PlanAction::Upload;
  }
  return std::nullopt;
}

std::size_t slash_count(const std::string& key) {
  return static_cast<std::size_t>(std::count(key.begin(), key.end(), '/'));
}

void sort_parents_first(std::vector<std::string>& keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return slash_count(a) < slash_count(b);
  });
}

void sort_children_first(std::vector<std::string>& keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return slash_count(a) > slash_count(b);
  });
}

}  // namespace

std::string_view to_string(PlanAction action) {
  switch (action) {
    case PlanAction::Download:
      return "Download";
    case PlanAction::Upload:
      return "Upload";
    case PlanAction::Conflict:
      return "Conflict";
    case PlanAction::DeleteLocal:
      return "DeleteLocal";
    case PlanAction::DeleteRemote:
      return "DeleteRemote";
    case PlanAction::Move:
      return "Move";
  }
  return "Download";
}

std::vector<PlanEntry> decide_files(const RemoteMap& remote, const LocalMap& local,
                                    const BaseMap& bases) {
  std::vector<PlanEntry> plan;
  for_each_key(
      remote, local, bases,
      [&plan](const std::string& key, const webdav::RemoteEntry* remote_entry,
              const LocalEntry* local_entry, const state::BaseEntry* base) {
        if (is_folder_key(remote_entry, local_entry, base)) return;
        if (std::optional<PlanAction> action = decide_file(remote_entry, local_entry, base)) {
          plan.push_back(PlanEntry{key, *action, {}});
        }
      });
  return plan;
}

void detect_moves(std::vector<PlanEntry>& plan, const LocalMap& local, const BaseMap& bases) {
  // A rename keeps the file's inode, size and modification time; only its name and change time
  // differ. Pairing by size and time alone would take a new file with other content (an archive
  // extracted with its times kept) for the deleted one, and its content would never be sent.
  using Signature = std::tuple<std::int64_t, std::int64_t, std::int64_t>;  // inode, size, mtime
  std::map<Signature, std::vector<std::size_t>> uploads;
  std::map<Signature, std::vector<std::size_t>> deletions;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlanEntry& entry = plan[i];
    if (entry.action == PlanAction::Upload && bases.count(entry.path) == 0) {
      if (const LocalEntry* found = find_in(local, entry.path)) {
        uploads[{static_cast<std::int64_t>(found->inode), static_cast<std::int64_t>(found->size),
                 found->mtime_ns}]
            .push_back(i);
      }
    } else if (entry.action == PlanAction::DeleteRemote) {
      const state::BaseEntry* base = find_in(bases, entry.path);
      if (base != nullptr && base->local_size && has_exact_local_values(*base)) {
        deletions[{*base->local_inode, *base->local_size, *base->local_mtime_ns}].push_back(i);
      }
    }
  }

  std::vector<bool> drop(plan.size(), false);
  for (const auto& [signature, deleted] : deletions) {
    auto sent = uploads.find(signature);
    if (deleted.size() != 1 || sent == uploads.end() || sent->second.size() != 1) continue;
    PlanEntry& move = plan[sent->second.front()];
    move.action = PlanAction::Move;
    move.from = plan[deleted.front()].path;
    drop[deleted.front()] = true;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (drop[i]) continue;
    if (kept != i) plan[kept] = std::move(plan[i]);
    ++kept;
  }
  plan.resize(kept);
}

FolderLists decide_folders(const RemoteMap& remote, const LocalMap& local, const BaseMap& bases,
                           const std::vector<PlanEntry>& plan) {
  // Every folder above a file that is to be sent to the drive: such a folder must exist there.
  // A Move counts as well, since it writes its new path just as an upload does. So does a folder
  // made locally: its MKCOL would fail on a missing parent, and fail again at every pass.
  std::set<std::string> needed_on_drive;
  const auto need_parents_of = [&needed_on_drive](const std::string& path) {
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (!needed_on_drive.insert(path.substr(0, slash)).second) break;
    }
  };
  for (const PlanEntry& entry : plan) {
    if (entry.action == PlanAction::Upload || entry.action == PlanAction::Conflict ||
        entry.action == PlanAction::Move) {
      need_parents_of(entry.path);
    }
  }
  for (const auto& [key, entry] : local) {
    const webdav::RemoteEntry* remote_entry = find_in(remote, key);
    const state::BaseEntry* base = find_in(bases, key);
    const bool on_drive = remote_entry != nullptr && remote_entry->is_dir;
    const bool agreed = base != nullptr && base->is_dir;
    if (entry.is_dir && !on_drive && !agreed) need_parents_of(key);
  }

  FolderLists lists;
  for_each_key(remote, local, bases,
               [&](const std::string& key, const webdav::RemoteEntry* remote_entry,
                   const LocalEntry* local_entry, const state::BaseEntry* base) {
                 const bool r = remote_entry != nullptr && remote_entry->is_dir;
                 const bool l = local_entry != nullptr && local_entry->is_dir;
                 const bool b = base != nullptr && base->is_dir;
                 if (r && !l) {
                   (b ? lists.delete_remote : lists.create_local).push_back(key);
                 } else if (r && l) {
                   if (!b) lists.to_record.push_back(key);
                 } else if (l) {
                   if (b && needed_on_drive.count(key) == 0) {
                     lists.remove_local.push_back(key);
                   } else {
                     lists.create_remote.push_back(key);
                   }
                 } else if (b) {
                   lists.forget.push_back(key);
                 }
               });
  sort_parents_first(lists.create_local);
  sort_parents_first(lists.create_remote);
  sort_children_first(lists.remove_local);
  sort_children_first(lists.delete_remote);
  return lists;
}

Plan make_plan(const RemoteMap& remote, const LocalMap& local, const BaseMap& bases) {
  Plan plan;
  plan.files = decide_files(remote, local, bases);
  detect_moves(plan.files, local, bases);
  plan.folders = decide_folders(remote, local, bases, plan.files);
  return plan;
}

}  // namespace ombrix::sync
