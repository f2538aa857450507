#pragma once
// The context of a run: the JSON value its nodes read and their outputs are
// merged into. It grows with the run, so it is shared rather than copied: an
// effect input made from it holds the same value, and a change made while
// such an input is alive copies it first.
//
// It also notes which members changed since its checkpoint form was last
// taken (CheckpointForms), so that the next form costs what changed rather
// than the whole context. The note is bookkeeping, not part of the value:
// two contexts are equal when their values are.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/json/json_value.hpp"

namespace kelno::run_core {

class RunContext {
 public:
  RunContext();
  explicit RunContext(core::Json value);

  const core::Json& json() const { return *value_; }
  // The value as it is now; later changes to the context do not reach it.
  std::shared_ptr<const core::Json> share() const { return value_; }

  // The whole value becomes `value`.
  void assign(core::Json value);
  // Sets one member; the context must be an object.
  void set(const std::string& key, core::Json value);
  // Removes one member when the context is an object that has it.
  void erase(const std::string& key);

  // The members changed since the form marked `stamp` was taken; none when
  // the context was not marked with `stamp` since (read from a record, or
  // marked by another form), or when it was replaced whole.
  const std::set<std::string>* changed_since(std::uint64_t stamp) const {
    return stamp != 0 && stamp_ == stamp && !whole_ ? &changed_ : nullptr;
  }
  // A form of this value was taken and marked `stamp`.
  void mark(std::uint64_t stamp);

  friend bool operator==(const RunContext& a, const RunContext& b) { return a.json() == b.json(); }

 private:
  core::Json& writable();

  std::shared_ptr<core::Json> value_;
  std::uint64_t stamp_ = 0;
  bool whole_ = true;
  std::set<std::string> changed_;
};

}  // namespace kelno::run_core
