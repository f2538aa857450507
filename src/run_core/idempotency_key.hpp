#pragma once
// The key a tool receives as KELNO_IDEMPOTENCY_KEY: SHA-256, as 64 lower-case
// hex digits, over
//   run_id 1F task_path 1F node 1F attempt 1F effect_seq 1F input
// with the two numbers in decimal and the input as compact JSON with object
// keys in byte order. The same effect and input give the same key in every
// leg of a run and in every process, so a re-dispatched effect (and a
// re-executed module in shadow replay) carries the key of the first try.
#include <string>

#include "core/json/json_value.hpp"
#include "run_core/journal_key.hpp"

namespace kelno::run_core {

std::string idempotency_key(const JournalKey& key, const core::Json& input);

}  // namespace kelno::run_core
