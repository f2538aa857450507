// The trigger methods: a pass and a delivery through the full evaluator;
// declaring, listing, status, show and heartbeat rendering through the
// read-only one. The interpreter lock is released for every evaluator and
// store call.
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/trigger.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "py/validated_add.hpp"
#include "py/trigger_wiring.hpp"
#include "trigger/delivery/deliver.hpp"
#include "trigger/eval_options.hpp"
#include "trigger/eval_report.hpp"
#include "trigger/render.hpp"
#include "trigger/selector.hpp"
#include "trigger/status.hpp"

namespace kelno::py {
namespace {

// The run keywords both methods take, in their shared order.
constexpr std::array<std::string_view, 21> kHostNames = {
    "model",          "base_url",         "key_env",          "max_tokens",          "max_usd_micros",
    "max_wall_ms",    "ask_ttl_sec",      "llm_max_tokens",   "allow_executor",      "executor_cache",
    "sandbox_cmd",    "executor_timeout_secs", "tool_env",    "credentials",         "allow_hosts",
    "tool_egress",    "credential_ttl_secs", "resolver_env",  "max_effects_per_attempt",
    "llm_tool_result_chars", "llm_context_tokens"};

// Slot order is a contract, because the body reads arguments by index. Slots 0 to 7 belong to the
// run itself and slots 8 to 28 are the 21 host keywords in the order host_options expects. A new
// run keyword placed before "model" moves the copy offset and the indices used in
// kelno_trigger_run.
constexpr std::array<std::string_view, 29> kTriggerRunNames = {
    "only",           "dry_run",          "lease_secs",       "max_items",           "connector_cmd",
    "tool_cmd",       "credentials_json", "node",             "model",               "base_url",
    "key_env",        "max_tokens",       "max_usd_micros",   "max_wall_ms",         "ask_ttl_sec",
    "llm_max_tokens", "allow_executor",   "executor_cache",   "sandbox_cmd",         "executor_timeout_secs",
    "tool_env",       "credentials",      "allow_hosts",      "tool_egress",         "credential_ttl_secs",
    "resolver_env",   "max_effects_per_attempt", "llm_tool_result_chars", "llm_context_tokens"};

// Here five slots come before the shared host block, so "model" sits at index 5 and 26 - 5 gives
// the 21 host slots. The first two names are the required ones.
constexpr std::array<std::string_view, 26> kDeliverNames = {
    "trigger",        "payload_json",     "connector_cmd",    "tool_cmd",            "credentials_json",
    "model",          "base_url",         "key_env",          "max_tokens",          "max_usd_micros",
    "max_wall_ms",    "ask_ttl_sec",      "llm_max_tokens",   "allow_executor",      "executor_cache",
    "sandbox_cmd",    "executor_timeout_secs", "tool_env",    "credentials",         "allow_hosts",
    "tool_egress",    "credential_ttl_secs", "resolver_env",  "max_effects_per_attempt",
    "llm_tool_result_chars", "llm_context_tokens"};

constexpr std::array<std::string_view, 3> kTriggerAddNames = {"fields_json", "because", "ns"};
constexpr std::array<std::string_view, 1> kShowNames = {"trigger"};
constexpr std::array<std::string_view, 4> kRenderNames = {"target", "db", "exe", "extra_args"};

// A null slot and an explicit None both mean "not given". Zero stays a real value, so a caller who
// passes 0 is told apart from one who passes nothing.
PyResult<std::optional<std::uint64_t>> opt_u64(PyObject* value, std::string_view name) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  KELNO_TRY(std::uint64_t v, uint64_arg(value, name));
  return v;
}

// Returns a bare std::unexpected, so helpers with different PyResult value types can return it
// directly. The failure carries Python's OverflowError rather than one of the library's own
// errors.
std::unexpected<Failure> out_of_range(std::string_view name) {
  return std::unexpected(Failure{NativeFailure{
      PyExc_OverflowError, "argument '" + std::string(name) + "': out of range integral type conversion attempted"}});
}

// Reads through opt_u64 first, so absence and conversion errors behave the same, then narrows.
// 4294967295 is accepted; 4294967296 is refused with an OverflowError instead of wrapping to 0.
PyResult<std::optional<std::uint32_t>> opt_u32(PyObject* value, std::string_view name) {
  KELNO_TRY(auto v, opt_u64(value, name));
  if (!v) return std::nullopt;
  if (*v > std::numeric_limits<std::uint32_t>::max()) return out_of_range(name);
  return static_cast<std::uint32_t>(*v);
}

// The signed twin of opt_u64, used for ask_ttl_sec. It can't be built on opt_u64, whose conversion
// target has no negative values.
PyResult<std::optional<std::int64_t>> opt_i64(PyObject* value, std::string_view name) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  KELNO_TRY(std::int64_t v, int64_arg(value, name));
  return v;
}

// `host` holds the 21 slots of kHostNames, in that order.
PyResult<TriggerHostOptions> host_options(PyObject* connector_cmd, PyObject* tool_cmd, PyObject* credentials_json,
                                          std::span<PyObject* const, 21> host) {
  // Conversion stops at the first argument that fails, so when several are bad the caller hears
  // about the earliest in this sequence, with the three connector and tool arguments ahead of the
  // host slots.
  TriggerHostOptions o;
  KELNO_TRY(o.connector_cmd, optional_text_arg(connector_cmd, "connector_cmd"));
  KELNO_TRY(o.tool_cmd, optional_text_arg(tool_cmd, "tool_cmd"));
  KELNO_TRY(o.credentials_json, optional_text_arg(credentials_json, "credentials_json"));
  // Each index from here on must match the keyword's position in the host block, and the quoted
  // name is only used for the error text. A mismatch would compile and put one option's value into
  // another, for instance host[3] is max_tokens and host[4] is max_usd_micros.
  KELNO_TRY(o.model, optional_text_arg(host[0], "model"));
  KELNO_TRY(o.base_url, optional_text_arg(host[1], "base_url"));
  KELNO_TRY(o.key_env, optional_text_arg(host[2], "key_env"));
  // Budgets stay optional: an omitted one is handed on as empty, not as 0, so the evaluator can
  // tell "no figure given" from a figure of zero.
  KELNO_TRY(o.run.budgets.max_tokens, opt_u64(host[3], "max_tokens"));
  KELNO_TRY(o.run.budgets.max_usd_micros, opt_u64(host[4], "max_usd_micros"));
  KELNO_TRY(o.run.budgets.max_wall_ms, opt_u64(host[5], "max_wall_ms"));
  KELNO_TRY(o.run.ask_ttl_sec, opt_i64(host[6], "ask_ttl_sec"));
  KELNO_TRY(o.run.llm_max_tokens, opt_u32(host[7], "llm_max_tokens"));
  KELNO_TRY(o.exec.allow_executor, optional_text_arg(host[8], "allow_executor"));
  KELNO_TRY(o.exec.executor_cache, optional_text_arg(host[9], "executor_cache"));
  KELNO_TRY(o.exec.sandbox_cmd, optional_text_arg(host[10], "sandbox_cmd"));
  KELNO_TRY(o.exec.executor_timeout_secs, opt_u64(host[11], "executor_timeout_secs"));
  KELNO_TRY(o.exec.tool_env, optional_text_arg(host[12], "tool_env"));
  KELNO_TRY(o.egress.credentials, optional_text_arg(host[13], "credentials"));
  KELNO_TRY(o.egress.allow_hosts, optional_text_arg(host[14], "allow_hosts"));
  KELNO_TRY(o.egress.tool_egress, optional_text_arg(host[15], "tool_egress"));
  KELNO_TRY(o.egress.credential_ttl_secs, opt_u64(host[16], "credential_ttl_secs"));
  KELNO_TRY(o.egress.resolver_env, optional_text_arg(host[17], "resolver_env"));
  KELNO_TRY(o.run.max_effects_per_attempt, opt_u32(host[18], "max_effects_per_attempt"));
  KELNO_TRY(o.run.llm_tool_result_chars, opt_u64(host[19], "llm_tool_result_chars"));
  KELNO_TRY(o.run.llm_context_tokens, opt_u64(host[20], "llm_context_tokens"));
  // The worker count is fixed here and has no keyword, so a caller can't change it through either
  // method.
  o.run.pool_workers = 4;
  return o;
}

// Shared ending of a run and a delivery. It creates Python objects, so it has to be called after
// without_gil has returned and the interpreter lock is held again.
PyResult<PyObject*> report_result(const trigger::TriggerResult<trigger::EvalReport>& report) {
  if (!report) return std::unexpected(err_message(report.error().to_string()));
  return py_str(trigger::report_json(*report));
}

// Declarations newest first, read with the interpreter lock released.
PyResult<std::vector<trigger::Declaration>> declarations_of(const trigger::Evaluator& evaluator) {
  // Only the evaluator call sits inside the unlocked section. The error is turned into a Failure
  // afterwards, with the lock back in hand.
  auto read = without_gil([&] { return evaluator.declarations(); });
  if (!read) return std::unexpected(err_message(read.error().to_string()));
  return std::move(*read);
}

}  // namespace

PyObject* kelno_trigger_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    // The 0 means no argument is required: a bare trigger_run() is valid, and the conversions
    // below treat each empty slot as not given.
    KELNO_TRY(auto a, bind_args("trigger_run", kTriggerRunNames, 0, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto only, optional_text_arg(a[0], "only"));
    KELNO_TRY(bool dry_run, bool_arg(a[1], "dry_run", false));
    KELNO_TRY(auto lease_secs, opt_u64(a[2], "lease_secs"));
    KELNO_TRY(auto max_items, opt_u64(a[3], "max_items"));
    KELNO_TRY(auto node, optional_text_arg(a[7], "node"));
    // a has 29 slots and the copy starts at 8, which fills exactly the 21 of host, so a[8]
    // ("model") lands in host[0]. The three sizes must change together, since std::copy doesn't
    // check the destination's length.
    std::array<PyObject*, 21> host{};
    std::copy(a.begin() + 8, a.end(), host.begin());
    KELNO_TRY(TriggerHostOptions o, host_options(a[4], a[5], a[6], host));

    // Starts from the library defaults and overwrites just what the caller gave, so an omitted
    // lease_secs, max_items or node keeps the default.
    trigger::EvalOptions options = trigger::EvalOptions::defaults();
    options.only = std::move(only);
    options.dry_run = dry_run;
    // The lease is stored in signed 64-bit milliseconds, so the bound is checked before
    // multiplying. The largest accepted value is 9223372036854775 seconds, which becomes
    // 9223372036854775000 ms; one second more would exceed the maximum of 9223372036854775807.
    if (lease_secs) {
      constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1000;
      if (*lease_secs > kMaxSecs) return out_of_range("lease_secs");
      options.lease = std::chrono::milliseconds(static_cast<std::int64_t>(*lease_secs) * 1000);
    }
    if (max_items) options.max_items = *max_items;
    if (node) options.holder = *node;

    // The evaluator is built with the interpreter lock held, and the lock is given up just for the
    // pass itself. The lambda may capture locals by reference because its result is awaited before
    // they go out of scope.
    KELNO_TRY(trigger::Evaluator evaluator, full_evaluator(*handle, o));
    auto report = without_gil([&] { return evaluator.run(options); });
    return report_result(report);
  });
}

PyObject* kelno_trigger_deliver(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("trigger_deliver", kDeliverNames, 2, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    // The selector is passed on as text and resolved by the delivery code, unlike trigger_show,
    // which picks the declaration itself.
    KELNO_TRY(std::string selector, text_arg(a[0], "trigger"));
    KELNO_TRY(std::string payload_json, text_arg(a[1], "payload_json"));
    // The payload is judged before anything is built, so a bad option in
    // the same call is not what the caller hears about.
    auto payload = core::parse_json(payload_json);
    if (!payload) return std::unexpected(err_message("payload_json is not JSON: " + payload.error().to_string()));
    std::array<PyObject*, 21> host{};
    // Slots 2 to 4 go to host_options by themselves, and the copy starts at 5, where "model" is,
    // to fill the 21 host slots.
    std::copy(a.begin() + 5, a.end(), host.begin());
    KELNO_TRY(TriggerHostOptions o, host_options(a[2], a[3], a[4], host));
    KELNO_TRY(trigger::Evaluator evaluator, full_evaluator(*handle, o));
    // The parsed payload is moved into the delivery, so it must not be read after this call.
    auto report = without_gil([&] { return trigger::delivery::deliver(evaluator, selector, std::move(*payload)); });
    return report_result(report);
  });
}

PyObject* kelno_trigger_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("trigger_add", kTriggerAddNames, 2, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string fields_json, text_arg(a[0], "fields_json"));
    KELNO_TRY(std::string because, text_arg(a[1], "because"));
    KELNO_TRY(auto ns, optional_nfc_text_arg(a[2], "ns"));
    KELNO_TRY(core::Json fields, parse_json_object(fields_json));
    // A namespace inside fields_json wins, and the ns argument only fills the gap. With
    // {"namespace": "a"} and ns="b" the trigger goes to "a"; without that key it goes to whatever
    // resolve_ns makes of ns and the handle's namespace.
    if (!fields.contains("namespace")) fields["namespace"] = resolve_ns(ns, handle->ns);
    // This assignment is unconditional, so the required because argument replaces any "because"
    // key the caller put in fields_json.
    fields["because"] = because;
    const cal::KelnoFacade& facade = *handle->facade;
    auto added = without_gil([&] { return validated_cal_add(facade, "trigger", fields); });
    // This path has a structured library error and passes it to err whole, where the evaluator
    // paths hand err_message a rendered string.
    if (!added) return std::unexpected(err(added.error()));
    return py_hash(*added);
  });
}

PyObject* kelno_trigger_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("trigger_list", kNoNames, 0, args, kwargs));
    (void)a;
    KELNO_TRY(auto handle, borrow_handle(self));
    trigger::Evaluator evaluator = read_only_evaluator(*handle);
    KELNO_TRY(auto declarations, declarations_of(evaluator));
    // Starting from an explicit array means a memory with no triggers answers "[]" rather than
    // null. Entries keep the newest-first order of declarations_of.
    core::Json list = core::Json::array();
    for (const auto& [address, t] : declarations) {
      core::Json entry = core::Json::object();
      // Optional fields are written as null instead of being left out, so each entry has the same
      // seven keys and a reader needn't test for their presence.
      entry["connector"] = t.connector ? core::Json(*t.connector) : core::Json();
      entry["enabled"] = t.enabled;
      entry["kind"] = std::string(core::as_str(t.kind));
      auto name = trigger::trigger_name(t);
      entry["name"] = name ? core::Json(*name) : core::Json();
      entry["scope"] = t.scope ? core::Json(*t.scope) : core::Json();
      entry["trigger"] = address;
      entry["workflow"] = t.workflow;
      list.push_back(std::move(entry));
    }
    return py_str(core::write_sorted(list));
  });
}

namespace {

// Used by both status and show, so both report the same rows and fail with the same message. Like
// declarations_of, it moves the rows out of the local result to avoid a copy.
PyResult<std::vector<trigger::TriggerStatus>> status_rows(const trigger::Evaluator& evaluator) {
  auto rows = without_gil([&] { return evaluator.status(); });
  if (!rows) return std::unexpected(err_message(rows.error().to_string()));
  return std::move(*rows);
}

}  // namespace

PyObject* kelno_trigger_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("trigger_status", kNoNames, 0, args, kwargs));
    (void)a;
    KELNO_TRY(auto handle, borrow_handle(self));
    trigger::Evaluator evaluator = read_only_evaluator(*handle);
    KELNO_TRY(auto rows, status_rows(evaluator));
    // The rows arrive already rendered, so the array is joined as text: a comma goes before each
    // row but the first, and no rows gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out += ',';
      out += trigger::status_json(rows[i]);
    }
    out += ']';
    return py_str(out);
  });
}

PyObject* kelno_trigger_show(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("trigger_show", kShowNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string selector, text_arg(a[0], "trigger"));
    trigger::Evaluator evaluator = read_only_evaluator(*handle);
    // Declarations settle which trigger is meant, and the status rows supply the answer. These are
    // two separate evaluator reads, so the second need not see the same set as the first.
    KELNO_TRY(auto declarations, declarations_of(evaluator));
    // An empty or ambiguous selector is refused, never answered with some
    // trigger's row.
    auto chosen = trigger::select_declaration(declarations, selector, std::string_view(handle->ns));
    if (!chosen) return std::unexpected(err_message(chosen.error().to_string()));
    // From here on the exact address is compared, not the selector, so a short or partial selector
    // can't match a second row.
    const std::string address = (*chosen)->first;
    KELNO_TRY(auto rows, status_rows(evaluator));
    for (const auto& row : rows)
      if (row.trigger == address) return py_str(trigger::status_json(row));
    // Reached when the selector did pick a declaration but no status row carries its address. The
    // message quotes the caller's own selector, not the resolved address.
    return std::unexpected(err_message(
        trigger::TriggerError::malformed("no trigger matching '" + selector + "' in " + handle->ns).to_string()));
  });
}

PyObject* kelno_trigger_render(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    // Only target and db are required. The db text comes from the caller and is copied into the
    // context as given; it isn't looked up from the open handle.
    KELNO_TRY(auto a, bind_args("trigger_render", kRenderNames, 2, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string target, text_arg(a[0], "target"));
    KELNO_TRY(std::string db, text_arg(a[1], "db"));
    KELNO_TRY(auto exe, optional_text_arg(a[2], "exe"));
    KELNO_TRY(auto extra_args, optional_text_arg(a[3], "extra_args"));
    trigger::Evaluator evaluator = read_only_evaluator(*handle);
    KELNO_TRY(auto declarations, declarations_of(evaluator));
    trigger::render::RenderContext context;
    context.exe = exe ? *exe : std::string("kelno");
    context.db = db;
    context.ns = handle->ns;
    context.extra_args = extra_args ? *extra_args : std::string();
    // The interval is worked out from the whole set of declarations, so the rendered text can go
    // out of date when triggers change. It must be set before render is called, and the same value
    // is reported in the answer so that the two agree.
    context.heartbeat_secs = trigger::render::heartbeat_secs(declarations);
    // Rendering yields text and nothing here installs it; the caller gets the config back as a
    // string. A failed render is raised as an error, with no partial JSON returned.
    auto config = trigger::render::render(target, context);
    if (!config) return std::unexpected(err_message(config.error().to_string()));
    std::string out;
    core::JsonTextWriter w(out);
    w.begin_object().key("config").string(*config).key("heartbeat_secs").unsigned_integer(context.heartbeat_secs);
    w.key("target").string(target).end_object();
    return py_str(out);
  });
}

}  // namespace kelno::py
