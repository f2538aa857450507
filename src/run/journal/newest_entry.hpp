#pragma once
// One effect's journal entry read from the end of the run's journal rather
// than from its beginning: what an answer to a client ask needs to know of
// the ask's effect (its intent, and whether a result is stored already),
// at the cost of the records written since the ask was raised.
//
// The run's Tool records (every effect record is one) are read newest
// first until the key's newest intent. The entry is the one `load` merges
// for the key: that intent, and the newest result stored after it. A
// result stored before the newest intent of its key is not looked for: the
// journal writers write a key's intent before any result of it, and a
// dangling intent written again carries no result before it. A key with no
// intent is read to the journal's beginning, and its entry is then the one
// `load` makes of its results alone (its first record stands for the
// intent).
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "core/result.hpp"
#include "run/journal/journal_view.hpp"
#include "run_core/journal_key.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

// None when the journal holds no record of `key`. The caller holds the
// store lock for the whole call.
core::Result<std::optional<JournalEntry>> newest_entry(store::Kelno& store, std::string_view run_ns,
                                                       std::string_view run_id, const run_core::JournalKey& key);

// The same for several keys in one pass newest first, which ends at the
// oldest of their newest intents; a key the journal holds no record of is
// left out.
core::Result<std::map<run_core::JournalKey, JournalEntry>> newest_entries(
    store::Kelno& store, std::string_view run_ns, std::string_view run_id, const std::set<run_core::JournalKey>& keys);

}  // namespace kelno::run::journal
