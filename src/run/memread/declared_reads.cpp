/*
 * Checks the `reads` object of a plan and rewrites each entry into a normalised form with its
 * defaults filled in. parse_reads judges what the operations share (node, op, key names,
 * namespace, `into`), then op_members runs the steps of the one operation. Those steps write into
 * the same output object and stop at the first refusal, a plain text that parse_reads wraps with
 * the node's name. Pointers in `_from` members are checked for their shape here, not resolved.
 * at_ms and param_value turn JSON values into typed ones.
 */
#include "run/memread/declared_reads.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <set>

#include "core/text/iso8601.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"

namespace kelno::run::memread {
namespace {

using core::Json;
using run_core::RunError;


// Any name but the first three gets the query set, so parse_reads rejects unknown ops before it
// calls this. `op`, `ns` and `into` are left out because parse_reads accepts them itself for every
// op.
const std::set<std::string, std::less<>>& keys_of(std::string_view op) {
  static const std::set<std::string, std::less<>> entity_at{"subject", "subject_from", "relation",
                                                            "at",      "at_from",      "axis"};
  static const std::set<std::string, std::less<>> related{"start", "start_from", "relations",
                                                          "direction", "depth", "limit"};
  static const std::set<std::string, std::less<>> recall{"subject", "subject_from", "relation", "k",
                                                         "at",      "at_from",      "axis"};
  static const std::set<std::string, std::less<>> query{"name", "params", "params_from"};
  if (op == "entity_at") return entity_at;
  if (op == "related") return related;
  if (op == "recall") return recall;
  return query;
}

// Null, arrays and objects fail, and so do infinity and NaN, which JSON text cannot express.
bool is_scalar_literal(const Json& v) {
  return v.is_string() || v.is_boolean() || (v.is_number() && std::isfinite(v.get<double>()));
}

// Takes a comma-separated string or an array and stores an array either way. A value of another
// type leaves the list empty and so gets the same refusal as a missing member.
std::expected<void, Refusal> read_relations(const Json& decl, Json& out) {
  Json list = Json::array();
  if (auto it = decl.find("relations"); it != decl.end()) {
    if (it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      std::size_t start = 0;
      // "a, ,b" yields "a", a blank and "b"; the blank is skipped and ["a","b"] remains. For the
      // last piece find gives npos, min turns that into the text size, and start becomes size + 1,
      // which ends the loop.
      while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = core::trim_white_space(std::string_view(text).substr(start, comma - start));
        if (!piece.empty()) list.push_back(std::string(piece));
        start = comma + 1;
      }
    } else if (it->is_array()) {
      for (const Json& e : *it) {
        // An array is judged more strictly than a string: a blank entry refuses the whole
        // declaration, and a non-string entry is mapped to an empty view to meet the same test.
        const std::string_view piece =
            e.is_string() ? core::trim_white_space(e.get_ref<const std::string&>()) : std::string_view{};
        if (piece.empty()) return std::unexpected(Refusal("`relations` entries must be non-empty strings"));
        list.push_back(std::string(piece));
      }
    }
  }
  if (list.empty()) return std::unexpected(Refusal("`relations` must name at least one relation"));
  out["relations"] = std::move(list);
  return {};
}

std::expected<void, Refusal> read_direction(const Json& decl, Json& out) {
  auto it = decl.find("direction");
  if (it == decl.end()) {
    out["direction"] = "out";
    return {};
  }
  if (it->is_string() && (*it == "out" || *it == "in" || *it == "both")) {
    out["direction"] = *it;
    return {};
  }
  return std::unexpected("`direction` must be out, in or both, not " + core::write_sorted(*it));
}

std::expected<void, Refusal> read_params(const Json& decl, Json& out) {
  auto it = decl.find("params");
  if (it == decl.end()) {
    // Written even when absent, so that params_from finds an object to look names up in.
    out["params"] = Json::object();
    return {};
  }
  if (!it->is_object()) return std::unexpected(Refusal("`params` must be an object of name → value"));
  for (auto m = it->begin(); m != it->end(); ++m)
    if (!is_param_literal(*m))
      return std::unexpected("`params." + m.key() + "` must be a string, number, boolean or an array of them, not " +
                             core::write_sorted(*m));
  out["params"] = *it;
  return {};
}

// Has to run after read_params, because a name given twice is detected against the `params`
// already stored in `out`.
std::expected<void, Refusal> params_from(const Json& decl, Json& out) {
  auto it = decl.find("params_from");
  if (it == decl.end()) {
    out["params_from"] = Json::object();
    return {};
  }
  if (!it->is_object()) return std::unexpected(Refusal("`params_from` must be an object of name → JSON pointer"));
  const Json& given = out["params"];
  for (auto m = it->begin(); m != it->end(); ++m) {
    // The empty string, which as a JSON pointer means the whole document, is refused. Testing for
    // it first also keeps [0] on a real character.
    if (!m->is_string() || m->get_ref<const std::string&>().empty() || m->get_ref<const std::string&>()[0] != '/')
      return std::unexpected("`params_from." + m.key() + "` must be a JSON pointer starting with '/'");
    if (given.contains(m.key()))
      return std::unexpected("parameter `" + m.key() + "` is in both `params` and `params_from` — name it once");
  }
  out["params_from"] = *it;
  return {};
}

// Joins the readers that return a value with the steps that write one. On a refusal `out` is not
// touched.
template <class T>
std::expected<void, Refusal> store_member(Json& out, std::string_view key, std::expected<T, Refusal> value) {
  if (!value) return std::unexpected(std::move(value).error());
  out[std::string(key)] = std::move(*value);
  return {};
}

std::expected<void, Refusal> op_members(std::string_view op, const Json& decl, Json& out) {
  // Runs the steps in the order listed and returns the first refusal, so a declaration with
  // several faults reports just one. The steps capture by reference, which holds because they run
  // before op_members returns.
  auto chain = [](std::initializer_list<std::function<std::expected<void, Refusal>()>> steps)
      -> std::expected<void, Refusal> {
    for (const auto& s : steps)
      if (auto r = s(); !r) return r;
    return {};
  };
  if (op == "entity_at")
    return chain({[&] { return operand(decl, "subject", out); },
                  [&] { return store_member(out, "relation", required_str(decl, "relation")); },
                  [&]() -> std::expected<void, Refusal> {
                    auto had = instant(decl, out);
                    if (!had) return std::unexpected(had.error());
                    // instant treats a missing instant as a plain false; for entity_at it is a
                    // refusal, while recall below lets it pass.
                    if (!*had) return std::unexpected(Refusal("needs exactly one of `at` / `at_from`"));
                    return {};
                  }});
  // With just a start and relations "knows", the result gains direction "out", depth 2 and limit
  // 64.
  if (op == "related")
    return chain({[&] { return operand(decl, "start", out); }, [&] { return read_relations(decl, out); },
                  [&] { return read_direction(decl, out); },
                  [&] { return store_member(out, "depth", bounded(decl, "depth", 2, 4)); },
                  [&] { return store_member(out, "limit", bounded(decl, "limit", 64, 512)); }});
  if (op == "recall")
    return chain({[&] { return operand(decl, "subject", out); },
                  [&]() -> std::expected<void, Refusal> {
                    if (!decl.contains("relation")) return {};
                    return store_member(out, "relation", required_str(decl, "relation"));
                  },
                  [&] { return store_member(out, "k", bounded(decl, "k", 16, 64)); },
                  [&]() -> std::expected<void, Refusal> {
                    auto had = instant(decl, out);
                    if (!had) return std::unexpected(had.error());
                    // instant returns before it looks at `axis` when there is no instant, so a
                    // stray `axis` has to be caught here or it would vanish from the normalised
                    // read unnoticed.
                    if (!*had && decl.contains("axis"))
                      return std::unexpected(Refusal(
                          "`axis` needs an instant (`at` / `at_from`); a recall without one reads what is current"));
                    return {};
                  }});
  return chain({[&] { return store_member(out, "name", required_str(decl, "name")); }, [&] { return read_params(decl, out); },
                [&] { return params_from(decl, out); }});
}

}  // namespace

// The dot test keeps siblings with a common prefix out: for run namespace "team.a", "team.a.b" is
// in scope and "team.ab" is not. The size test comes first so that the index stays inside `ns`.
bool in_run_scope(std::string_view run_ns, std::string_view ns) {
  return ns == run_ns || (ns.size() > run_ns.size() && ns.starts_with(run_ns) && ns[run_ns.size()] == '.');
}

// A missing key, another type and an empty string share one refusal.
std::expected<std::string, Refusal> required_str(const Json& decl, std::string_view key) {
  auto it = decl.find(std::string(key));
  if (it != decl.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return it->get<std::string>();
  return std::unexpected("`" + std::string(key) + "` must be a non-empty string");
}

std::expected<std::string, Refusal> pointer(const Json& decl, std::string_view key) {
  auto it = decl.find(std::string(key));
  if (it != decl.end() && it->is_string() && !it->get_ref<const std::string&>().empty() &&
      it->get_ref<const std::string&>()[0] == '/')
    return it->get<std::string>();
  return std::unexpected("`" + std::string(key) + "` must be a JSON pointer starting with '/'");
}

// The fallback applies to an absent key alone. Values out of range are refused, not clamped: with
// a max of 4, both 0 and 5 fail.
std::expected<std::uint64_t, Refusal> bounded(const Json& decl, std::string_view key, std::uint64_t fallback,
                                              std::uint64_t max) {
  auto it = decl.find(std::string(key));
  if (it == decl.end()) return fallback;
  // An integer may be held as signed or unsigned, so a signed one is tested for its sign before it
  // is read as unsigned. A float such as 2.0 is refused.
  if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    const std::uint64_t v = it->get<std::uint64_t>();
    if (v >= 1 && v <= max) return v;
  }
  return std::unexpected("`" + std::string(key) + "` must be an integer from 1 to " + std::to_string(max));
}

// Arrays may be one level deep: [1, "a"] passes and [[1]] does not.
bool is_param_literal(const Json& value) {
  if (is_scalar_literal(value)) return true;
  if (!value.is_array()) return false;
  for (const Json& e : value)
    if (!is_scalar_literal(e)) return false;
  return true;
}

// Recurses into arrays, so it takes deeper nesting than is_param_literal does. A null, an object
// or a non-finite number at any depth makes the whole result none, not an array with a gap.
std::optional<cal::Value> param_value(const Json& value) {
  if (value.is_string()) return cal::Value::string(value.get<std::string>());
  if (value.is_boolean()) return cal::Value::boolean(value.get<bool>());
  if (value.is_number()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return cal::Value::number(d);
  }
  if (value.is_array()) {
    std::vector<cal::Value> out;
    for (const Json& e : value) {
      auto v = param_value(e);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    return cal::Value::array(std::move(out));
  }
  return std::nullopt;
}

// Negative integers pass and mean instants before the epoch. No unit is guessed and no fraction is
// rounded: 1.5 is refused.
std::expected<std::int64_t, Refusal> at_ms(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    // A larger value, from 9223372036854775808 on, does not fit the signed result and falls
    // through to the refusal below.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  if (value.is_number()) return std::unexpected(core::write_sorted(value) + " is not an integer of epoch milliseconds");
  if (value.is_string()) {
    if (auto ms = core::iso8601_to_ms(value.get_ref<const std::string&>())) return *ms;
    return std::unexpected(core::quote_debug(value.get_ref<const std::string&>()) +
                           " is not an ISO-8601 date or timestamp");
  }
  return std::unexpected("must be epoch milliseconds or an ISO-8601 string, found " + core::write_sorted(value));
}

// Stores the member under the key that was used, so a later reader can tell a literal `subject`
// from a pointer in `subject_from`.
std::expected<void, Refusal> operand(const Json& decl, std::string_view key, Json& out) {
  const std::string x(key);
  const std::string f = x + "_from";
  const bool has_x = decl.contains(x);
  const bool has_f = decl.contains(f);
  // Equal flags cover both faults, neither key given and both given. Presence counts, not the
  // value: a null `subject` gets past this line and is refused by required_str.
  if (has_x == has_f) return std::unexpected("needs exactly one of `" + x + "` / `" + f + "`");
  if (has_f) return store_member(out, f, pointer(decl, f));
  return store_member(out, x, required_str(decl, x));
}

// True means an instant and its axis were stored, false that neither key was given and `out` is
// unchanged. The caller decides whether false is acceptable.
std::expected<bool, Refusal> instant(const Json& decl, Json& out) {
  const bool has_at = decl.contains("at");
  const bool has_from = decl.contains("at_from");
  if (has_at && has_from) return std::unexpected(Refusal("needs exactly one of `at` / `at_from`"));
  if (!has_at && !has_from) return false;
  if (has_from) {
    auto p = pointer(decl, "at_from");
    if (!p) return std::unexpected(std::move(p).error());
    out["at_from"] = std::move(*p);
  } else {
    auto ms = at_ms(decl["at"]);
    if (!ms) return std::unexpected("`at`: " + ms.error());
    out["at"] = *ms;
  }
  // Reached only with an instant in place, so a stored `axis` has an `at` or `at_from` beside it.
  auto axis = decl.find("axis");
  if (axis == decl.end()) {
    out["axis"] = "world";
  } else if (axis->is_string() && (*axis == "world" || *axis == "knowledge")) {
    out["axis"] = *axis;
  } else {
    return std::unexpected("`axis` must be \"world\" or \"knowledge\", not " + core::write_sorted(*axis));
  }
  return true;
}

// An absent or null `reads` gives an empty result. Otherwise the first faulty entry refuses the
// whole object, and no partial set of reads is returned.
run_core::RunResult<Reads> parse_reads(const Json* reads, const run_core::PlanGraph& plan, std::string_view run_ns) {
  Reads out;
  if (reads == nullptr || reads->is_null()) return out;
  if (!reads->is_object()) return std::unexpected(RunError::invalid_workflow("`reads` must be an object of node → read"));
  for (auto member = reads->begin(); member != reads->end(); ++member) {
    const std::string& node = member.key();
    const Json& decl = *member;
    auto detail = [&](std::string text) {
      return std::unexpected(RunError::invalid_workflow("read '" + node + "': " + text));
    };
    // The size of the node list stands for "not found". A real index is then used for `bindings`
    // as well, which runs parallel to `nodes`.
    std::size_t index = plan.nodes.size();
    for (std::size_t i = 0; i < plan.nodes.size(); ++i)
      if (plan.nodes[i] == node) {
        index = i;
        break;
      }
    if (index == plan.nodes.size())
      return std::unexpected(RunError::invalid_workflow("`reads` names unknown node '" + node + "'"));
    if (plan.bindings[index])
      return std::unexpected(RunError::invalid_workflow("node '" + node + "' both binds " + *plan.bindings[index] +
                                                        " and declares a read — a read is answered by the runtime, so "
                                                        "its node binds nothing"));
    if (!decl.is_object()) return detail("must be an object");
    auto op_it = decl.find("op");
    if (op_it == decl.end() || !op_it->is_string()) return detail("names no `op` (entity_at | related | recall | query)");
    const std::string op = op_it->get<std::string>();
    if (op != "entity_at" && op != "related" && op != "recall" && op != "query")
      return detail("unknown op " + core::quote_debug(op) + " (accepted: entity_at, related, recall, query)");
    // Comes after the op test, since keys_of would hand an unknown op the query set. A key that
    // belongs to another op, such as `depth` on a recall, is refused here instead of being
    // ignored.
    const auto& accepted = keys_of(op);
    for (auto k = decl.begin(); k != decl.end(); ++k)
      if (k.key() != "op" && k.key() != "ns" && k.key() != "into" && !accepted.contains(k.key()))
        return detail("unknown key `" + k.key() + "` for op " + op);

    Json norm = Json::object();
    norm["op"] = op;
    std::string ns(run_ns);
    if (auto it = decl.find("ns"); it != decl.end()) {
      if (!it->is_string() || it->get_ref<const std::string&>().empty()) return detail("`ns` must be a non-empty string");
      ns = it->get<std::string>();
      // Patterns are refused before the scope test, which compares text and would let "team.a.*"
      // through for the run namespace "team.a".
      if (ns.find('*') != std::string::npos)
        return detail("`ns` must be an exact namespace, not a pattern (" + core::quote_debug(ns) + ")");
      if (!in_run_scope(run_ns, ns))
        return std::unexpected(RunError::not_authorized(
            "read '" + node + "' targets namespace '" + ns + "', outside this run's namespace '" + std::string(run_ns) +
            "' — a declared read sees the run's own namespace and its dotted descendants only"));
    }
    // Namespace and `into` are written out even when defaulted, so a reader of the result needs
    // neither the run's namespace nor the node name to complete them.
    norm["ns"] = ns;
    if (auto it = decl.find("into"); it != decl.end()) {
      if (!it->is_string() || it->get_ref<const std::string&>().empty() ||
          it->get_ref<const std::string&>()[0] == '$')
        return detail("`into` must be a non-empty state key not starting with `$` (reserved)");
      norm["into"] = *it;
    } else {
      norm["into"] = node;
    }
    // A refusal may leave `norm` half filled; it is dropped there, as an entry joins `out` only
    // after its last step has passed.
    if (auto r = op_members(op, decl, norm); !r) return detail(r.error());
    out.emplace(node, std::move(norm));
  }
  return out;
}

}  // namespace kelno::run::memread
