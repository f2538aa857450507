#pragma once
// The dictionary and vocabulary ids a write was handed while it ran, from
// the handle's caches or from the server: every id it may store in a row.
// Where other processes erase (shared_schema_db.hpp), a write that finds
// ids were retired since its caches were filled asks the server about
// these ids alone, and goes on when none of them was retired: an erasure
// that touched none of its terms costs it nothing.
#include <cstdint>
#include <vector>

namespace kelno::store {

class NamedIds {
 public:
  // Collecting begins with the outermost write and ends with it; a write
  // run inside another adds to what the outer one collected.
  void begin() {
    if (depth_++ == 0) {
      terms_.clear();
      tokens_.clear();
    }
  }
  void end() {
    if (depth_ > 0) --depth_;
  }
  bool collecting() const { return depth_ > 0; }
  void term(std::int64_t id) {
    if (depth_ > 0) terms_.push_back(id);
  }
  void token(std::int64_t id) {
    if (depth_ > 0) tokens_.push_back(id);
  }
  const std::vector<std::int64_t>& terms() const { return terms_; }
  const std::vector<std::int64_t>& tokens() const { return tokens_; }

 private:
  int depth_ = 0;
  std::vector<std::int64_t> terms_;
  std::vector<std::int64_t> tokens_;
};

// Collects for the scope of one write attempt.
class NamingIds {
 public:
  explicit NamingIds(NamedIds& ids) : ids_(ids) { ids_.begin(); }
  ~NamingIds() { ids_.end(); }
  NamingIds(const NamingIds&) = delete;
  NamingIds& operator=(const NamingIds&) = delete;

 private:
  NamedIds& ids_;
};

}  // namespace kelno::store
