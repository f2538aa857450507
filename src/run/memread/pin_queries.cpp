#include "run/memread/pin_queries.hpp"

namespace kelno::run::memread {

run_core::RunResult<void> pin_queries(Reads& reads, store::Kelno&) {
  for (const auto& [node, decl] : reads) {
    if (decl.value("op", "") != "query") continue;
    return std::unexpected(run_core::RunError::saved_query_unservable(
        node, decl.value("name", ""), "saved queries cannot be served by this build yet"));
  }
  return {};
}

}  // namespace kelno::run::memread
