// The bases of a state database in path order, read a chunk at a time, so that a pass over a
// large tree never holds every row at once. Owned by one pass and used by its thread only; each
// chunk is one statement under the database's lock, which is not held between chunks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "state/state_db.hpp"

namespace ombrix::state {

class BaseCursor {
 public:
  static constexpr std::size_t kChunkRows = 512;

  // Reads the first chunk.
  explicit BaseCursor(const StateDb& db, std::size_t chunk_rows = kChunkRows);

  // True past the last row, and after a failure to read (error() says which).
  bool done() const { return at_ >= rows_.size(); }
  // The current row; only while !done().
  const BaseEntry& current() const { return rows_[at_]; }
  // Moves to the next row, reading the next chunk when this one is used up.
  void next();
  // The failure that ended the reading early, if any: the rows given so far are not all.
  const std::optional<AppError>& error() const { return error_; }

 private:
  void read_chunk(const std::string& after);

  const StateDb& db_;
  std::size_t chunk_rows_;
  std::vector<BaseEntry> rows_;
  std::size_t at_ = 0;
  bool last_chunk_ = false;
  std::optional<AppError> error_;
};

}  // namespace ombrix::state
