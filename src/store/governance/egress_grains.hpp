#pragma once
// The egress transform of decoded grains: identity fields ("subject",
// "user_id", "observer_id", "observer") become the session's tokens for the category
// "person", and every sensitive span in the other string values is replaced
// as the namespace's policy says. Structural fields ("run_id", "parent",
// "node_id", "namespace", "session_id") are never rewritten, at any depth.
// Mode "audit" changes nothing but still scans, so a missing or failing
// detector fails the read exactly as it would in the other modes.
//
// Only the field map is rewritten; the address and header stay as decoded,
// so a transformed grain no longer matches its address.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/anon/session_anonymizer.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

struct AnonGate;

// Rewrites `grains` in place under each grain's effective policy (`ns`, when
// given, stands for every grain's namespace). On an error the grains already
// rewritten stay so in the list and the caller must discard the whole list;
// remembered identities, sessions and consumed vault seeds stay in the gate.
core::Result<void> egress_grains(AnonGate& gate, std::optional<std::string_view> ns,
                                 std::vector<core::DeserializedGrain>& grains);

core::Result<void> transform_grain(core::anon::SessionAnonymizer& session, core::DeserializedGrain& grain,
                                   const std::vector<std::string>& known, const core::anon::DetectorBackends& backends);

// Strings are scanned and rewritten only when something was replaced (an
// untouched string keeps its exact bytes); arrays element by element;
// objects in key order, skipping structural keys.
core::Result<void> transform_value_tree(core::anon::SessionAnonymizer& session, nlohmann::json& value,
                                        const std::vector<std::string>& known,
                                        const core::anon::DetectorBackends& backends);

// Every string leaf, borrowed: arrays in order, objects in key order with no
// key skipped.
std::vector<const std::string*> string_leaves(const nlohmann::json& value);

// Rewrites texts in place under the effective egress policy of `ns`: with a
// category each text is one identity value of it, without one each text is
// free text whose detected identities are replaced. Same failure rule as
// egress_grains: on an error the caller discards the texts.
core::Result<void> egress_texts(AnonGate& gate, std::string_view ns, std::optional<std::string_view> category,
                                std::vector<std::string>& texts);

}  // namespace kelno::store
