// The run-journal reads: run_trace, run_grains, runs_touching. Each checks
// `read` on the namespace with the interpreter lock released and reads under
// one hold of the store mutex (run_trace reads its trace and its yield in
// that one hold, so both describe the same state).
#include <array>
#include <string>
#include <string_view>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/grain/grain_type.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/grain_rows.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/edges/run_reads.hpp"

namespace kelno::py {
namespace {

// Answers questions about a run's journal from Python with JSON text. Each entry point turns its
// arguments into owned C++ values, then runs a lambda without the interpreter lock that tests the
// right and reads the store, and builds the JSON from the returned values once the store call is
// over. Nothing inside those lambdas may touch a Python object. Object keys are written by hand in
// alphabetical order, so a new key has to go in at its sorted place.
constexpr std::array<std::string_view, 4> kTraceNames = {"run_id", "limit", "include_yield", "ns"};
constexpr std::array<std::string_view, 4> kGrainsNames = {"run_id", "after_seq", "limit", "ns"};
constexpr std::array<std::string_view, 3> kTouchingNames = {"hash", "depth", "ns"};

// A journal grain as run reads show it: the decoded view (fields,
// grain_type, hash, header) and, as before, the kind under "type".
void write_run_grain(core::JsonTextWriter& w, const core::DeserializedGrain& grain) {
  core::Json row = grain.to_json();
  // The assignment replaces any "type" that to_json already put in the row.
  row["type"] = std::string(core::as_str(grain.grain_type));
  w.sorted(row);
}

// An empty vector still gives [], so a reader can iterate the value without testing for null.
void write_grains(core::JsonTextWriter& w, const std::vector<core::DeserializedGrain>& grains) {
  w.begin_array();
  for (const auto& g : grains) write_run_grain(w, g);
  w.end_array();
}

}  // namespace

PyObject* kelno_run_trace(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("run_trace", kTraceNames, 1, args, kwargs));
    KELNO_TRY(std::string run_id, run_id_arg(a[0], "run_id"));
    std::uint64_t limit = 64;
    // A null slot keeps the default of 64. An explicit None is not null and goes on to uint64_arg.
    if (a[1] != nullptr) {
      KELNO_TRY(limit, uint64_arg(a[1], "limit"));
    }
    KELNO_TRY(bool include_yield, bool_arg(a[2], "include_yield", true));
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[3], "ns"));
    // An owned string, like run_id, because the lambda below uses both while the interpreter lock
    // is released.
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;
    using Lists = std::pair<std::vector<core::DeserializedGrain>, std::vector<core::DeserializedGrain>>;
    auto read = without_gil([&]() -> core::Result<Lists> {
      // Tested before with_store, so a caller without the right never makes the store read.
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, ns));
      return facade.with_store([&](store::Kelno& s) -> core::Result<Lists> {
        KELNO_TRY(auto trace, store::run_trace(s, ns, run_id, limit));
        std::vector<core::DeserializedGrain> produced;
        // The same limit goes to both reads and is not shared between them. With include_yield
        // false the second read is skipped and the answer still carries "produced" as an empty
        // array.
        if (include_yield) {
          KELNO_TRY(produced, store::run_yield(s, ns, run_id, limit));
        }
        return Lists{std::move(trace), std::move(produced)};
      });
    });
    if (!read) return std::unexpected(err(read.error()));
    std::string out;
    core::JsonTextWriter w(out);
    // The pair holds the trace first and the yield second, while the output needs "produced"
    // before "trace", hence second is written before first.
    w.begin_object().key("produced");
    write_grains(w, read->second);
    w.key("run_id").string(run_id).key("trace");
    write_grains(w, read->first);
    w.end_object();
    return py_str(out);
  });
}

PyObject* kelno_run_grains(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("run_grains", kGrainsNames, 1, args, kwargs));
    KELNO_TRY(std::string run_id, run_id_arg(a[0], "run_id"));
    std::int64_t after_seq = 0;
    if (a[1] != nullptr) {
      KELNO_TRY(after_seq, int64_arg(a[1], "after_seq"));
    }
    std::uint64_t limit = 500;
    if (a[2] != nullptr) {
      KELNO_TRY(limit, uint64_arg(a[2], "limit"));
    }
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[3], "ns"));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;
    auto page = without_gil([&]() -> core::Result<std::vector<store::RunGrain>> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, ns));
      return facade.with_store([&](store::Kelno& s) { return store::run_grains_for_reader(s, ns, run_id, after_seq, limit); });
    });
    if (!page) return std::unexpected(err(page.error()));
    // The page size that counts as full, used only to decide on the cursor below. A limit of 0
    // counts as 1, and a limit above kRunPageCap counts as kRunPageCap; without that clamp a page
    // cut at the cap would look short and paging would end early.
    const std::size_t cap = limit == 0 ? 1 : static_cast<std::size_t>(std::min(limit, store::kRunPageCap));
    std::string out;
    core::JsonTextWriter w(out);
    w.begin_object().key("entries").begin_array();
    for (const auto& e : *page) {
      w.begin_object().key("grain");
      write_run_grain(w, e.grain);
      w.key("seq").integer(e.seq).end_object();
    }
    w.end_array().key("next_after_seq");
    // A full page may have more behind it, so its last seq becomes the cursor to pass back as
    // after_seq. With limit 2, a page holding seq 5 and 9 gives 9; a page holding only seq 5 gives
    // null. When the entries end exactly at a full page, the cursor is still set and the next call
    // gets an empty page with null.
    if (!page->empty() && page->size() >= cap) {
      w.integer(page->back().seq);
    } else {
      w.null();
    }
    w.key("run_id").string(run_id).end_object();
    return py_str(out);
  });
}

PyObject* kelno_runs_touching(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("runs_touching", kTouchingNames, 1, args, kwargs));
    KELNO_TRY(std::string hex, text_arg(a[0], "hash"));
    std::uint64_t depth = 4;
    if (a[1] != nullptr) {
      KELNO_TRY(depth, uint64_arg(a[1], "depth"));
    }
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[2], "ns"));
    // Parsed before the lambda, so a malformed hash is reported ahead of any missing right.
    auto hash = core::Hash::from_hex(hex);
    if (!hash) return std::unexpected(err(hash.error()));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;
    auto runs = without_gil([&]() -> core::Result<std::vector<std::string>> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, ns));
      return facade.with_store([&](store::Kelno& s) { return store::runs_touching(s, ns, *hash, depth); });
    });
    if (!runs) return std::unexpected(err(runs.error()));
    std::string out;
    core::JsonTextWriter w(out);
    w.begin_object().key("hash").string(hash->to_hex()).key("runs").begin_array();
    for (const auto& r : *runs) w.string(r);
    w.end_array().end_object();
    return py_str(out);
  });
}

}  // namespace kelno::py
