/*
 * Translates field names between their full form and the short keys, in both directions, for
 * top-level fields and for a few kinds of nested object. Constant pair arrays are the single
 * source; forward and reverse load them into hash tables, each built once and only read
 * afterwards. The public functions pick the table for their object and direction and return the
 * partner found there. A name without a partner comes back unchanged, so unknown fields pass
 * through, and a caller that must tell the two cases apart has to compare the result with its
 * argument.
 */
#include "core/record/field_map.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelno::core {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Full name -> short key, in byte order of the full name.
constexpr Pair kFieldMap[] = {
    {"_disclosure_of", "_do"},
    {"_elided", "_e"},
    {"access_count", "ac"},
    {"actor_execution_environment", "aex"},
    {"agreed_content", "acnt"},
    {"agreement_count", "agrc"},
    {"allowed_tools", "atls"},
    {"allowed_transitions", "atr"},
    {"alternatives_considered", "altc"},
    {"analyzer", "anlz"},
    {"annotations", "anno"},
    {"assigned_agent", "asgn"},
    {"async_mode", "amode"},
    {"at_ms", "tat"},
    {"author_did", "adid"},
    {"authorized_namespaces", "ans"},
    {"authorized_tools", "atools"},
    {"authorized_types", "atypes"},
    {"basis", "basis"},
    {"bindings", "bind"},
    {"call_batch_id", "cbid"},
    {"capabilities", "axcp"},
    {"catchup", "tcatch"},
    {"category", "cat"},
    {"code", "code"},
    {"common_context", "cctx"},
    {"compression_ratio", "ocmp"},
    {"conclusion", "conc"},
    {"concurrency", "tconc"},
    {"confidence", "c"},
    {"config", "tcfg"},
    {"connector", "tcon"},
    {"connector_tool", "tct"},
    {"consolidation_level", "cl"},
    {"content_blocks", "cblocks"},
    {"content_refs", "cr"},
    {"context", "ctx"},
    {"context_grains", "cgrains"},
    {"context_query", "tcq"},
    {"correlate", "tcorr"},
    {"correlation_id", "acid"},
    {"created_at", "ca"},
    {"criteria", "crit"},
    {"criteria_structured", "crs"},
    {"cron", "tcron"},
    {"deadline", "dline"},
    {"dedup_key", "ddk"},
    {"delegate_from", "dfo"},
    {"delegate_to", "dto"},
    {"delegation_depth", "ddepth"},
    {"delegation_expiry", "dexp"},
    {"dependencies", "deps"},
    {"depends_on", "depg"},
    {"derived_from", "df"},
    {"description", "desc"},
    {"dissent_count", "disc"},
    {"dissent_grains", "dgrains"},
    {"domain", "dom"},
    {"duration_ms", "dur"},
    {"embedding_refs", "er"},
    {"embedding_text", "et"},
    {"enabled", "tena"},
    {"entity_id", "eid"},
    {"epistemic_status", "epstat"},
    {"error", "err"},
    {"error_type", "etype"},
    {"evidence_query", "evq"},
    {"evidence_required", "evreq"},
    {"examples", "exmp"},
    {"execution_mode", "emode"},
    {"executor_kind", "exk"},
    {"executor_uri", "axu"},
    {"exit_code", "xcode"},
    {"expected_output", "expout"},
    {"expires_at_sec", "axp"},
    {"expiry_policy", "ep"},
    {"failure_cause", "afc"},
    {"failure_count", "fc"},
    {"failure_detail", "afd"},
    {"frame_id", "fid"},
    {"goal_state", "gs"},
    {"grantee_did", "gdid"},
    {"holder_did", "hdid"},
    {"identity_state", "idst"},
    {"importance", "im"},
    {"inference_method", "imethod"},
    {"input", "inp"},
    {"input_modalities", "imod"},
    {"input_schema", "ischema"},
    {"instructions", "instr"},
    {"int:auth_scopes", "ias"},
    {"int:auth_type", "iat"},
    {"int:base_url", "ib"},
    {"int:body_params", "ibp"},
    {"int:category", "icat"},
    {"int:config_schema", "icfg"},
    {"int:connector", "ic"},
    {"int:content_type", "ict"},
    {"int:cron_expression", "icron"},
    {"int:cursor_field", "icf"},
    {"int:cursor_type", "icft"},
    {"int:docs_url", "idu"},
    {"int:event_schema", "ievt"},
    {"int:http_method", "ihm"},
    {"int:http_path", "ihp"},
    {"int:path_params", "ipp"},
    {"int:poll_interval_secs", "ipis"},
    {"int:query_params", "iqp"},
    {"int:rate_limit", "irl"},
    {"int:read_only", "iro"},
    {"int:response_mapping", "irm"},
    {"int:sunset_date", "isd"},
    {"int:timezone", "itz"},
    {"int:webhook_path", "iwp"},
    {"int:webhook_secret_header", "iwsh"},
    {"interpreter_id", "iid"},
    {"interval_secs", "tint"},
    {"invalidation_initiator", "iinit"},
    {"invalidation_policy", "ip"},
    {"invalidation_reason", "ireason"},
    {"invalidation_type", "itype"},
    {"is_error", "iserr"},
    {"is_withdrawal", "isw"},
    {"jurisdiction", "jur"},
    {"kind", "aknd"},
    {"last_accessed_at", "laa"},
    {"last_practiced_at", "lpa"},
    {"license", "lic"},
    {"locked_params", "lprm"},
    {"members", "tmem"},
    {"metric_snapshot", "msnap"},
    {"model_id", "mdl"},
    {"name", "skname"},
    {"namespace", "ns"},
    {"object", "o"},
    {"observation_mode", "omode"},
    {"observation_scope", "oscope"},
    {"observer_did", "obsdid"},
    {"observer_id", "oid"},
    {"observer_model", "omdl"},
    {"observer_type", "otype"},
    {"origin_did", "odid"},
    {"origin_namespace", "ons"},
    {"output_grain", "outg"},
    {"output_modalities", "omod"},
    {"output_schema", "osch"},
    {"owner", "own"},
    {"parameter_set", "params"},
    {"parent_goals", "pgs"},
    {"parent_message_id", "pmid"},
    {"parent_task_id", "ptid"},
    {"participating_observers", "pobs"},
    {"practice_count", "prcnt"},
    {"predicate", "tpred"},
    {"premises", "prem"},
    {"prior_consent", "pcon"},
    {"priority", "pri"},
    {"processing_basis", "pbasis"},
    {"proficiency", "prof"},
    {"progress", "prog"},
    {"proposal_cal", "pcal"},
    {"proposal_data", "pdata"},
    {"proposal_edit", "pedit"},
    {"provenance_chain", "pc"},
    {"random_seed", "rseed"},
    {"rec_status", "rstat"},
    {"recall_priority", "rpri"},
    {"recurrence", "rec"},
    {"related_to", "rt"},
    {"relation", "r"},
    {"requires_human_review", "rhr"},
    {"resources", "res"},
    {"retention_policy", "rpol"},
    {"return_to", "retdid"},
    {"role", "role"},
    {"rollback_on_failure", "rof"},
    {"run_id", "rid"},
    {"runtime", "axr"},
    {"runtime_limits", "axl"},
    {"satisfaction_evidence", "se"},
    {"scope", "scope"},
    {"scope_depth", "scd"},
    {"scope_path", "scp"},
    {"session_id", "sid2"},
    {"severity", "sev"},
    {"software_environment", "swenv"},
    {"source_type", "st"},
    {"spec_hash", "shsh"},
    {"state_reason", "sr"},
    {"statistical_context", "statctx"},
    {"status", "ast"},
    {"stderr", "stderr"},
    {"stdout", "stdout"},
    {"stop_reason", "stopr"},
    {"strategies", "strat"},
    {"strict", "strict"},
    {"structural_tags", "tags"},
    {"subject", "s"},
    {"subject_did", "sdid"},
    {"success_count", "sc"},
    {"summary", "summ"},
    {"superseded_by", "sb"},
    {"supersession_auth", "sa"},
    {"supersession_justification", "sj"},
    {"sync_group", "sg"},
    {"system_valid_from", "svf"},
    {"system_valid_to", "svt"},
    {"target_ref", "tref"},
    {"temporal_type", "tt"},
    {"thinking_content", "think"},
    {"thinking_redacted", "tredact"},
    {"threshold", "thr"},
    {"timestamp_ms", "tms"},
    {"token_usage", "toku"},
    {"tool_call_id", "tcid"},
    {"tool_content", "cnt"},
    {"tool_description", "tdesc"},
    {"tool_name", "tn"},
    {"tool_phase", "aphase"},
    {"tool_type", "ttype"},
    {"tool_version", "tver"},
    {"transferable", "xfer"},
    {"transient_definition_hash", "tdh"},
    {"trusted_timestamp", "tts"},
    {"type", "t"},
    {"user_id", "user"},
    {"valid_from", "vf"},
    {"valid_to", "vt"},
    {"verification_status", "vstatus"},
    {"version", "sver"},
    {"when_to_use", "wtu"},
    {"window_ms", "twin"},
    {"witness_dids", "wdids"},
    {"workflow", "twf"},
};
// Adding or dropping a pair stops the build until this count is changed too, so the map can't grow
// or shrink by accident. The count says nothing about repeated names or keys; Table::emplace
// silently keeps the first of those.
static_assert(std::size(kFieldMap) == 234);

// The nested objects have maps of their own, apart from kFieldMap. "hash" becomes "h" only through
// compact_related_to_field; compact_field leaves it as "hash". The caller therefore has to choose
// the function by the object the key sits in.
constexpr Pair kRelatedToMap[] = {{"hash", "h"}, {"relation_type", "rl"}, {"weight", "w"}};
constexpr Pair kContentRefMap[] = {{"uri", "u"},        {"modality", "m"}, {"mime_type", "mt"},
                                   {"size_bytes", "sz"}, {"checksum", "ck"}, {"metadata", "md"}};
constexpr Pair kEmbeddingRefMap[] = {
    {"vector_id", "vi"},       {"model", "mo"},          {"dimensions", "dm"},
    {"modality_source", "ms"}, {"distance_metric", "di"}, {"chunk_index", "ci"},
    {"chunk_text", "ct"},      {"chunk_strategy", "cs"},  {"chunk_overlap", "co"}};
constexpr Pair kWorkflowEdgeMap[] = {{"max_cycles", "mxc"}};

// A fixed table of texts, open addressing over an array at most half full:
// every record read looks up each of its keys, and a lookup here reads one
// or two adjacent entries. An empty entry has a key without data (no table
// key is a default-constructed view); the first of repeated keys is kept.
class Table {
 public:
  // n is the number of pairs to be inserted, and the array never grows later. Twice n, at least 8,
  // is rounded up to a power of two, which mask() depends on: 234 pairs give 468 and so 512
  // entries, 3 pairs give 8. The free half is also what ends the probing loops, since they stop
  // only at a match or an empty entry.
  explicit Table(std::size_t n) : entries_(std::bit_ceil(std::max<std::size_t>(2 * n, 8))) {}

  void emplace(std::string_view key, std::string_view value) {
    std::size_t at = home(key);
    // Linear probing: step past entries taken by other keys until a free one turns up. Keys are
    // compared by content, so a repeated key is recognised wherever its text is stored, and the
    // pair listed earlier in the array wins.
    while (entries_[at].first.data() != nullptr) {
      if (entries_[at].first == key) return;
      at = (at + 1) & mask();
    }
    // Only the views are stored, not the characters. That works because the pairs are made of
    // string literals, which live as long as the program.
    entries_[at] = Pair{key, value};
  }

  // The value of `key`, else `key` itself.
  std::string_view look_up(std::string_view key) const {
    // Follows the same path as emplace, so a stored key is met before the first empty entry. This
    // holds because entries are never removed; clearing one in the middle of a run would hide the
    // keys behind it.
    for (std::size_t at = home(key); entries_[at].first.data() != nullptr; at = (at + 1) & mask()) {
      if (entries_[at].first == key) return entries_[at].second;
    }
    // On a miss the result borrows the caller's own characters, while on a hit it points at a
    // literal. Callers must therefore treat the result as living no longer than the argument they
    // passed.
    return key;
  }

 private:
  // Valid only for a power-of-two size: 512 entries give 511, all low bits set, so masking
  // replaces a modulo and a probe at index 511 wraps to (511 + 1) & 511 = 0.
  std::size_t mask() const { return entries_.size() - 1; }
  // FNV-1a: the keys are short, and the table is small enough for any
  // reasonable spread.
  std::size_t home(std::string_view key) const {
    std::uint64_t h = 14695981039346656037ULL;
    // The cast keeps bytes above 127 from being sign-extended where char is signed, which would
    // otherwise flip the upper bits of the hash.
    for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    // The mask keeps just the low bits (nine of them for 512 entries), so the higher bits are
    // folded down first to have a say in the position.
    return static_cast<std::size_t>(h ^ (h >> 29)) & mask();
  }

  std::vector<Pair> entries_;
};

// N is deduced from the array, so the table's size follows the pair list without a separate
// constant to maintain.
template <std::size_t N>
Table forward(const Pair (&pairs)[N]) {
  Table t(N);
  for (const Pair& p : pairs) t.emplace(p.first, p.second);
  return t;
}

template <std::size_t N>
Table reverse(const Pair (&pairs)[N]) {
  Table t(N);
  // Swapped, the short key becomes the lookup key. If two full names shared a short key, both
  // would still compact to it, but it would expand to the one listed first.
  for (const Pair& p : pairs) t.emplace(p.second, p.first);
  return t;
}

std::string_view look_up(const Table& table, std::string_view key) { return table.look_up(key); }

// Each table is built on first use; function-local statics make that
// happen exactly once even when threads race to it.
const Table& field_table() {
  static const Table t = forward(kFieldMap);
  return t;
}
const Table& reverse_field_table() {
  static const Table t = reverse(kFieldMap);
  return t;
}

}  // namespace

// For example "created_at" gives "ca", and a name not in the map, such as "colour", stays
// "colour".
std::string_view compact_field(std::string_view name) { return look_up(field_table(), name); }

// Matching is by text alone: "c" expands to "confidence" whatever the writer meant by it. A key
// that is already a full name and is no short key itself, such as "created_at", passes through.
std::string_view expand_field(std::string_view key) { return look_up(reverse_field_table(), key); }

std::string_view expand_context_field(std::string_view key) {
  const std::string_view full = expand_field(key);
  // Only the "int:" names are expanded here; any other key is handed back as it came, even when it
  // equals a top-level short key. So "ib" becomes "int:base_url", but "ca" stays "ca" and does not
  // turn into "created_at". A key already written as "int:base_url" misses the table and is
  // returned as is.
  return full.starts_with("int:") ? full : key;
}

std::string_view compact_related_to_field(std::string_view name) {
  // Built on the first call of this function, so a process that never meets such an object doesn't
  // pay for the table. The other nested lookups below work the same way.
  static const Table t = forward(kRelatedToMap);
  return look_up(t, name);
}
std::string_view compact_content_ref_field(std::string_view name) {
  static const Table t = forward(kContentRefMap);
  return look_up(t, name);
}
std::string_view compact_embedding_ref_field(std::string_view name) {
  static const Table t = forward(kEmbeddingRefMap);
  return look_up(t, name);
}
std::string_view compact_workflow_edge_field(std::string_view name) {
  static const Table t = forward(kWorkflowEdgeMap);
  return look_up(t, name);
}
std::string_view expand_related_to_field(std::string_view key) {
  static const Table t = reverse(kRelatedToMap);
  return look_up(t, key);
}
std::string_view expand_content_ref_field(std::string_view key) {
  static const Table t = reverse(kContentRefMap);
  return look_up(t, key);
}
std::string_view expand_workflow_edge_field(std::string_view key) {
  static const Table t = reverse(kWorkflowEdgeMap);
  return look_up(t, key);
}

// The span covers the static array itself, so it stays valid for the whole run and lists the pairs
// in source order, full name first. It includes pairs whose two sides are equal, such as "code",
// which a lookup can't distinguish from an unknown name.
std::span<const Pair> field_map_pairs() { return kFieldMap; }

}  // namespace kelno::core
