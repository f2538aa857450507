/*
 * Runs one declared memory read and turns it into a success or failure effect. `execute` checks
 * the declaration's shape, then its namespace, then the read right, and only after that hands over
 * to the reader for its op. A reader resolves its operands against the node's input, reads through
 * the facade, and returns a pair: the result for the node and a record of what was read. Failures
 * travel up as values, and `execute` alone turns them into a failed effect.
 */
#include "run/memread/execute.hpp"

#include <algorithm>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/grain_type.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_writer.hpp"
#include "run/memread/declared_reads.hpp"
#include "run/memread/query_read.hpp"
#include "store/recall/graph_walk.hpp"
#include "store/recall/structural.hpp"

namespace kelno::run::memread {
namespace {

using core::Json;
using run_core::EffectOutcome;
using run_core::FailCause;

// `read_recall` refuses a `k` above this instead of lowering it, so a recall runs with the pinned
// number or not at all.
constexpr std::uint64_t kMaxRecall = 64;

// A failure on its way to `execute`, which passes the cause and message on and reports the message
// length as the byte count.
struct ReadFailed {
  FailCause cause;
  std::string message;
};

template <class T>
using Step = std::expected<T, ReadFailed>;

// For operands that do not resolve or have the wrong form; the store failure below blames the
// executor instead.
ReadFailed read_schema_failure(const std::string& inner) { return {FailCause::SchemaValidationFailed, "memory read: " + inner}; }
ReadFailed read_store_failure(const core::KelnoError& e) { return {FailCause::ExecutorError, "memory read: " + e.to_string()}; }

// A member of the wrong type counts as missing, so an `axis` holding a number gives the fallback
// "world" and no error.
std::string text_or(const Json& decl, const char* key, std::string fallback) {
  auto it = decl.find(key);
  return it != decl.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// Takes whole numbers from zero up in either integer form; text, fractions and negatives give
// nothing. The sign is tested before the conversion because -1 would otherwise become the largest
// 64-bit value.
std::optional<std::uint64_t> unsigned_of(const Json& decl, const char* key) {
  auto it = decl.find(key);
  if (it == decl.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

// Literal and pointed-to instants both pass through `at_ms`, so node input may hold either epoch
// milliseconds or ISO-8601 text.
Step<std::int64_t> instant_of(const Json& decl, const Json& input) {
  auto at = resolve_operand(decl, "at", input);
  if (!at) return std::unexpected(read_schema_failure("`at`: " + at.error()));
  auto ms = at_ms(*at);
  if (!ms) return std::unexpected(read_schema_failure("`at`: " + ms.error()));
  return *ms;
}

// Returns the word beside the parsed axis because the record keeps the word while the store call
// needs the enum.
Step<std::pair<std::string, store::Axis>> axis_of(const Json& decl) {
  std::string text = text_or(decl, "axis", "world");
  auto axis = store::parse_axis(text);
  if (!axis) return std::unexpected(read_schema_failure("unknown axis " + core::quote_debug(text)));
  return std::pair{std::move(text), *axis};
}

// The hash is written as hex here and in the recall record, so an item can be matched to its entry
// there.
Json grain_item(const core::DeserializedGrain& g) {
  Json fields = Json::object();
  for (const auto& [name, value] : g.fields) fields[name] = value;
  return Json{{"fields", std::move(fields)}, {"hash", g.hash.to_hex()},
              {"type", std::string(core::as_str(g.grain_type))}};
}

using OpResult = Step<std::pair<Json, Json>>;  // (result, read record)

// Finding no grain is a successful read: the result is then `found` false without a `grain`
// member, and the record holds a null `grain`.
OpResult read_entity_at(const cal::KelnoFacade& facade, const std::string& ns, const Json& decl, const Json& input) {
  auto subject = resolve_str(decl, input, "subject");
  if (!subject) return std::unexpected(read_schema_failure(subject.error()));
  auto at = instant_of(decl, input);
  if (!at) return std::unexpected(at.error());
  const std::string relation = text_or(decl, "relation", "");
  auto axis = axis_of(decl);
  if (!axis) return std::unexpected(axis.error());
  const store::ReadableNs readable = facade.readable_namespaces();
  auto found = facade.with_store(
      [&](store::Kelno& s) { return store::entity_at(s, ns, *subject, relation, *at, axis->second, readable); });
  // Two layers are told apart here: the outer one is a store failure, the inner one is the
  // ordinary answer that nothing was found.
  if (!found) return std::unexpected(read_store_failure(found.error()));
  Json result = Json::object();
  result["found"] = found->has_value();
  if (*found) result["grain"] = (*found)->to_json();
  Json record{{"at", *at},       {"axis", axis->first}, {"ns", ns}, {"op", "entity_at"}, {"relation", relation},
              {"subject", *subject}};
  record["grain"] = *found ? Json((*found)->hash.to_hex()) : Json(nullptr);
  return std::pair{std::move(result), std::move(record)};
}

// Recalls up to `k` grains for a subject, either plainly or as of an instant, and returns them as
// an array.
OpResult read_recall(const cal::KelnoFacade& facade, const std::string& ns, const Json& decl, const Json& input) {
  auto subject = resolve_str(decl, input, "subject");
  if (!subject) return std::unexpected(read_schema_failure(subject.error()));
  // Kept optional so that a missing relation stays distinct from an empty text; it is recorded as
  // null.
  std::optional<std::string> relation;
  if (auto it = decl.find("relation"); it != decl.end() && it->is_string()) relation = it->get<std::string>();
  const auto k = unsigned_of(decl, "k");
  // There is no default for `k`: a missing one is refused as None, and 65 is refused as Some(65)
  // outside 1..=64. The test also guarantees that the trimming further down works with a small,
  // positive count.
  if (!k || *k < 1 || *k > kMaxRecall)
    return std::unexpected(ReadFailed{FailCause::Unknown, "memory read: pinned `k` " +
                                                          (k ? "Some(" + std::to_string(*k) + ")" : std::string("None")) +
                                                          " is outside 1..=" + std::to_string(kMaxRecall)});
  // Either key switches to the recall at an instant. Without one, `axis` is not looked at and the
  // record carries neither `at` nor `axis`.
  const bool with_instant = decl.contains("at") || decl.contains("at_from");
  std::int64_t at = 0;
  std::pair<std::string, store::Axis> axis{"world", store::Axis::World};
  if (with_instant) {
    auto a = instant_of(decl, input);
    if (!a) return std::unexpected(a.error());
    at = *a;
    auto ax = axis_of(decl);
    if (!ax) return std::unexpected(ax.error());
    axis = std::move(*ax);
  }
  const store::ReadableNs readable = facade.readable_namespaces();
  auto grains = facade.with_store([&](store::Kelno& s) {
    return with_instant ? store::recall_at(s, ns, *subject, relation, *k, at, axis.second, readable)
                        : store::recall(s, ns, *subject, relation, *k);
  });
  if (!grains) return std::unexpected(read_store_failure(grains.error()));
  // Trimming comes before the items and hashes are built, so neither list can exceed `k` whatever
  // the store returned. The size test keeps the erase start inside the vector.
  if (grains->size() > *k) grains->erase(grains->begin() + static_cast<std::ptrdiff_t>(*k), grains->end());
  Json items = Json::array();
  Json hashes = Json::array();
  for (const core::DeserializedGrain& g : *grains) {
    items.push_back(grain_item(g));
    hashes.push_back(g.hash.to_hex());
  }
  Json record{{"grains", std::move(hashes)}, {"k", *k}, {"ns", ns}, {"op", "recall"}, {"subject", *subject}};
  record["relation"] = relation ? Json(*relation) : Json(nullptr);
  if (with_instant) {
    record["at"] = at;
    record["axis"] = axis.first;
  }
  return std::pair{std::move(items), std::move(record)};
}

// Walks the graph from a start node; the result lists what was reached, while the record keeps
// only the count.
OpResult read_related(const cal::KelnoFacade& facade, const std::string& ns, const Json& decl, const Json& input) {
  auto start = resolve_str(decl, input, "start");
  if (!start) return std::unexpected(read_schema_failure(start.error()));
  // Non-text entries are skipped but empty texts are kept: the pinned list
  // reaches the store as it was declared.
  std::vector<std::string> relations;
  if (auto it = decl.find("relations"); it != decl.end() && it->is_array())
    for (const Json& r : *it)
      if (r.is_string()) relations.push_back(r.get<std::string>());
  const std::string direction_text = text_or(decl, "direction", "out");
  const auto direction = store::parse_direction(direction_text);
  // A missing direction has already become "out", so this refuses only a text that was given and
  // does not parse.
  if (!direction) return std::unexpected(read_schema_failure("unknown direction " + core::quote_debug(direction_text)));
  // Bounds were checked at resolution; the store clamps again, so a damaged
  // manifest cannot widen the walk.
  const std::uint64_t depth = unsigned_of(decl, "depth").value_or(2);
  const std::uint64_t limit = unsigned_of(decl, "limit").value_or(64);
  // The cap is applied in 64 bits before the cast to 32. Casting first would turn a depth of
  // 4294967297 into 1.
  const store::WalkRequest request{*start, relations, *direction,
                                   static_cast<std::uint32_t>(std::min<std::uint64_t>(depth, store::kMaxWalkDepth)),
                                   limit};
  auto reached = facade.with_store([&](store::Kelno& s) { return store::related(s, ns, request); });
  if (!reached) return std::unexpected(read_store_failure(reached.error()));
  // Depth and limit are recorded as declared or defaulted, before the cap in the request.
  Json record{{"depth", depth}, {"direction", direction_text}, {"limit", limit},  {"ns", ns},
              {"op", "related"}, {"reached", reached->size()},  {"start", *start}};
  record["relations"] = relations;
  Json result{{"reached", *reached}, {"start", *start}};
  return std::pair{std::move(result), std::move(record)};
}

}  // namespace

// Follows the pointer one token at a time. The returned address lies inside `root`, so it is valid
// only while `root` lives unchanged. With {"a":[5,6]}, "/a/1" steps into the array and finds 6.
const Json* find_pointer(const Json& root, std::string_view pointer) {
  // The empty pointer means the whole document, whereas "/" goes on to look up a member whose name
  // is empty.
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const Json* current = &root;
  std::size_t pos = 1;
  while (true) {
    // With no further slash, `find` gives npos and the minimum turns it into the end of the text,
    // which marks the last token.
    const std::size_t slash = std::min(pointer.find('/', pos), pointer.size());
    std::string token;
    for (std::size_t i = pos; i < slash; ++i) {
      // Unescaping happens after the split, so "/a~1b" is the single token "a/b". One pass from
      // left to right turns "~01" into "~1" and not into a slash. The bound on `i + 1` keeps an
      // escape from reaching past its own token.
      if (pointer[i] == '~' && i + 1 < slash && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else if (pointer[i] == '~') {
        // A tilde followed by anything but 0 or 1 makes the whole lookup find nothing.
        return nullptr;
      } else {
        token += pointer[i];
      }
    }
    if (current->is_object()) {
      auto it = current->find(token);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      // An index has one spelling: "0" is accepted, "01" and the empty token are not.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        // Testing the size before each multiplication stops a long run of digits from overflowing.
        // In an array of 3, "999" gives 9 after the first digit and is rejected at the second.
        if (c < '0' || c > '9' || index > current->size()) return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= current->size()) return nullptr;
      current = &(*current)[index];
    } else {
      // A scalar has no children, so a token left over at this point cannot resolve.
      return nullptr;
    }
    if (slash == pointer.size()) return current;
    pos = slash + 1;
  }
}

// The literal is looked up first and wins even when it is null. The value is returned as a copy,
// so the caller does not depend on the lifetime of the declaration or the input.
std::expected<Json, std::string> resolve_operand(const Json& decl, std::string_view name, const Json& input) {
  const std::string key(name);
  const std::string from = key + "_from";
  if (decl.is_object()) {
    if (auto it = decl.find(key); it != decl.end()) return *it;
    if (auto it = decl.find(from); it != decl.end() && it->is_string()) {
      const std::string& pointer = it->get_ref<const std::string&>();
      if (const Json* found = find_pointer(input, pointer)) return *found;
      return std::unexpected("`" + from + "` " + pointer + " does not resolve against the node's input");
    }
  }
  // Also reached when the `_from` member exists but is not a string.
  return std::unexpected("the declaration names neither `" + key + "` nor `" + from + "`");
}

// Empty text is refused like a wrong type, and the message shows the value that was found.
std::expected<std::string, std::string> resolve_str(const Json& decl, const Json& input, std::string_view name) {
  auto v = resolve_operand(decl, name, input);
  if (!v) return std::unexpected(std::move(v).error());
  if (v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return std::unexpected("`" + std::string(name) + "` must resolve to a non-empty string, found " +
                         core::write_sorted(*v));
}

// Rights are checked for the exact namespace that is then passed to the reader, so the two must
// stay the same string.
ReadResult execute(const cal::KelnoFacade& facade, std::string_view run_ns, const Json& decl, const Json& input) {
  auto fail = [](ReadFailed f) {
    // The length is taken before the message is moved into the outcome; afterwards it could no
    // longer be relied on.
    const std::uint64_t bytes = f.message.size();
    return ReadResult{EffectOutcome::Failure{f.cause, std::move(f.message), bytes}, std::nullopt};
  };
  const ReadFailed malformed{FailCause::Unknown, "memory read: the pinned declaration is malformed"};
  if (!decl.is_object() || decl.empty()) return fail(malformed);
  const std::string op = text_or(decl, "op", "");
  auto ns_it = decl.find("ns");
  auto into_it = decl.find("into");
  if (ns_it == decl.end() || !ns_it->is_string() || into_it == decl.end() || !into_it->is_string())
    return fail(malformed);
  const std::string ns = ns_it->get<std::string>();
  const std::string into = into_it->get<std::string>();
  // A star is refused even when the scope test passes, so none reaches the rights check or a
  // reader.
  if (!in_run_scope(run_ns, ns) || ns.find('*') != std::string::npos)
    return fail({FailCause::Unknown, "memory read of '" + ns + "' refused: outside this run's namespace '" +
                                         std::string(run_ns) + "'"});
  if (auto allowed = facade.authz().check(core::Verb::Read, ns); !allowed)
    return fail({FailCause::Unknown, "memory read of '" + ns + "' refused: " + allowed.error().to_string()});

  // Starts out as the unknown-op failure, so an op that matches no branch below falls through with
  // its error already set.
  OpResult done = std::unexpected(ReadFailed{FailCause::Unknown, "memory read: unknown op " + core::quote_debug(op)});
  if (op == "entity_at") {
    done = read_entity_at(facade, ns, decl, input);
  } else if (op == "recall") {
    done = read_recall(facade, ns, decl, input);
  } else if (op == "related") {
    done = read_related(facade, ns, decl, input);
  } else if (op == "query") {
    auto read = read_saved_query(facade, ns, decl, input);
    if (read) done = std::move(*read);
    else done = std::unexpected(ReadFailed{read.error().cause, std::move(read.error().message)});
  }
  if (!done) return fail(std::move(done).error());
  Json output = Json::object();
  output[into] = std::move(done->first);
  // Measured on the wrapped output, so the `into` key counts too, and before the move into the
  // outcome empties it.
  const std::uint64_t bytes = core::write_sorted(output).size();
  return ReadResult{EffectOutcome::Success{std::move(output), {bytes, 0, 0, 0}}, std::move(done->second)};
}

}  // namespace kelno::run::memread
