// How grains connect: related (a bounded graph walk), thread_tail (the last
// turns of a conversation), provenance (grains derived from a source),
// step_actions (which grains ran which workflow nodes) and changes_since
// (the op-log change feed). Argument checks run with the interpreter lock
// held; each store read runs once, with it released, under the store mutex.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/grain/grain_type.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/grain_rows.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/edges/run_reads.hpp"
#include "store/kelno.hpp"
#include "store/recall/change_feed.hpp"
#include "store/recall/graph_walk.hpp"
#include "store/recall/thread_tail.hpp"

namespace kelno::py {
namespace {

// The bound arguments are read by index, so these orders are tied to the a[...] uses below. The
// count given to bind_args, 2 for related, covers the leading required names; the rest may be null
// pointers and then take their defaults.
constexpr std::array<std::string_view, 6> kRelatedNames = {"start", "relations", "direction", "depth", "limit", "ns"};
constexpr std::array<std::string_view, 3> kThreadNames = {"session", "n", "ns"};
constexpr std::array<std::string_view, 1> kProvenanceNames = {"source_hash"};
constexpr std::array<std::string_view, 4> kStepNames = {"workflow", "node", "limit", "ns"};
constexpr std::array<std::string_view, 3> kChangesNames = {"after_op_seq", "limit", "ns"};

constexpr std::uint64_t kMaxChangesPage = 10000;

// Only an omitted argument takes the fallback. An explicit None or 0 goes to uint64_arg, so a
// caller's 0 is not replaced by the default.
PyResult<std::uint64_t> uint64_or(PyObject* value, std::string_view name, std::uint64_t fallback) {
  if (value == nullptr) return fallback;
  return uint64_arg(value, name);
}

// An ns text as a list of names: split at commas, pieces trimmed, empty
// pieces dropped (the same reading as a relation list).
std::vector<std::string> split_ns_list(std::string_view text) { return store::parse_relations(text); }

// Stops at the first name the caller may not read. An empty list succeeds without checking
// anything, so a caller with no names must settle the right some other way, as related and
// changes_since do.
core::Result<void> check_read_all(const cal::KelnoFacade& facade, const std::vector<std::string>& names) {
  for (const std::string& name : names) KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, name));
  return {};
}

PyResult<core::Hash> parse_address(std::string_view text) {
  auto hash = core::Hash::from_hex(text);
  if (!hash) return std::unexpected(err(hash.error()));
  return *hash;
}

// Writes the key even when the grain lacks the field, with null as its value, so the provenance
// rows all have the same keys.
void write_opt_text_field(core::JsonTextWriter& writer, const core::DeserializedGrain& grain, std::string_view name) {
  writer.key(name);
  if (auto value = grain.get_str(name)) {
    writer.string(*value);
  } else {
    writer.null();
  }
}

}  // namespace

// Walks from start along the named relations and returns the names reached. ns may hold several
// names separated by commas: with two or more, each is checked for Read and the walk is scoped to
// them; otherwise the resolved text is used as one namespace.
PyObject* kelno_related(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("related", kRelatedNames, 2, args, kwargs));
    KELNO_TRY(std::string start, text_arg(a[0], "start"));
    KELNO_TRY(std::string relations_text, text_arg(a[1], "relations"));
    std::string direction_text = "out";
    if (a[2] != nullptr) {
      KELNO_TRY(direction_text, text_arg(a[2], "direction"));
    }
    KELNO_TRY(std::uint64_t depth, uint64_or(a[3], "depth", 2));
    KELNO_TRY(std::uint64_t limit, uint64_or(a[4], "limit", 64));
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[5], "ns"));
    const std::string ns = resolve_ns(ns_arg, handle->ns);

    // A list with an empty member ("a,") names a relation that is not
    // there: refused like an empty list rather than walked without it.
    const std::vector<std::string> relations = store::parse_relations(relations_text);
    bool empty_member = false;
    // parse_relations drops empty pieces, so the raw text is scanned again to notice them. For
    // "a,,b" the pieces are "a", "" and "b", and the second sets the flag; for "a," the last pass
    // sees an empty rest and sets it.
    for (std::string_view rest = relations_text;;) {
      const auto comma = rest.find(',');
      if (core::is_blank(rest.substr(0, comma))) empty_member = true;
      // This exit must come before the advance: npos + 1 wraps to 0, which would remove nothing
      // and loop forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (relations.empty() || empty_member) {
      return std::unexpected(err_message("relations must name at least one relation"));
    }
    auto direction = store::parse_direction(direction_text);
    if (!direction) return std::unexpected(err_message("direction must be one of: out, in, both"));
    const cal::KelnoFacade& facade = *handle->facade;
    const std::vector<std::string> names = split_ns_list(ns);
    if (auto checked = check_read_all(facade, names); !checked) return std::unexpected(err(checked.error()));
    // With no names, as for an empty ns, the list check above tested nothing; with one, the walk
    // still gets the unsplit ns rather than the trimmed piece. So the text handed to the walk is
    // checked as well.
    if (names.size() < 2) {
      if (auto checked = facade.check_verb(core::Verb::Read, ns); !checked) return std::unexpected(err(checked.error()));
    }
    // depth is capped while still 64 bits wide and only then narrowed; narrowing first would turn
    // 4294967297 into 1. limit is handed over as given.
    const store::WalkRequest request{
        start, relations, *direction,
        static_cast<std::uint32_t>(std::min<std::uint64_t>(depth, store::kMaxWalkDepth)), limit};
    auto reached = without_gil([&]() -> core::Result<std::vector<std::string>> {
      return facade.with_store([&](store::Kelno& s) {
        return names.size() >= 2 ? store::related_scoped(s, names, request) : store::related(s, ns, request);
      });
    });
    if (!reached) return std::unexpected(err(reached.error()));
    std::string out;
    core::JsonTextWriter writer(out);
    // Keys appear in the order of the calls, and the replies built in these methods list them
    // alphabetically. A new key has to be written at its place to keep that order.
    writer.begin_object();
    writer.key("reached").begin_array();
    for (const std::string& name : *reached) writer.string(name);
    writer.end_array();
    writer.key("start").string(start);
    writer.end_object();
    return py_str(out);
  });
}

// ns is taken as one name here and is not split at commas, unlike in related, so a single Read
// check precedes the store read.
PyObject* kelno_thread_tail(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("thread_tail", kThreadNames, 1, args, kwargs));
    KELNO_TRY(std::string session, text_arg(a[0], "session"));
    KELNO_TRY(std::uint64_t n, uint64_or(a[1], "n", 20));
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[2], "ns"));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;
    if (auto checked = facade.check_verb(core::Verb::Read, ns); !checked) return std::unexpected(err(checked.error()));
    auto turns = without_gil([&]() -> core::Result<std::vector<core::DeserializedGrain>> {
      return facade.with_store([&](store::Kelno& s) { return store::thread_tail(s, ns, session, n); });
    });
    if (!turns) return std::unexpected(err(turns.error()));
    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_object();
    writer.key("grains").begin_array();
    for (const auto& grain : *turns) write_grain_row(writer, grain);
    writer.end_array();
    writer.key("ns").string(ns);
    writer.key("session").string(session);
    writer.end_object();
    return py_str(out);
  });
}

// Reads first and filters afterwards: derived grains may lie in different namespaces, so there is
// no single name to check beforehand. Rows the caller may not read are left out without an error
// or a count.
PyObject* kelno_provenance(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("provenance", kProvenanceNames, 1, args, kwargs));
    KELNO_TRY(std::string text, text_arg(a[0], "source_hash"));
    std::string_view hex = text;
    // The prefix is optional and 7 is its length, so an address parses the same with or without
    // it. hex is a view into text, which must stay alive and unchanged while hex is in use.
    if (hex.starts_with("sha256:")) hex.remove_prefix(7);
    KELNO_TRY(core::Hash source, parse_address(hex));
    const cal::KelnoFacade& facade = *handle->facade;
    auto derived = without_gil([&]() -> core::Result<std::vector<core::DeserializedGrain>> {
      return facade.with_store([&](store::Kelno& s) { return store::grains_derived_from(s, source); });
    });
    if (!derived) return std::unexpected(err(derived.error()));
    // Provenance crosses namespaces: the caller sees what it may read.
    const core::AuthzSet rights = facade.rights();
    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_array();
    for (const auto& grain : *derived) {
      // A grain with no namespace field is judged as belonging to "shared". Unrestricted rights
      // skip the lookup.
      if (!rights.unrestricted && !rights.allows(core::Verb::Read, grain.get_str("namespace").value_or("shared"))) {
        continue;
      }
      writer.begin_object();
      writer.key("hash").string(grain.hash.to_hex());
      write_opt_text_field(writer, grain, "object");
      write_opt_text_field(writer, grain, "relation");
      write_opt_text_field(writer, grain, "subject");
      writer.key("type").string(core::as_str(grain.grain_type));
      writer.end_object();
    }
    writer.end_array();
    return py_str(out);
  });
}

// Lists pairs of node and grain hash for one workflow. The workflow address is parsed as given,
// without the prefix removal that provenance does, and a bad one is refused before any store work.
PyObject* kelno_step_actions(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("step_actions", kStepNames, 1, args, kwargs));
    KELNO_TRY(std::string workflow_text, text_arg(a[0], "workflow"));
    KELNO_TRY(std::optional<std::string> node, optional_text_arg(a[1], "node"));
    KELNO_TRY(std::uint64_t limit, uint64_or(a[2], "limit", 64));
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[3], "ns"));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    KELNO_TRY(core::Hash workflow, parse_address(workflow_text));
    const cal::KelnoFacade& facade = *handle->facade;
    auto steps = without_gil([&]() -> core::Result<std::vector<std::pair<std::string, core::Hash>>> {
      // The check must stay ahead of with_store: when Read on ns is refused, the lambda returns
      // here and no step is read.
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, ns));
      return facade.with_store([&](store::Kelno& s) { return store::step_actions(s, ns, workflow, node, limit); });
    });
    if (!steps) return std::unexpected(err(steps.error()));
    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_object();
    writer.key("steps").begin_array();
    for (const auto& [step_node, runner] : *steps) {
      writer.begin_object();
      writer.key("hash").string(runner.to_hex());
      writer.key("node").string(step_node);
      writer.end_object();
    }
    writer.end_array();
    writer.key("workflow").string(workflow.to_hex());
    writer.end_object();
    return py_str(out);
  });
}

// Returns one page of the op log from the cursor on. An omitted ns does not fall back to the
// handle's namespace as it does in related, thread_tail and step_actions: names stays empty and
// the whole feed is read, filtered by rights when the caller is restricted.
PyObject* kelno_changes_since(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("changes_since", kChangesNames, 0, args, kwargs));
    std::int64_t cursor = 0;
    if (a[0] != nullptr) {
      KELNO_TRY(cursor, int64_arg(a[0], "after_op_seq"));
    }
    KELNO_TRY(std::uint64_t limit, uint64_or(a[1], "limit", 500));
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[2], "ns"));
    const std::vector<std::string> names = ns_arg ? split_ns_list(*ns_arg) : std::vector<std::string>{};
    const cal::KelnoFacade& facade = *handle->facade;
    if (auto checked = check_read_all(facade, names); !checked) return std::unexpected(err(checked.error()));
    // Limits out of range are adjusted, not refused: 0 becomes 1, 500 stays 500 and 20000 becomes
    // 10000.
    const std::uint64_t page = std::clamp<std::uint64_t>(limit, 1, kMaxChangesPage);
    // Taken once before the query, so the rows of a page are judged by the same rights. The
    // predicate below refers to this local, which outlives the store call.
    const core::AuthzSet rights = facade.rights();
    auto rows = without_gil([&]() -> core::Result<std::vector<store::OpRecord>> {
      return facade.with_store([&](store::Kelno& s) -> core::Result<std::vector<store::OpRecord>> {
        // Every listed name passed the read check; a restricted caller
        // reading the whole feed has it filtered inside the query, so each
        // page is full of rows it may see.
        if (!names.empty() || rights.unrestricted) return store::changes_since_inner(s, cursor, names, page);
        return store::changes_since_readable(
            s, cursor, [&](std::string_view ns) { return rights.allows(core::Verb::Read, ns); }, page);
      });
    });
    if (!rows) return std::unexpected(err(rows.error()));
    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_array();
    for (const store::OpRecord& r : *rows) {
      writer.begin_object();
      writer.key("hash").string(r.hash.to_hex());
      writer.key("hlc").integer(r.hlc);
      writer.key("ns");
      // An op may carry no namespace; null keeps that apart from an empty name.
      if (r.ns) {
        writer.string(*r.ns);
      } else {
        writer.null();
      }
      writer.key("op").integer(r.op);
      writer.key("op_seq").integer(r.op_seq);
      writer.end_object();
    }
    writer.end_array();
    return py_str(out);
  });
}

}  // namespace kelno::py
