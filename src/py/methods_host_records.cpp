// Host records: record_tool_call (a Tool grain per call, never
// de-duplicated) and record_run_manifest (a run's harness configuration).
#include <array>
#include <optional>
#include <string>

#include "cal/facade/host_records.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/clock.hpp"
#include "store/write/engine_write.hpp"
#include "core/json/json_reader.hpp"
#include <vector>

namespace kelno::py {
namespace {

// Order matters: kelno_record_tool_call reads the bound values by index, so "name" is a[0], "ns"
// is a[13] and "failure_detail" is a[14]. A name inserted in the middle shifts each later index,
// so a new optional argument goes at the end unless the reads are renumbered with it.
constexpr std::array<std::string_view, 15> kToolCallNames = {
    "name",          "result",        "is_error", "thread",         "call_id",       "input",
    "run_id",        "workflow_hash", "node_id",  "status",         "failure_cause", "executor_kind",
    "correlation_id", "ns",           "failure_detail"};
// Compared with the resolved namespace in kelno_record_tool_call to decide how the add is made.
constexpr std::string_view kHarnessNamespace = "agent:harness";
constexpr std::array<std::string_view, 2> kRunManifestNames = {"run_id", "config"};
// The first two names are the required ones, matching the count 2 given to bind_args. The last two
// hold JSON text, not Python lists, and go through string_array.
constexpr std::array<std::string_view, 5> kCorpusNames = {"selector", "destination", "recipient",
                                                          "subject_fingerprints", "source_hashes"};
constexpr std::array<std::string_view, 3> kAdapterNames = {"reply", "manifest_hash", "evalset_hash"};

// A JSON array of strings, or the refusal "<name> must be a JSON string
// array: <fault>" (no code).
PyResult<std::vector<std::string>> string_array(const std::string& text, std::string_view name) {
  // Each refusal goes through this one helper, so the argument name leads the message whichever
  // check fails.
  auto fail = [&](const std::string& why) {
    return std::unexpected(err_message(std::string(name) + " must be a JSON string array: " + why));
  };
  auto parsed = core::parse_json(text);
  if (!parsed) return fail(parsed.error().to_string());
  if (!parsed->is_array()) return fail("expected an array");
  std::vector<std::string> out;
  // The first element that is not a string ends the read and drops what was gathered: ["a", 1]
  // keeps "a", then fails on 1 and returns only the refusal. An empty array passes and gives an
  // empty vector.
  for (const auto& v : *parsed) {
    if (!v.is_string()) return fail("expected every element to be a string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The fallback stands in only for an argument that was left out (a null pointer). An explicit None
// is not replaced here; it goes on to text_arg like any other value.
PyResult<std::string> text_or(PyObject* value, std::string_view name, std::string fallback) {
  if (value == nullptr) return fallback;
  return text_arg(value, name);
}

}  // namespace

// Reads all arguments into one ToolCallArgs while the interpreter lock is held, then builds the
// fields and adds the grain with it released. The first argument that cannot be read ends the
// call, so nothing is written for a partly read call. Returns the new grain's hash as hex text.
PyObject* kelno_record_tool_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("record_tool_call", kToolCallNames, 2, args, kwargs));
    cal::ToolCallArgs call;
    KELNO_TRY(call.name, text_arg(a[0], "name"));
    KELNO_TRY(call.result, text_arg(a[1], "result"));
    KELNO_TRY(call.is_error, bool_arg(a[2], "is_error", false));
    KELNO_TRY(call.thread, optional_text_arg(a[3], "thread"));
    KELNO_TRY(call.call_id, optional_text_arg(a[4], "call_id"));
    KELNO_TRY(call.input, optional_text_arg(a[5], "input"));
    // Read with the run id reader, as the manifest method does with its own run_id, and not with
    // the plain text reader used for its neighbours.
    KELNO_TRY(call.run_id, optional_run_id_arg(a[6], "run_id"));
    KELNO_TRY(call.workflow_hash, optional_text_arg(a[7], "workflow_hash"));
    KELNO_TRY(call.node_id, optional_text_arg(a[8], "node_id"));
    KELNO_TRY(call.status, optional_text_arg(a[9], "status"));
    KELNO_TRY(call.failure_cause, optional_text_arg(a[10], "failure_cause"));
    KELNO_TRY(call.executor_kind, optional_text_arg(a[11], "executor_kind"));
    KELNO_TRY(call.correlation_id, optional_text_arg(a[12], "correlation_id"));
    KELNO_TRY(auto ns, optional_nfc_text_arg(a[13], "ns"));
    KELNO_TRY(call.failure_detail, optional_text_arg(a[14], "failure_detail"));
    // Resolved before the fields are built, because both build_tool_call_fields and the harness
    // comparison below use call.ns. Comparing the raw argument instead would ignore the handle's
    // own namespace.
    call.ns = resolve_ns(ns, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;
    auto hash = without_gil([&]() -> core::Result<core::Hash> {
      // A failure here returns from the inner lambda only; it reaches Python through the check on
      // hash below, on the same path as a failed add.
      KELNO_TRY(auto fields, cal::build_tool_call_fields(call));
      // A tool call recorded beside a run's harness records is the host's
      // record verb writing there under its own write check, not a plain
      // add.
      const store::EngineWrite engine(call.ns == kHarnessNamespace);
      // The engine object is a named local so that it lives until this call has finished. As an
      // unnamed temporary it would be destroyed before the add ran.
      return facade.cal_add("tool", fields);
    });
    if (!hash) return std::unexpected(err(hash.error()));
    return py_str(hash->to_hex());
  });
}

// Both arguments are required. One facade call yields two hashes, which go back together as a JSON
// object in text form.
PyObject* kelno_record_run_manifest(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("record_run_manifest", kRunManifestNames, 2, args, kwargs));
    KELNO_TRY(std::string run_id, run_id_arg(a[0], "run_id"));
    KELNO_TRY(std::string config, text_arg(a[1], "config"));
    const cal::KelnoFacade& facade = *handle->facade;
    // The pair's order carries the meaning: first is the configuration's hash and second the
    // link's. Swapping them would still compile, since the keys are attached by hand below.
    auto hashes = without_gil([&] { return facade.record_run_manifest(run_id, config); });
    if (!hashes) return std::unexpected(err(hashes.error()));
    std::string out;
    // The writer fills out through a reference, so out is declared first and read only after
    // end_object.
    core::JsonTextWriter writer(out);
    writer.begin_object();
    writer.key("config_hash").string(hashes->first.to_hex());
    writer.key("link_hash").string(hashes->second.to_hex());
    writer.end_object();
    return py_str(out);
  });
}

PyObject* kelno_record_corpus_export(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("record_corpus_export", kCorpusNames, 2, args, kwargs));
    KELNO_TRY(std::string selector, text_arg(a[0], "selector"));
    KELNO_TRY(std::string destination, text_arg(a[1], "destination"));
    KELNO_TRY(std::optional<std::string> recipient, optional_text_arg(a[2], "recipient"));
    // A list left out becomes the text "[]", which string_array turns into an empty vector.
    // Omitted and given lists therefore share one path, with no separate case for absence.
    KELNO_TRY(std::string fingerprints_text, text_or(a[3], "subject_fingerprints", "[]"));
    KELNO_TRY(std::string sources_text, text_or(a[4], "source_hashes", "[]"));
    KELNO_TRY(auto fingerprints, string_array(fingerprints_text, "subject_fingerprints"));
    KELNO_TRY(auto sources, string_array(sources_text, "source_hashes"));
    const cal::KelnoFacade& facade = *handle->facade;
    auto hash = without_gil([&]() -> core::Result<core::Hash> {
      // Checked before now_ms is called, so a failed clock check returns before a timestamp is
      // taken or the export is recorded.
      KELNO_TRY_VOID(store::check_clock_env());
      // The two vectors are moved out of the enclosing scope. That works because the lambda
      // captures them by reference, runs once, and nothing reads them afterwards.
      return facade.record_corpus_export(selector, destination, recipient, store::now_ms(), std::move(fingerprints),
                                         std::move(sources));
    });
    if (!hash) return std::unexpected(err(hash.error()));
    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_object().key("hash").string(hash->to_hex()).end_object();
    return py_str(out);
  });
}

// All three texts are required. Like the corpus export, it checks the clock setting before taking
// the timestamp, and returns an object with the single key "hash".
PyObject* kelno_record_adapter(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("record_adapter", kAdapterNames, 3, args, kwargs));
    KELNO_TRY(std::string reply, text_arg(a[0], "reply"));
    KELNO_TRY(std::string manifest, text_arg(a[1], "manifest_hash"));
    KELNO_TRY(std::string evalset, text_arg(a[2], "evalset_hash"));
    const cal::KelnoFacade& facade = *handle->facade;
    auto hash = without_gil([&]() -> core::Result<core::Hash> {
      KELNO_TRY_VOID(store::check_clock_env());
      return facade.record_adapter(reply, manifest, evalset, store::now_ms());
    });
    if (!hash) return std::unexpected(err(hash.error()));
    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_object().key("hash").string(hash->to_hex()).end_object();
    return py_str(out);
  });
}

}  // namespace kelno::py
