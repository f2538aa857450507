#include "store/recall/term_names.hpp"

#include "store/kelno.hpp"

namespace kelno::store {
namespace {

constexpr std::string_view kTermById = "SELECT term FROM terms WHERE id = ?1";

}  // namespace

core::Result<std::optional<std::string>> TermNames::operator()(std::int64_t id) {
  if (auto it = known_.find(id); it != known_.end()) return it->second;
  KELNO_TRY(auto text, store_.db().lookup_term_str(id));
  if (!text) {
    // A backend that leaves the dictionary to the store keeps it in the
    // terms table, indexed by id.
    KELNO_TRY(auto rows, store_.db().query_hot(kTermById, {id}));
    if (!rows.empty()) {
      if (auto stored = rows.front().text(0)) text = std::string(*stored);
    }
  }
  if (!text) {
    // Interned but not written yet.
    KELNO_TRY(text, store_.term_str(id));
  }
  known_.emplace(id, text);
  return text;
}

}  // namespace kelno::store
