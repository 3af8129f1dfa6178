/*
 * Walks the bases in path order one chunk at a time. When a full chunk is used up, next() reads
 * the following chunk, starting after its last path.
 */
#include "state/base_cursor.hpp"

#include <algorithm>
#include <utility>

namespace ombrix::state {

BaseCursor::BaseCursor(const StateDb& db, std::size_t chunk_rows)
    : db_(db), chunk_rows_(std::max<std::size_t>(chunk_rows, 1)) {
  read_chunk("");
}

void BaseCursor::next() {
  if (done()) return;
  if (++at_ < rows_.size() || last_chunk_) return;
  const std::string after = std::move(rows_.back().path);
  read_chunk(after);
}

void BaseCursor::read_chunk(const std::string& after) {
  rows_.clear();
  at_ = 0;
  Result<std::vector<BaseEntry>> rows = db_.load_after(after, chunk_rows_);
  if (!rows) {
    error_ = rows.error();
    last_chunk_ = true;
    return;
  }
  rows_ = *std::move(rows);
  // A full chunk may have more rows after it. When the rows end exactly at the chunk size, one
  // more read returns none and ends the walk.
  last_chunk_ = rows_.size() < chunk_rows_;
}

}  // namespace ombrix::state
