// The structured reads: latest, history, recall, entity_at. Each resolves
// its namespace, releases the interpreter lock, has the facade check read on
// that namespace (the text as given, pattern included, before the store
// sees it), runs one store read on the locked store, and builds the JSON
// once the lock is back.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/ns_scope.hpp"
#include "core/authz/verb.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/grain_rows.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/kelno.hpp"
#include "core/record/grain_reader.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/history.hpp"
#include "store/recall/structural.hpp"

namespace kelno::py {
namespace {

// Answers Python reads with JSON text. Arguments are bound by name into slots and copied into C++
// strings while the interpreter lock is held, and lambdas that run without the lock then use those
// copies. A failed read comes back as a result value and becomes a Python error only once the lock
// is held again. The order of names in each array fixes the slot numbers used in the methods, so
// an array and its a[n] uses must change together.
constexpr std::array<std::string_view, 3> kPairNames = {"subject", "relation", "ns"};
constexpr std::array<std::string_view, 4> kRecallNames = {"subject", "relation", "k", "ns"};
constexpr std::array<std::string_view, 5> kEntityAtNames = {"subject", "relation", "at", "axis", "ns"};

struct PairArgs {
  std::string subject;
  std::string relation;
  // Already resolved against the handle's own namespace, so callers pass it on as it is.
  std::string ns;
};

// Shared by latest and history, which take the same arguments. The 2 makes subject and relation
// required and leaves ns optional; function only tells bind_args which method is being called.
PyResult<PairArgs> pair_args(std::string_view function, PyObject* args, PyObject* kwargs, const KelnoHandle& handle) {
  KELNO_TRY(auto a, bind_args(function, kPairNames, 2, args, kwargs));
  PairArgs out;
  KELNO_TRY(out.subject, text_arg(a[0], "subject"));
  KELNO_TRY(out.relation, text_arg(a[1], "relation"));
  KELNO_TRY(auto ns, optional_nfc_text_arg(a[2], "ns"));
  out.ns = resolve_ns(ns, handle.ns);
  return out;
}

}  // namespace

// The store gives the head in one of two forms. A stored record is written straight from its bytes
// when write_head_record accepts it; if it does not, the record is decoded first and then written
// the same way as a head that arrives as a grain.
PyObject* kelno_latest(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(PairArgs p, pair_args("latest", args, kwargs, *handle));
    const cal::KelnoFacade& facade = *handle->facade;
    // Declared outside the lambda because it is filled without the interpreter lock and turned
    // into a Python string after the lock is back.
    std::string out;
    // Room for a typical head at once rather than growing through copies.
    out.reserve(1024);
    // The record is turned into text after the store is released.
    auto written = without_gil([&]() -> core::Result<bool> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, p.ns));
      KELNO_TRY(auto head, facade.with_store([&](store::Kelno& s) {
        return store::latest_record(s, p.ns, p.subject, p.relation);
      }));
      // The bool separates two successes: false means there is no head, true means out holds its
      // text. An error travels in the Result around it.
      if (!head) return false;
      std::optional<core::DeserializedGrain> grain;
      if (auto* record = std::get_if<store::StoredRecord>(&*head)) {
        if (write_head_record(out, record->bytes, record->address)) return true;
        // Not a record the text path reads, or not the row's record: the
        // decoder names the defect.
        KELNO_TRY(grain, store::decode_stored(std::span<const std::uint8_t>(record->bytes), record->address));
      } else {
        // The grain is moved out of head, which is not read again after this.
        grain = std::move(std::get<core::DeserializedGrain>(*head));
      }
      core::JsonTextWriter writer(out);
      write_head_object(writer, *grain);
      return true;
    });
    if (!written) return std::unexpected(err(written.error()));
    // The test above was for failure, this one is for absence: a pair with no head gives Python
    // None, not an empty string or the JSON text null.
    if (!*written) Py_RETURN_NONE;
    return py_str(out);
  });
}

// Returns one array with an object per version, in the order get_history gives them; no versions
// give an empty array. The whole read is the single facade call, so there is no with_store here.
PyObject* kelno_history(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(PairArgs p, pair_args("history", args, kwargs, *handle));
    const cal::KelnoFacade& facade = *handle->facade;
    auto versions = without_gil([&] { return facade.get_history(p.ns, p.subject, p.relation); });
    if (!versions) return std::unexpected(err(versions.error()));
    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_array();
    for (const cal::VersionEntry& v : *versions) {
      writer.begin_object();
      // The keys are written by hand in ascending order, and each object carries all five. A
      // version without a confidence shows 0.0 and one without an object shows an empty string,
      // while a missing superseded_by is written as null.
      writer.key("confidence").floating(v.confidence.value_or(0.0));
      writer.key("created_at").integer(v.created_at);
      writer.key("hash").string(v.hash.to_hex());
      writer.key("object").string(v.object.value_or(""));
      writer.key("superseded_by");
      if (v.superseded_by) {
        writer.string(v.superseded_by->to_hex());
      } else {
        writer.null();
      }
      writer.end_object();
    }
    writer.end_array();
    return py_str(out);
  });
}

// Only subject is required. A relation left out reaches the store as an empty optional, not as an
// empty string. An empty result is an empty array, never None.
PyObject* kelno_recall(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("recall", kRecallNames, 1, args, kwargs));
    KELNO_TRY(std::string subject, text_arg(a[0], "subject"));
    KELNO_TRY(std::optional<std::string> relation, optional_text_arg(a[1], "relation"));
    // Stays 16 only when k is left out. An explicit None is not a null slot, so it goes to
    // uint64_arg like any other value.
    std::uint64_t k = 16;
    if (a[2] != nullptr) {
      KELNO_TRY(k, uint64_arg(a[2], "k"));
    }
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[3], "ns"));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;
    auto grains = without_gil([&]() -> core::Result<std::vector<core::DeserializedGrain>> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, ns));
      return facade.with_store([&](store::Kelno& s) {
        return store::recall(s, ns, subject, relation, static_cast<std::size_t>(k));
      });
    });
    if (!grains) return std::unexpected(err(grains.error()));
    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_array();
    for (const auto& grain : *grains) write_grain_row(writer, grain);
    writer.end_array();
    return py_str(out);
  });
}

// Returns an object in both cases, unlike latest, which returns None when there is nothing to
// show.
PyObject* kelno_entity_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("entity_at", kEntityAtNames, 3, args, kwargs));
    KELNO_TRY(std::string subject, text_arg(a[0], "subject"));
    KELNO_TRY(std::string relation, text_arg(a[1], "relation"));
    KELNO_TRY(std::int64_t at, int64_arg(a[2], "at"));
    // The default applies only when axis is left out; text that parse_axis does not know is
    // refused below, before the store is used.
    std::string axis_text = "world";
    if (a[3] != nullptr) {
      KELNO_TRY(axis_text, text_arg(a[3], "axis"));
    }
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[4], "ns"));
    // The axis is refused before any right is tested.
    auto axis = store::parse_axis(axis_text);
    if (!axis) return std::unexpected(err_message("axis must be one of: world, knowledge"));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;
    auto found = without_gil([&]() -> core::Result<std::optional<core::DeserializedGrain>> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, ns));
      // Taken before with_store, so the facade is not asked for it while the store is locked. The
      // result goes to entity_at next to ns.
      const store::ReadableNs readable = facade.readable_namespaces();
      return facade.with_store(
          [&](store::Kelno& s) { return store::entity_at(s, ns, subject, relation, at, *axis, readable); });
    });
    if (!found) return std::unexpected(err(found.error()));
    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_object();
    writer.key("found").boolean(found->has_value());
    // When nothing was found the grain key is left out rather than set to null, so the whole text
    // is an object with found false.
    if (*found) writer.key("grain").sorted((*found)->to_json());
    writer.end_object();
    return py_str(out);
  });
}

}  // namespace kelno::py
