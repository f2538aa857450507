#pragma once
// Declaring, clearing, listing and loading the per-namespace anonymization
// policies. The rows "anon:<ns>" are file truth (the namespace exactly as the
// caller gave it, the value the policy's written form); the gate keeps their
// parsed form, and every anonymizing path asks the gate, never the file.
//
// The policy row and the reader stamp are one transaction; the reload that
// follows is a step of its own, so a failure there leaves the row in the
// file and the gate is refreshed by the next successful reload.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/anon/anon_policy.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

// Refusals in this order, every one before anything is written (so also on
// a read-only handle): a blank namespace, a namespace pattern, the policy's
// own reading and validation error (a vault placeholder holding ':' among them),
// key material the policy needs and the handle lacks. Then the row, the
// "min_reader_version" stamp (only ever raised) and a reload, whose result
// is the result.
Result<void> set_anon_policy(Kelno& store, std::string_view ns, std::string_view policy_json);

// Deletes the row (a missing row is no error) and reloads.
Result<void> clear_anon_policy(Kelno& store, std::string_view ns);

// (namespace, mode) of every policy the gate holds, by namespace bytes.
std::vector<std::pair<std::string, std::string>> anon_declared(Kelno& store);

// Every declared policy as the file holds it, by namespace bytes. One row
// that does not read fails the whole listing: "anon:{} policy row is
// unreadable: {}".
Result<std::vector<std::pair<std::string, core::anon::AnonPolicy>>> anon_policies(Kelno& store);

// The mode of the policy in force for egress of `ns`, or none; the gate's
// policy failure while a row is unreadable.
Result<std::optional<std::string>> anon_active_mode(Kelno& store, std::string_view ns);

// A copy of the identities the gate knows for `ns`.
std::vector<std::string> anon_known_identities(Kelno& store, std::string_view ns);

// Rebuilds the gate's policies from the "anon:" rows. A row that does not
// parse is not entered; its text becomes `policy_error` (the last one met
// wins) and the reload still succeeds. With a vault key, the vault rows of
// every vault-enabled namespace replace that namespace's seeds. The
// namespace's identities are added to its known identities: its subjects
// (at most 1024), then the user and observer values of its newest records.
// Seeds and known identities of namespaces whose policy has gone are kept.
Result<void> reload_anon_policies(Kelno& store);

// The same learning of identities for every registered namespace: what the
// egress floor covers once it is raised.
Result<void> learn_all_identities(Kelno& store);

}  // namespace kelno::store
