/*
 * Refuses a bundle that would put clear values into a namespace whose ingress policy here
 * pseudonymizes what it stores, unless the bundle's own meta declares the same for that namespace.
 * The declared namespaces are gathered first, then the records are walked in file order and the
 * first offending grain ends the check. Nothing is imported here, and the refusal says so to the
 * caller, so the check has to come before the bundle's first write.
 */
#include "store/edges/bundle_ingress.hpp"

#include <map>
#include <set>
#include <string>

#include "core/anon/anon_policy.hpp"
#include "core/json/debug_quote.hpp"
#include "core/record/field_scan.hpp"
#include "core/record/grain_reader.hpp"
#include "store/governance/ingress_transform.hpp"
#include "store/write/legal_hold.hpp"

namespace kelno::store {
namespace {

constexpr std::string_view kPolicyPrefix = "anon:";

// The namespaces (in NFC) the bundle's own declarations pseudonymize at
// ingress.
std::set<std::string, std::less<>> pseudonymized_by_the_bundle(const Bundle& bundle) {
  std::set<std::string, std::less<>> out;
  for (const auto& [key, value] : bundle.meta) {
    if (!key.starts_with(kPolicyPrefix)) continue;
    // A declaration that does not parse vouches for nothing: its namespace stays out of the set,
    // as it does under any mode but these two.
    auto policy = core::anon::AnonPolicy::from_json(value);
    if (policy && (policy->mode == "ingress" || policy->mode == "both"))
      out.insert(key_namespace(std::string_view(key).substr(kPolicyPrefix.size())));
  }
  return out;
}

// `index` is the position in bundle.records, counted from 0 with tombstones included: a grain
// after two tombstones is record 2.
core::KelnoError clear_values_refused(std::size_t index, const core::Hash& hash, std::string_view ns) {
  std::string message = "bundle record " + std::to_string(index) + " (" + hash.to_hex() + ") is a grain for ";
  core::append_quote_debug(message, ns);
  message.append(
      ", which pseudonymizes what it stores (an ingress policy), but the bundle comes from a memory that did not "
      "pseudonymize it: its values would be stored in the clear, and a record keeps the bytes its address names. "
      "Import it into a namespace without the policy, or give the source memory the same policy before it is "
      "bundled \u2014 refusing the whole bundle, nothing was imported");
  return core::KelnoError::validation(std::move(message));
}

}  // namespace

core::Result<void> check_bundle_ingress(Kelno& store, const Bundle& bundle) {
  const auto pseudonymized = pseudonymized_by_the_bundle(bundle);
  // Whether a namespace refuses this bundle's records, asked once each.
  std::map<std::string, bool, std::less<>> refuses;
  for (std::size_t i = 0; i < bundle.records.size(); ++i) {
    const BundleRecord& r = bundle.records[i];
    if (r.blob.empty()) continue;  // a tombstone stores nothing
    const std::span<const std::uint8_t> bytes(r.blob);
    // The header scan answers as the decode would; a record it cannot
    // vouch for is decoded.
    std::string ns;
    if (auto scan = core::FieldScan::read(bytes)) {
      // A grain without a namespace is judged as "shared"; the decode below must use the same
      // default, or the verdict would depend on how the record was read.
      ns = scan->get_str("namespace").value_or("shared");
    } else {
      auto grain = core::deserialize_blob(bytes);
      if (!grain) continue;  // parse_bundle refused what does not decode
      ns = grain->get_str("namespace").value_or("shared");
    }
    auto it = refuses.find(ns);
    if (it == refuses.end()) {
      KELNO_TRY(bool active, ingress_active(store, ns));
      // With a policy active here, a namespace the bundle declares gives false and passes, an
      // undeclared one gives true; without a policy both pass.
      it = refuses.emplace(ns, active && !pseudonymized.contains(ns)).first;
    }
    if (it->second) return std::unexpected(clear_values_refused(i, r.hash, ns));
  }
  return {};
}

}  // namespace kelno::store
