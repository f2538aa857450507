#pragma once
// Makes erased identities unrecoverable from the anonymization gate: their
// mappings leave every live session (of every namespace), the vault seeds
// and the namespace's sealed vault rows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

// The number of session mappings and vault rows removed. Does nothing (0)
// when the gate is not engaged. A vault row that cannot be opened ends the
// scrub with its error; rows deleted before stay deleted. Rows whose token
// holds ':' are never read or deleted: their key cannot be told apart from
// a row of a namespace that extends this one.
Result<std::uint64_t> scrub_anon_identities(Kelno& store, std::string_view ns, const std::vector<std::string>& values);

}  // namespace kelno::store
