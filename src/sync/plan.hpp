// The decisions of a sync pass: from what the drive holds, what the sync root holds and the bases
// (the last state both sides agreed on), the action for every file (local renames turned into
// moves) and the six folder lists. Pure functions over values, and a PlanBuilder that takes the
// same values one path at a time, so that a large tree is never held three times over; safe
// from any thread. The pass (sync/pass.cpp) feeds the builder and carries the plan out.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "state/state_db.hpp"
#include "sync/local_tree.hpp"
#include "sync/path_table.hpp"
#include "webdav/remote_entry.hpp"

namespace ombrix::sync {

// All three keyed by drive path. A base's own `path` may be left empty there: the key is its
// path, and a large tree need not hold every path twice.
using RemoteMap = std::map<std::string, webdav::RemoteEntry>;
using BaseMap = std::map<std::string, state::BaseEntry>;

enum class PlanAction { Download, Upload, Conflict, DeleteLocal, DeleteRemote, Move };
// "Download", "Upload", ... (for logs and test output).
std::string_view to_string(PlanAction action);

// One file action. Its paths view text kept elsewhere, which outlives the plan: the keys of the
// maps the plan was made from, the tables the pass fed its builder from, or the plan's own text.
// A plan of 100,000 downloads is then 40 bytes an action, not a copy of every path.
struct PlanEntry {
  std::string_view path;
  PlanAction action = PlanAction::Download;
  std::string_view from;  // Move only: the drive path the file comes from

  bool operator==(const PlanEntry&) const = default;
};
// A deque: a large plan grows without ever being held twice while it is copied to a larger block.
using PlanEntries = std::deque<PlanEntry>;

// Folder keys by what must happen to them. The lists of folders to create are sorted parents
// first, those to remove or delete children first (by the number of "/", ties in key order).
struct FolderLists {
  std::vector<std::string> to_record;      // on both sides, no base yet
  std::vector<std::string> create_local;   // on the drive only, never agreed
  std::vector<std::string> create_remote;  // local only, never agreed or still needed on the drive
  std::vector<std::string> remove_local;   // deleted on the drive, still local
  std::vector<std::string> delete_remote;  // deleted locally, still on the drive
  std::vector<std::string> forget;         // gone from both sides

  bool operator==(const FolderLists&) const = default;
};

struct Plan {
  PlanEntries files;  // in key order
  FolderLists folders;
  TextStore text;  // the paths the builder was given to copy (PathText::Passing)
};

// The file actions, one per key whose kind (taken from the remote, local and base maps in that
// order) is a file, by the decision table: with R, L, B the presence of each side and "unchanged"
// meaning equal to the base to the byte and the second and, where the base keeps them, the same
// entity tag on the drive and the same nanosecond times and inode locally,
//   R L !B: Conflict          R L B: none, Upload (local changed), Download (remote changed),
//                                    Conflict (both changed)
//   R !L !B: Download         R !L B: DeleteRemote (remote unchanged), Download (changed)
//   !R L !B: Upload           !R L B: DeleteLocal (local unchanged), Upload (changed)
//   !R !L B: none (the base row stays).
// The entries view the maps' keys.
PlanEntries decide_files(const RemoteMap& remote, const LocalMap& local, const BaseMap& bases);

// Turns a local rename into one Move: an Upload without base and a DeleteRemote whose base holds
// the same local inode, size and nanosecond modification time become a Move of the new path from
// the old one, when that (inode, size, time) names exactly one path on each side. A base without
// an inode (written before it was kept) never pairs; ambiguous groups stay uploads and deletions.
void detect_moves(PlanEntries& plan, const LocalMap& local, const BaseMap& bases);

// The folder lists, by the presence of a folder on the drive (r), locally (l) and in the bases
// (b): r l !b record; r !l b delete on the drive; r !l !b create locally; !r l !b create on the
// drive; !r l b create on the drive again when a file below it is to be sent (Upload, Conflict or
// Move) or a folder below it is new locally (!r l !b), remove locally otherwise; !r !l b forget.
FolderLists decide_folders(const RemoteMap& remote, const LocalMap& local, const BaseMap& bases,
                           const PlanEntries& plan);

// decide_files, detect_moves, then decide_folders. The plan views the maps' keys: keep the maps
// while it is used.
Plan make_plan(const RemoteMap& remote, const LocalMap& local, const BaseMap& bases);

// make_plan over values given one path at a time: add() takes every path of the three sources
// once, in path order (byte order), with what each holds there (null when nothing); finish()
// gives the plan make_plan gives for the same values. Only what the plan needs is kept: the
// actions, the folder lists, and for the moves the (inode, size, time) of the candidates.
class PlanBuilder {
 public:
  // Where the text of a path given to add() lives: in something that outlives the plan (the plan
  // then views it), or in something that does not (the plan keeps a copy).
  enum class PathText { Lasting, Passing };

  PlanBuilder();
  ~PlanBuilder();
  PlanBuilder(PlanBuilder&&) noexcept;
  PlanBuilder& operator=(PlanBuilder&&) noexcept;

  void add(std::string_view path, const webdav::RemoteEntry* remote, const LocalEntry* local,
           const state::BaseEntry* base, PathText text);
  Plan finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ombrix::sync
