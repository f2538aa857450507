/*
 * Helpers for acting on one recommendation: checking the caller's scope and reason, reading and
 * writing the loop state, finding a status, refusing proposals that cannot be executed, and
 * writing audit grains. Failures travel as LoopError values inside LoopResult, and errors from the
 * substrate are passed on except where lookup_status turns them into NotFound. lookup_status may
 * add entries to the state it is given, but only in memory; they last only if the caller then
 * hands that state to store_persisted.
 */
#include "loop/engine/lifecycle.hpp"

#include <array>

#include "core/text/trim.hpp"

namespace kelno::loop {
namespace {

constexpr std::string_view kAdvisoryEdit =
    "This recommendation is advisory: the engine cannot execute this edit. Make the change in the host. Dismiss "
    "it with REJECT \xE2\x80\xA6 BECAUSE while it is still pending, or approve it to acknowledge it and let it "
    "expire.";
constexpr std::string_view kAdvisoryFinding =
    "This finding is advisory: the engine cannot execute it. Act on its guidance. Dismiss it with REJECT "
    "\xE2\x80\xA6 BECAUSE while it is still pending, or approve it to acknowledge it and let it expire.";

// Uppercase digits are refused rather than folded, so one address cannot enter the status index
// under two spellings.
bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Only `text` is folded, and only its ASCII letters, so `upper_prefix` must already be in upper
// case: a lowercase letter in it could never match.
bool starts_with_folded(std::string_view text, std::string_view upper_prefix) {
  if (text.size() < upper_prefix.size()) return false;
  for (std::size_t i = 0; i < upper_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper_prefix[i]) return false;
  }
  return true;
}

}  // namespace

LoopResult<void> require_scope(std::span<const Scope> scopes, Scope wanted, std::string_view detail) {
  // Admin satisfies every wanted scope.
  if (has_scope(scopes, Scope::Admin) || has_scope(scopes, wanted)) return {};
  return std::unexpected(LoopError(LoopErrorKind::ScopeDenied, std::string(detail)));
}

LoopResult<std::string> validate_because(std::string_view because) {
  const std::string_view trimmed = core::trim_white_space(because);
  if (trimmed.empty()) return std::unexpected(LoopError(LoopErrorKind::InvalidProposal, "a BECAUSE reason is required"));
  // The limit applies after trimming and counts code points, not bytes: 500 two-byte letters pass
  // although they take 1000 bytes.
  if (code_point_count(trimmed) > 500) {
    return std::unexpected(LoopError(LoopErrorKind::InvalidProposal, "BECAUSE exceeds 500 chars"));
  }
  return std::string(trimmed);
}

LoopResult<Recommendation> load_rec(const SubstrateRead& substrate, std::string_view hash) {
  auto grain = substrate.grain(hash);
  if (!grain) return std::unexpected(grain.error());
  // The outer result reports a failed read, the inner one an absent grain, so callers can tell an
  // outage from an unknown hash.
  if (!*grain) return std::unexpected(LoopError(LoopErrorKind::NotFound, std::string(hash)));
  return Recommendation::from_fields(hash, (*grain)->fields);
}

LoopResult<LoopPersisted> load_persisted(const Substrate& substrate) {
  auto raw = substrate.load_state();
  if (!raw) return std::unexpected(raw.error());
  return LoopPersisted::from_value(*raw);
}

LoopResult<LoopPersisted> load_persisted(const Substrate& substrate, std::span<const std::string_view> focus) {
  auto raw = substrate.load_state_for(focus);
  if (!raw) return std::unexpected(raw.error());
  return LoopPersisted::from_value(*raw);
}

LoopResult<void> store_persisted(const Substrate& substrate, const LoopPersisted& state) {
  auto value = state.to_value();
  if (!value) return std::unexpected(value.error());
  return substrate.store_state(*value);
}

LoopResult<RecStatus> lookup_status(const Substrate& substrate, LoopPersisted& state, std::string_view hash) {
  const std::string key(hash);
  // The index is the authority: a known hash is answered without reading its grain.
  if (auto it = state.status_index.find(key); it != state.status_index.end()) return it->second;
  const auto not_found = [&] { return std::unexpected(LoopError(LoopErrorKind::NotFound, key)); };
  // A shortened or uppercase hash ends here, before any read of the substrate.
  if (!is_lower_hex64(hash)) return not_found();
  // Only a recommendation the loop itself stored counts; a read failure or
  // any other grain at this address is simply not one.
  auto grain = substrate.grain(hash);
  if (!grain || !*grain || (*grain)->grain_type != "recommendation" || (*grain)->ns != kLoopNamespace) {
    return not_found();
  }
  auto rec = Recommendation::from_fields(hash, (*grain)->fields);
  if (!rec) return not_found();
  // Indexing the grain lets the following lifecycle step find it like any other. A creator already
  // recorded is kept, since try_emplace does not overwrite.
  state.status_index[key] = RecStatus::Pending;
  state.creators.try_emplace(key, "engine:" + rec->analyzer);
  return RecStatus::Pending;
}

LoopResult<std::string> write_audit(const Substrate& substrate, const AuditRecord& record) {
  return substrate.put_grain(record.to_grain_spec(kLoopNamespace));
}

// The returned views point into `cal`, so its text must outlive them. "A\r\n\n B" gives "A" and
// "B".
std::vector<std::string_view> cal_lines(std::string_view cal) {
  std::vector<std::string_view> out;
  while (!cal.empty()) {
    const std::size_t end = cal.find('\n');
    std::string_view line = cal.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim_white_space(line);
    if (!line.empty()) out.push_back(line);
    // The last line has no line feed. Going on would compute npos + 1, which wraps to 0, and the
    // loop would never advance.
    if (end == std::string_view::npos) break;
    cal.remove_prefix(end + 1);
  }
  return out;
}

bool is_definition_statement(std::string_view line) {
  line = core::trim_white_space(line);
  return starts_with_folded(line, "DEFINE QUERY") || starts_with_folded(line, "DEFINE TEMPLATE");
}

// A CAL proposal passes whatever its kind, and an edit is refused whatever its kind; the kind
// matters only for data proposals.
LoopResult<void> ensure_executable(ActionKind kind, const Proposal& proposal) {
  if (std::holds_alternative<CalProposal>(proposal)) return {};
  if (std::holds_alternative<EditProposal>(proposal)) {
    return std::unexpected(LoopError(LoopErrorKind::InvalidProposal, std::string(kAdvisoryEdit)));
  }
  if (is_revision(kind)) return {};
  // std::get throws on another alternative, so the CAL and edit cases must have returned before
  // this line.
  const Json& data = std::get<DataProposal>(proposal).data;
  if (auto it = data.find("revert_of"); it != data.end() && it->is_string()) return {};
  return std::unexpected(LoopError(LoopErrorKind::InvalidProposal, std::string(kAdvisoryFinding)));
}

// Skipped values leave no gap, so positions in the output need not match positions in `results`.
std::vector<std::string> created_hashes_of(const std::vector<core::Json>& results) {
  std::vector<std::string> out;
  for (const core::Json& value : results) {
    if (!value.is_object()) continue;
    auto it = value.find("hash");
    if (it != value.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted: the two bytes C3 A9
    // count once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view code_point_prefix(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls just before the lead byte of code point n + 1, so no character is split. For
      // C3 A9 61 and n = 1 it is made at index 2. Text with n or fewer code points is returned
      // whole.
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace kelno::loop
