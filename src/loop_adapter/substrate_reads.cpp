// Grain reads of the store-backed substrate: by kind, by address, the loop's
// own records, the address a loop grain would get, and embeddings.
#include <set>
#include <utility>

#include "core/grain/fact.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/record/grain_writer.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "loop_adapter/siphash.hpp"
#include "store/recall/change_feed.hpp"
#include "store/recall/embed_backend.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/history.hpp"
#include "store/recall/recent.hpp"
#include "store/recall/records_of_kind.hpp"
#include "store/recall/egress.hpp"

namespace kelno::loop_adapter {
namespace {

// An integer in the signed 64-bit range; fractions and larger unsigned
// values are not.
std::optional<std::int64_t> as_i64(const core::Json& value) {
  // The JSON library counts unsigned numbers as integers too, so they are kept out of this branch
  // and range-checked below. 2^63 gives none instead of wrapping to a negative number.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::string grain_ns(const core::DeserializedGrain& grain) {
  // A grain without a namespace text gives the empty string, and that is the namespace the rights
  // are then asked about.
  auto ns = grain.get_str("namespace");
  return ns ? std::string(*ns) : std::string();
}

std::optional<core::Json> json_object_of(std::string_view text) {
  auto parsed = core::parse_json(text);
  // Malformed text and valid JSON of another type both give none, so callers can skip the record
  // without telling the two apart.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Every text in a `derived_from` field (a text, or a list of them).
void collect_derived(const core::DeserializedGrain& grain, std::set<std::string, std::less<>>& out) {
  const nlohmann::json* field = grain.find("derived_from");
  if (field == nullptr) return;
  if (field->is_string()) {
    out.insert(field->get<std::string>());
  } else if (field->is_array()) {
    for (const auto& item : *field) {
      if (item.is_string()) out.insert(item.get<std::string>());
    }
  }
}

// The kinds a caller may ask for by name, matched exactly. Recommendations are missing here
// because grains_of_type answers them before it gets this far.
std::optional<core::GrainType> user_kind(std::string_view name) {
  using core::GrainType;
  if (name == "fact") return GrainType::Fact;
  if (name == "event") return GrainType::Event;
  if (name == "tool") return GrainType::Tool;
  if (name == "goal") return GrainType::Goal;
  if (name == "skill") return GrainType::Skill;
  if (name == "observation") return GrainType::Observation;
  if (name == "workflow") return GrainType::Workflow;
  return std::nullopt;
}

}  // namespace

LoopError we(const core::KelnoError& error) { return LoopError(LoopErrorKind::Substrate, error.to_string()); }
LoopError werr(std::string message) { return LoopError(LoopErrorKind::Substrate, std::move(message)); }

std::int64_t created_ms(const core::DeserializedGrain& grain) {
  // The field is in milliseconds while the header holds whole seconds, so the fallback loses the
  // fraction: a header of 12 gives 12000.
  if (auto at = grain.get_i64("created_at")) return *at;
  return static_cast<std::int64_t>(grain.header.created_at_sec) * 1000;
}

core::Json fields_object(const core::DeserializedGrain& grain) {
  // Started as an object so that a grain without fields gives {} and not null.
  core::Json out = core::Json::object();
  for (const auto& [name, value] : grain.fields) out[name] = value;
  return out;
}

// Namespace and time are passed in because callers have already worked them out for their own
// filters. superseded_by is left unset; grain() fills it in afterwards.
GrainRecord map_user_grain(const core::DeserializedGrain& grain, std::string ns, std::int64_t created_at_ms) {
  GrainRecord record;
  record.hash = grain.hash.to_hex();
  record.grain_type = std::string(core::as_str(grain.grain_type));
  record.ns = std::move(ns);
  record.created_at_ms = created_at_ms;
  record.valid_to_ms = grain.get_i64("valid_to");
  record.fields = fields_object(grain);
  return record;
}

GrainRecord loop_record(std::string hash, std::string grain_type, std::int64_t created_at_ms, core::Json members) {
  GrainRecord record;
  record.hash = std::move(hash);
  record.grain_type = std::move(grain_type);
  record.ns = std::string(kLoopNamespace);
  record.created_at_ms = created_at_ms;
  // Must be read before the members are moved into the record on the next line. A value that is
  // not a signed 64-bit integer leaves the expiry unset.
  if (auto it = members.find("valid_to_ms"); it != members.end()) record.valid_to_ms = as_i64(*it);
  record.fields = std::move(members);
  return record;
}

// The reverse of the relation choice in loop_fact. Other relations in the loop's namespace give
// none, and grain() then returns them as ordinary grains.
std::optional<std::string_view> loop_relation_type(std::string_view relation) {
  if (relation == "loop_audit") return "observation";
  if (relation == "loop_recommendation") return "recommendation";
  return std::nullopt;
}

std::optional<std::int64_t> spec_created_ms(const core::Json& fields) {
  // A created_at_ms that is present but unusable gives none; at_ms is consulted just when the
  // first key is missing.
  if (auto it = fields.find("created_at_ms"); it != fields.end()) return as_i64(*it);
  if (auto it = fields.find("at_ms"); it != fields.end()) return as_i64(*it);
  return std::nullopt;
}

LoopResult<void> BorrowedSubstrate::require_read(std::string_view ns) const {
  if (auto ok = facade_.authz().check(core::Verb::Read, ns); !ok) return std::unexpected(we(ok.error()));
  return {};
}

LoopResult<std::vector<core::DeserializedGrain>> BorrowedSubstrate::recent_ns(std::string_view ns,
                                                                              core::GrainType kind) const {
  if (auto ok = require_read(ns); !ok) return std::unexpected(ok.error());
  auto grains = facade_.with_store(
      [&](store::Kelno& s) { return store::recent_inner(s, ns, kind, kReadCap, /*current_only=*/false); });
  if (!grains) return std::unexpected(we(grains.error()));
  return std::move(*grains);
}

// Reads many addresses in batches and returns the grains of the wanted kind that the rights may
// read. It has no error result: whatever cannot be read, decoded or passed is left out.
std::vector<core::DeserializedGrain> BorrowedSubstrate::readable_of_kind(std::span<const core::Hash> addresses,
                                                                       core::GrainType kind,
                                                                       std::optional<std::string_view> skip_ns) const {
  std::vector<core::DeserializedGrain> out;
  const auto keep = [&](core::DeserializedGrain grain) {
    // Both the batched and the one-by-one path end here, so no grain is returned without a read
    // check on its own namespace.
    if (facade_.authz().allows(core::Verb::Read, grain_ns(grain))) out.push_back(std::move(grain));
  };
  for (std::size_t first = 0; first < addresses.size(); first += store::kRecordsPerStatement) {
    // The minimum cuts the last batch short: with 5 addresses and batches of 2, the slices hold 2,
    // 2 and 1.
    const auto slice = addresses.subspan(first, std::min(store::kRecordsPerStatement, addresses.size() - first));
    struct Read {
      std::vector<std::optional<store::StoredRecord>> records;
      bool egress = false;
    };
    auto read = facade_.with_store([&](store::Kelno& s) -> core::Result<Read> {
      KELNO_TRY(auto records, store::records_of_kind(s, slice, kind, skip_ns));
      // The egress answer comes from the same store call as the records, so a second call is made
      // just when it is needed.
      return Read{std::move(records), store::egress_engaged(s)};
    });
    if (!read) {
      // Read one by one, as a grain that cannot be read is left out.
      for (const core::Hash& hash : slice) {
        // skip_ns is not applied on this path, so it saves reads but is no filter to rely on.
        // read_user_type drops the loop's namespace itself.
        auto got = facade_.with_store([&](store::Kelno& s) { return store::get(s, hash); });
        if (got && got->grain_type == kind) keep(std::move(*got));
      }
      continue;
    }
    // Checked and decoded outside the store mutex; a record that fails is
    // left out, as a failed read of it would be.
    std::vector<core::DeserializedGrain> decoded;
    for (const auto& record : read->records) {
      if (!record) continue;
      auto grain = store::decode_stored(std::span<const std::uint8_t>(record->bytes), record->address);
      if (grain && grain->grain_type == kind) decoded.push_back(std::move(*grain));
    }
    if (read->egress) {
      auto passed = facade_.with_store([&](store::Kelno& s) {
        std::vector<bool> ok;
        ok.reserve(decoded.size());
        // One verdict for each decoded grain in the same order, so that index i below pairs them.
        // No grain may be added or removed in between.
        for (auto& grain : decoded) ok.push_back(store::egress_one(s, std::nullopt, grain).has_value());
        return ok;
      });
      // If the egress call itself failed, the loop does not run and the whole batch is left out,
      // rather than let through unchecked.
      for (std::size_t i = 0; passed && i < decoded.size(); ++i) {
        if ((*passed)[i]) keep(std::move(decoded[i]));
      }
    } else {
      for (auto& grain : decoded) keep(std::move(grain));
    }
  }
  return out;
}

// The distinct addresses in the query's op window, in log order. Without bounds it starts at 0 and
// takes what kReadCap allows.
LoopResult<std::vector<core::Hash>> BorrowedSubstrate::window_addresses(const loop::GrainQuery& query) const {
  // The op log holds every add and supersede, so it lists each version
  // once; in an op window only the entries inside it are read.
  auto ops = facade_.with_store([&](store::Kelno& s) {
    return store::changes_since_inner(s, query.after_op.value_or(0), std::span<const std::string>(), kReadCap);
  });
  if (!ops) return std::unexpected(we(ops.error()));
  std::set<core::Hash> met;
  std::vector<core::Hash> addresses;
  for (const store::OpRecord& op : *ops) {
    // Stopping here relies on the entries coming in ascending op_seq. The bound is inclusive: with
    // through_op 7, entry 7 is kept and entry 8 ends the loop.
    if (query.through_op && op.op_seq > *query.through_op) break;
    if (op.op == 3) continue;
    // The set finds repeats while the vector keeps the order of first appearance, which a set
    // alone would lose.
    if (met.insert(op.hash).second) addresses.push_back(op.hash);
  }
  return addresses;
}

LoopResult<std::optional<loop::OpCursor>> BorrowedSubstrate::newest_op() const {
  auto newest = facade_.with_store([](store::Kelno& s) { return store::newest_change(s); });
  if (!newest) return std::unexpected(we(newest.error()));
  // An empty log is a success without a cursor, not an error.
  if (!*newest) return std::optional<loop::OpCursor>{};
  return std::optional<loop::OpCursor>{loop::OpCursor{(*newest)->op_seq, (*newest)->hash.to_hex()}};
}

LoopResult<bool> BorrowedSubstrate::holds_op(const loop::OpCursor& cursor) const {
  auto at = facade_.with_store([&](store::Kelno& s) { return store::change_at(s, cursor.op_seq); });
  if (!at) return std::unexpected(we(at.error()));
  // The number alone is not enough: the entry at that place must also have the cursor's hash, so a
  // cursor taken from another log with the same numbering is not accepted. A missing entry gives
  // false.
  return *at && (*at)->to_hex() == cursor.hash;
}

LoopResult<std::vector<GrainRecord>> BorrowedSubstrate::read_user_type(core::GrainType kind,
                                                                       std::optional<std::string_view> ns,
                                                                       const loop::GrainQuery& query) const {
  std::vector<core::DeserializedGrain> kept;
  // Either bound alone makes a window. With a namespace the window narrows what recent_ns
  // returned; without one it decides which addresses are read at all.
  const bool op_window = query.after_op || query.through_op;
  if (ns) {
    auto grains = recent_ns(*ns, kind);
    if (!grains) return std::unexpected(grains.error());
    kept = std::move(*grains);
    if (op_window) {
      KELNO_TRY(const std::vector<core::Hash> in_window, window_addresses(query));
      const std::set<core::Hash> inside(in_window.begin(), in_window.end());
      std::erase_if(kept, [&](const core::DeserializedGrain& g) { return !inside.contains(g.hash); });
    }
  } else {
    KELNO_TRY(const std::vector<core::Hash> addresses, window_addresses(query));
    // The loop's own grains are left out below, so they need not be read,
    // unless what they derive from is asked for.
    std::optional<std::string_view> skip_ns;
    if (!query.skip_derived_sources) skip_ns = kLoopNamespace;
    kept = readable_of_kind(addresses, kind, skip_ns);
  }

  std::set<std::string, std::less<>> derived;
  // Collected before the filters below, so a grain hides its sources even when it is itself left
  // out. A loop grain derived from X removes X from the result though the loop grain is not
  // returned either.
  for (const auto& grain : kept) collect_derived(grain, derived);

  std::vector<GrainRecord> out;
  for (const auto& grain : kept) {
    const std::string gns = grain_ns(grain);
    // These namespaces are hidden just from a search over all of them; naming one returns its
    // grains if the rights allow.
    if (!ns && (gns == kLoopNamespace || gns.starts_with("agent:"))) continue;
    if (query.skip_derived_sources && derived.contains(grain.hash.to_hex())) continue;
    const std::int64_t at = created_ms(grain);
    // The bound is inclusive: a grain created exactly at since_ms is kept.
    if (query.since_ms && at < *query.since_ms) continue;
    out.push_back(map_user_grain(grain, gns, at));
  }
  return out;
}

LoopResult<std::vector<GrainRecord>> BorrowedSubstrate::read_loop(std::string_view relation,
                                                                  std::string_view grain_type,
                                                                  std::optional<std::int64_t> since_ms) const {
  // With other rights no check is made and the records come back regardless, so the caller has to
  // apply its own rule to them.
  if (loop_rights_ == LoopRecordRights::Checked) {
    if (auto ok = require_read(kLoopNamespace); !ok) return std::unexpected(ok.error());
  }
  // Only the records of this relation are read: the loop state's versions
  // beside them are left in the store.
  auto facts = facade_.with_store([&](store::Kelno& s) {
    return store::recent_of_relation(s, kLoopNamespace, core::GrainType::Fact, relation, kReadCap);
  });
  if (!facts) return std::unexpected(we(facts.error()));
  std::vector<GrainRecord> out;
  for (const auto& fact : *facts) {
    // A record with another relation, no object text or an object that is not a JSON object is
    // skipped, so one bad record does not fail the listing.
    if (fact.get_str("relation") != std::optional<std::string_view>(relation)) continue;
    auto object = fact.get_str("object");
    if (!object) continue;
    auto members = json_object_of(*object);
    if (!members) continue;
    const std::int64_t at = created_ms(fact);
    if (since_ms && at < *since_ms) continue;
    out.push_back(loop_record(fact.hash.to_hex(), std::string(grain_type), at, std::move(*members)));
  }
  return out;
}

LoopResult<std::vector<GrainRecord>> BorrowedSubstrate::grains_of_type(std::string_view grain_type,
                                                                       std::optional<std::string_view> ns,
                                                                       const loop::GrainQuery& query) const {
  // The namespace and the op window are ignored for recommendations; since_ms is the one part of
  // the query that applies.
  if (grain_type == "recommendation") return read_loop("loop_recommendation", "recommendation", query.since_ms);
  // Loop audits are reached just by naming the loop's namespace. Without a namespace, observations
  // take the user path, which leaves the loop's grains out.
  if (grain_type == "observation" && ns && *ns == kLoopNamespace) {
    return read_loop("loop_audit", "observation", query.since_ms);
  }
  auto kind = user_kind(grain_type);
  if (!kind) return std::unexpected(werr("unsupported grain type " + core::quote_debug(grain_type)));
  return read_user_type(*kind, ns, query);
}

LoopResult<std::optional<GrainRecord>> BorrowedSubstrate::grain(std::string_view address) const {
  // An address that does not parse is an error, while a well-formed one that holds nothing gives
  // none.
  auto hash = core::Hash::from_hex(address);
  if (!hash) return std::unexpected(we(hash.error()));
  auto got = facade_.with_store([&](store::Kelno& s) { return store::get(s, *hash); });
  if (!got) {
    if (got.error().kind() == core::ErrorKind::NotFound) return std::optional<GrainRecord>();
    return std::unexpected(we(got.error()));
  }
  const std::int64_t at = created_ms(*got);
  // The lookup takes a list of addresses, so the single one is wrapped in an array.
  const core::Hash one[] = {*hash};
  auto successors = facade_.with_store([&](store::Kelno& s) { return store::supersession_map(s, one); });
  if (!successors) return std::unexpected(we(successors.error()));
  std::optional<std::string> superseded_by;
  if (auto it = successors->find(*hash); it != successors->end()) superseded_by = it->second.to_hex();

  const std::string gns = grain_ns(*got);
  if (gns == kLoopNamespace) {
    auto relation = got->get_str("relation");
    if (auto type = relation ? loop_relation_type(*relation) : std::nullopt) {
      if (loop_rights_ == LoopRecordRights::Checked) {
        if (auto ok = require_read(kLoopNamespace); !ok) return std::unexpected(ok.error());
      }
      auto object = got->get_str("object");
      // When the object text is not a JSON object, control falls through to the ordinary mapping.
      // That path checks the read right whatever loop_rights_ says.
      if (auto members = object ? json_object_of(*object) : std::nullopt) {
        GrainRecord record = loop_record(hash->to_hex(), std::string(*type), at, std::move(*members));
        record.superseded_by = std::move(superseded_by);
        return std::optional<GrainRecord>(std::move(record));
      }
    }
  }
  // The namespace is known only once the grain has been read, so the check comes after the read. A
  // refusal is returned as an error, not as none.
  if (auto ok = require_read(gns); !ok) return std::unexpected(ok.error());
  GrainRecord record = map_user_grain(*got, gns, at);
  record.superseded_by = std::move(superseded_by);
  return std::optional<GrainRecord>(std::move(record));
}

// The fact put_grain writes for a spec, without its creation time.
core::Fact loop_fact(const GrainSpec& spec, const std::string& json_text) {
  const auto& f = spec.fields;
  // Gives null unless the field exists and is a string, so the condition below also guards the
  // dereferences after it.
  auto text = [&](const char* key) -> const core::Json* {
    auto it = f.find(key);
    return it != f.end() && it->is_string() ? &*it : nullptr;
  };
  // A fact spec that lacks one of the three texts does not fail; it is wrapped whole like the
  // other kinds, under "loop_audit".
  if (spec.grain_type == "fact" && text("subject") && text("relation") && text("object")) {
    core::Fact fact(text("subject")->get<std::string>(), text("relation")->get<std::string>(),
                    text("object")->get<std::string>());
    for (auto it = f.begin(); it != f.end(); ++it) {
      // These three already have their own place in the fact; the remaining members are carried as
      // extra fields.
      if (it.key() == "subject" || it.key() == "relation" || it.key() == "object") continue;
      fact.common().extra_fields[it.key()] = it.value();
    }
    fact.common().namespace_ = std::string(kLoopNamespace);
    return fact;
  }
  // The same text is hashed for the subject and stored as the object, so equal texts give equal
  // subjects.
  core::Fact fact(unique_subject(json_text),
                  spec.grain_type == "recommendation" ? "loop_recommendation" : "loop_audit", json_text);
  fact.common().namespace_ = std::string(kLoopNamespace);
  return fact;
}

LoopResult<std::optional<std::string>> BorrowedSubstrate::address_of(const GrainSpec& spec) const {
  auto at = spec_created_ms(spec.fields);
  // The creation time is part of the hashed record, so without one in the spec the address cannot
  // be told in advance.
  if (!at) return std::optional<std::string>();
  // Sorted keys make the text, and with it the subject and address, independent of the order in
  // which members were added.
  core::Fact fact = loop_fact(spec, core::write_sorted(spec.fields));
  // Confidence and time are serialized with the fact, so the address matches a stored grain just
  // when that was written with the same values.
  fact.common().confidence = 1.0;
  fact.common().created_at = *at;
  auto record = core::serialize_grain(fact);
  if (!record) return std::unexpected(we(record.error()));
  return std::optional<std::string>(record->hash.to_hex());
}

LoopResult<std::optional<std::vector<float>>> BorrowedSubstrate::embed(std::string_view text) const {
  auto vector = facade_.with_store([&](store::Kelno& s) -> core::Result<std::optional<std::vector<float>>> {
    // No embedder gives an empty result, which callers can tell from an embedder that failed.
    if (!s.embedder()) return std::optional<std::vector<float>>();
    auto v = s.embedder()->embed(text);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::vector<float>>(std::vector<float>(v->begin(), v->end()));
  });
  if (!vector) return std::unexpected(we(vector.error()));
  return std::move(*vector);
}

}  // namespace kelno::loop_adapter
