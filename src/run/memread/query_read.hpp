#pragma once
// The "query" memory read: the saved-query body pinned at run start, checked
// against its recorded hash, run with the read's parameters through a fresh
// executor confined to the read's namespace.
#include <expected>
#include <string>
#include <utility>

#include "core/json/json_value.hpp"
#include "run_core/fail_cause.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::run::memread {

struct QueryReadFailure {
  run_core::FailCause cause;
  std::string message;
};

// (result, read record) or the failure with its full message.
std::expected<std::pair<core::Json, core::Json>, QueryReadFailure> read_saved_query(const cal::KelnoFacade& facade,
                                                                                    const std::string& ns,
                                                                                    const core::Json& decl,
                                                                                    const core::Json& input);

}  // namespace kelno::run::memread
