/*
 * Turns pack entries into final grains and works out their addresses without a store.
 * prepare_entries fills in fields that become part of the built grain, so it has to run before
 * resolve_addresses, which walks the entries in order and keeps a map from entry id to hash for
 * later entries to refer to. Both change the entries in place, so a caller that goes on to store
 * them uses the same fields that were hashed.
 */
#include "pack/addressing.hpp"

#include <map>

#include "cal/builder/build_grain.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"

namespace kelno::pack {
namespace {

using Minted = std::map<std::string, std::string, std::less<>>;

// The name a string references, when it is a grain reference.
std::optional<std::string_view> reference_name(const std::string& text) {
  if (text.size() < 6 || !text.starts_with("grain:")) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(6);
  // A second colon means the text is not a reference: "grain:a" yields "a", while "grain:a:b" is
  // left as it stands.
  if (rest.find(':') != std::string_view::npos) return std::nullopt;
  return rest;
}

PackResult<void> walk_refs(core::Json& value, const Minted& minted, const std::string& file) {
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) KELNO_TRY_VOID(walk_refs(item, minted, file));
    return {};
  }
  if (!value.is_string()) return {};
  auto name = reference_name(value.get_ref<const std::string&>());
  if (!name) return {};
  auto found = minted.find(*name);
  if (found == minted.end()) {
    return std::unexpected(PackError::unresolved(
        file + ": names grain:" + std::string(*name) +
        ", which no earlier grain in this pack minted \xE2\x80\x94 a reference is a content address, so the grain it "
        "names must be built first; list it earlier in \"grains\""));
  }
  // The whole string becomes the bare hex. `name` is a view into the old string, so it must not be
  // used after this assignment.
  value = found->second;
  return {};
}

}  // namespace

PackResult<void> prepare_entries(std::vector<Entry>& entries, const std::optional<std::string>& default_ns,
                                 std::int64_t now_ms) {
  for (Entry& entry : entries) {
    if (!entry.fields.contains("namespace")) {
      if (default_ns) entry.fields["namespace"] = *default_ns;
    } else {
      const core::Json& ns = entry.fields["namespace"];
      if (!ns.is_string() || ns.get_ref<const std::string&>().empty()) {
        return std::unexpected(PackError::invalid(entry.file +
                                                  ": the grain's \"namespace\" must be a non-empty text, got " +
                                                  core::write_sorted(ns)));
      }
    }
    if (!entry.fields.contains("created_at")) entry.fields["created_at"] = now_ms;
  }
  return {};
}

PackResult<std::vector<GrainRow>> resolve_addresses(std::vector<Entry>& entries) {
  Minted minted;
  std::vector<GrainRow> rows;
  rows.reserve(entries.size());
  std::optional<PackError> mismatch;
  for (Entry& entry : entries) {
    for (auto& [key, value] : entry.fields.items()) {
      (void)key;
      KELNO_TRY_VOID(walk_refs(value, minted, entry.file));
    }
    auto hash = cal::build_grain_from_json(entry.grain_type, entry.fields, cal::AddressSink{});
    if (!hash) return std::unexpected(PackError::invalid(entry.file + ": " + hash.error().to_string()));
    std::string hex = hash->to_hex();
    // Recorded only after the build, so an entry's reference to its own id does not find its own
    // hash. If an id repeats, later references get the newest hash.
    minted[entry.id] = hex;
    // Compared as written, so the declared hash must already be bare lowercase hex. Building goes
    // on after a mismatch, and an unresolved reference or failed build further down is reported
    // instead of it.
    if (entry.expected_hash && *entry.expected_hash != hex && !mismatch)
      mismatch = PackError::hash_mismatch(entry.file, *entry.expected_hash, hex);
    rows.push_back({entry.file, entry.grain_type, std::move(hex)});
  }
  if (mismatch) return std::unexpected(std::move(*mismatch));
  return rows;
}

std::string normalize_hash(std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  while (t.starts_with("cas://")) t.remove_prefix(6);
  while (t.starts_with("sha256:")) t.remove_prefix(7);
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kelno::pack
