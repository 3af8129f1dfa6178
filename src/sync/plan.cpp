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
const typename Map::mapped_type* find_in(const Map& map, std::string_view key) {
  auto it = map.find(std::string(key));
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

// Parents first (fewer "/" first) or children first (more "/" first), ties in key order.
void sort_by_depth(std::vector<std::string>& keys, bool parents_first) {
  std::sort(keys.begin(), keys.end(), [parents_first](const std::string& a, const std::string& b) {
    const std::size_t depth_a = slash_count(a);
    const std::size_t depth_b = slash_count(b);
    if (depth_a == depth_b) return a < b;
    return parents_first ? depth_a < depth_b : depth_a > depth_b;
  });
}

// What a rename keeps: the file's inode, size and modification time; only its name and change
// time differ. Pairing by size and time alone would take a new file with other content (an
// archive extracted with its times kept) for the deleted one, and its content would never be
// sent.
using Signature = std::tuple<std::int64_t, std::int64_t, std::int64_t>;  // inode, size, mtime

// The plan's uploads of a path without base and its drive deletions of a base that holds the
// exact local values, by signature: the candidates of detect_moves.
class MoveCandidates {
 public:
  void consider(std::size_t index, PlanAction action, const LocalEntry* local,
                const state::BaseEntry* base) {
    if (action == PlanAction::Upload && base == nullptr && local != nullptr) {
      uploads_[{static_cast<std::int64_t>(local->inode), static_cast<std::int64_t>(local->size),
                local->mtime_ns}]
          .push_back(index);
    } else if (action == PlanAction::DeleteRemote && base != nullptr && base->local_size &&
               has_exact_local_values(*base)) {
      deletions_[{*base->local_inode, *base->local_size, *base->local_mtime_ns}].push_back(index);
    }
  }

  // A signature naming exactly one path on each side is a move.
  void apply(PlanEntries& plan) const {
    std::vector<bool> drop(plan.size(), false);
    for (const auto& [signature, deleted] : deletions_) {
      auto sent = uploads_.find(signature);
      if (deleted.size() != 1 || sent == uploads_.end() || sent->second.size() != 1) continue;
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

 private:
  std::map<Signature, std::vector<std::size_t>> uploads_;
  std::map<Signature, std::vector<std::size_t>> deletions_;
};

// decide_folders one key at a time. A folder deleted on the drive but still local and agreed
// (!r l b) waits for the end: whether it is made again on the drive depends on what lies below.
class FolderDecider {
 public:
  void add(std::string_view key, const webdav::RemoteEntry* remote_entry,
           const LocalEntry* local_entry, const state::BaseEntry* base) {
    const bool r = remote_entry != nullptr && remote_entry->is_dir;
    const bool l = local_entry != nullptr && local_entry->is_dir;
    const bool b = base != nullptr && base->is_dir;
    // A folder made locally: its MKCOL would fail on a missing parent, and fail again at every
    // pass.
    if (l && !r && !b) need_parents_of(key);
    if (r && !l) {
      (b ? lists_.delete_remote : lists_.create_local).emplace_back(key);
    } else if (r && l) {
      if (!b) lists_.to_record.emplace_back(key);
    } else if (l) {
      (b ? deleted_on_drive_ : lists_.create_remote).emplace_back(key);
    } else if (b) {
      lists_.forget.emplace_back(key);
    }
  }

  FolderLists finish(const PlanEntries& plan) && {
    // Every folder above a file that is to be sent to the drive must exist there. A Move counts
    // as well, since it writes its new path just as an upload does.
    for (const PlanEntry& entry : plan) {
      if (entry.action == PlanAction::Upload || entry.action == PlanAction::Conflict ||
          entry.action == PlanAction::Move) {
        need_parents_of(entry.path);
      }
    }
    for (std::string& key : deleted_on_drive_) {
      (needed_on_drive_.count(key) == 0 ? lists_.remove_local : lists_.create_remote)
          .push_back(std::move(key));
    }
    sort_by_depth(lists_.create_local, /*parents_first=*/true);
    sort_by_depth(lists_.create_remote, /*parents_first=*/true);
    sort_by_depth(lists_.remove_local, /*parents_first=*/false);
    sort_by_depth(lists_.delete_remote, /*parents_first=*/false);
    return std::move(lists_);
  }

 private:
  void need_parents_of(std::string_view path) {
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (!needed_on_drive_.emplace(path.substr(0, slash)).second) break;
    }
  }

  std::set<std::string, std::less<>> needed_on_drive_;
  std::vector<std::string> deleted_on_drive_;
  FolderLists lists_;
};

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

PlanEntries decide_files(const RemoteMap& remote, const LocalMap& local, const BaseMap& bases) {
  PlanEntries plan;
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

void detect_moves(PlanEntries& plan, const LocalMap& local, const BaseMap& bases) {
  MoveCandidates candidates;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    candidates.consider(i, plan[i].action, find_in(local, plan[i].path),
                        find_in(bases, plan[i].path));
  }
  candidates.apply(plan);
}

FolderLists decide_folders(const RemoteMap& remote, const LocalMap& local, const BaseMap& bases,
                           const PlanEntries& plan) {
  FolderDecider decider;
  for_each_key(remote, local, bases,
               [&decider](const std::string& key, const webdav::RemoteEntry* remote_entry,
                          const LocalEntry* local_entry, const state::BaseEntry* base) {
                 decider.add(key, remote_entry, local_entry, base);
               });
  return std::move(decider).finish(plan);
}

struct PlanBuilder::State {
  PlanEntries files;
  TextStore text;
  MoveCandidates moves;
  FolderDecider folders;
};

PlanBuilder::PlanBuilder() : state_(std::make_unique<State>()) {}
PlanBuilder::~PlanBuilder() = default;
PlanBuilder::PlanBuilder(PlanBuilder&&) noexcept = default;
PlanBuilder& PlanBuilder::operator=(PlanBuilder&&) noexcept = default;

void PlanBuilder::add(std::string_view path, const webdav::RemoteEntry* remote,
                      const LocalEntry* local, const state::BaseEntry* base, PathText text) {
  if (!is_folder_key(remote, local, base)) {
    if (std::optional<PlanAction> action = decide_file(remote, local, base)) {
      const std::string_view kept =
          text == PathText::Lasting ? path : std::string_view(state_->text.add(path), path.size());
      state_->files.push_back(PlanEntry{kept, *action, {}});
      state_->moves.consider(state_->files.size() - 1, *action, local, base);
    }
  }
  state_->folders.add(path, remote, local, base);
}

Plan PlanBuilder::finish() && {
  Plan plan;
  state_->moves.apply(state_->files);
  plan.folders = std::move(state_->folders).finish(state_->files);
  plan.files = std::move(state_->files);
  plan.text = std::move(state_->text);
  return plan;
}

Plan make_plan(const RemoteMap& remote, const LocalMap& local, const BaseMap& bases) {
  PlanBuilder builder;
  for_each_key(remote, local, bases,
               [&builder](const std::string& key, const webdav::RemoteEntry* remote_entry,
                          const LocalEntry* local_entry, const state::BaseEntry* base) {
                 builder.add(key, remote_entry, local_entry, base, PlanBuilder::PathText::Lasting);
               });
  return std::move(builder).finish();
}

}  // namespace ombrix::sync
