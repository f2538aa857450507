#include "py/kelno_class.hpp"

#include <array>
#include <memory>
#include <new>

#include "core/kelno_error.hpp"
#include "py/args.hpp"
#include "py/err.hpp"
#include "py/call_guard.hpp"
#include "py/gil.hpp"
#include "py/handle_open.hpp"
#include "py/kelno_handle.hpp"
#include "py/kelno_methods.hpp"
#include "py/methods_anon_policy.hpp"
#include "py/kelno_object.hpp"
#include "cal/exec/executor.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "store/kelno.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 9> kConstructorNames = {
    "path", "ns", "passphrase", "actor", "telemetry", "index_text", "principal", "anon_key", "read_only"};

// Closing a memory can write (the telemetry flush) and wait on the file:
// never with the interpreter lock held.
void release_handle(KelnoHandle* handle) {
  if (handle == nullptr) return;
  without_gil([handle] { delete handle; });
}

PyResult<std::optional<bool>> optional_bool_arg(PyObject* value, std::string_view name) {
  if (value == nullptr || value == Py_None) return std::optional<bool>{};
  auto flag = bool_arg(value, name, false);
  if (!flag) return std::unexpected(flag.error());
  return std::optional<bool>(*flag);
}

PyResult<OpenArguments> extract_open_arguments(PyObject* args, PyObject* kwargs) {
  auto bound = bind_args("Kelno", kConstructorNames, 1, args, kwargs);
  if (!bound) return std::unexpected(bound.error());
  const auto& a = *bound;
  OpenArguments out;
  auto path = text_arg(a[0], "path");
  if (!path) return std::unexpected(path.error());
  out.path = std::move(*path);
  if (a[1] != nullptr) {
    auto ns = text_arg(a[1], "ns");
    if (!ns) return std::unexpected(ns.error());
    out.ns = std::move(*ns);
  }
  auto passphrase = optional_text_arg(a[2], "passphrase");
  if (!passphrase) return std::unexpected(passphrase.error());
  out.passphrase = std::move(*passphrase);
  if (a[3] != nullptr) {
    auto actor = text_arg(a[3], "actor");
    if (!actor) return std::unexpected(actor.error());
    out.actor = std::move(*actor);
  }
  auto telemetry = optional_text_arg(a[4], "telemetry");
  if (!telemetry) return std::unexpected(telemetry.error());
  out.telemetry = std::move(*telemetry);
  auto index_text = optional_bool_arg(a[5], "index_text");
  if (!index_text) return std::unexpected(index_text.error());
  out.index_text = *index_text;
  auto principal = optional_text_arg(a[6], "principal");
  if (!principal) return std::unexpected(principal.error());
  out.principal = std::move(*principal);
  auto anon_key = optional_text_arg(a[7], "anon_key");
  if (!anon_key) return std::unexpected(anon_key.error());
  out.anon_key = std::move(*anon_key);
  auto read_only = bool_arg(a[8] == Py_None ? nullptr : a[8], "read_only", false);
  if (!read_only) return std::unexpected(read_only.error());
  out.read_only = *read_only;
  return out;
}

PyResult<std::unique_ptr<KelnoHandle>> construct(PyObject* args, PyObject* kwargs) {
  auto extracted = extract_open_arguments(args, kwargs);
  if (!extracted) return std::unexpected(extracted.error());
  const OpenArguments& open_args = *extracted;
  auto checked = check_open_arguments(open_args);
  if (!checked) return std::unexpected(checked.error());
  auto opened = without_gil([&] { return open_memory(open_args, **checked); });
  if (!opened) return std::unexpected(opened.error());
  auto handle = std::make_unique<KelnoHandle>();
  handle->path = open_args.path;
  handle->ns = open_args.ns;
  handle->actor = open_args.actor;
  // The facade starts unbound: the unrestricted rights of "user:local".
  handle->facade = cal::KelnoFacade::with_session(std::move(*opened), open_args.ns, std::nullopt);
  if (open_args.principal.has_value()) {
    // The facade is not shared yet, so binding under the interpreter lock
    // cannot wait on another thread.
    auto bound = cal::KelnoFacade::with_principal(handle->facade, *open_args.principal);
    if (!bound) {
      release_handle(handle.release());
      return std::unexpected(err(bound.error()));
    }
    handle->facade = std::move(*bound);
    if (handle->actor == "user:local") handle->actor = *open_args.principal;
  }
  handle->executor = handle_executor(1000, handle->actor);
  return handle;
}

PyObject* kelno_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    auto handle = construct(args, kwargs);
    if (!handle) return std::unexpected(handle.error());
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) {
      release_handle(handle->release());
      return python_error_set();
    }
    reinterpret_cast<KelnoObject*>(self)->handle = handle->release();
    return self;
  });
}

int kelno_clear(PyObject* self) {
  auto* object = reinterpret_cast<KelnoObject*>(self);
  KelnoHandle* handle = object->handle;
  object->handle = nullptr;
  // The collector stops seeing the callable before the embedder drops it.
  if (handle != nullptr && handle->embed_slot) handle->embed_slot->callable = nullptr;
  release_handle(handle);
  return 0;
}

void kelno_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  kelno_clear(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Visits only Python references; never takes the store mutex. The
// embedder's callable may close over this very object: visiting it lets the
// collector free such a cycle (clearing releases the handle, the store and
// with them the embedder's reference).
int kelno_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (KelnoHandle* handle = handle_of(self); handle != nullptr && handle->embed_slot) {
    Py_VISIT(handle->embed_slot->callable);
  }
  return 0;
}

constexpr std::array<std::string_view, 1> kRunIdNames = {"run_id"};

// set_run_id(run_id=None): the run id copied into every later telemetry
// record; None or empty text clears it.
PyObject* kelno_set_run_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    auto bound = bind_args("set_run_id", kRunIdNames, 0, args, kwargs);
    if (!bound) return std::unexpected(bound.error());
    auto run_id = optional_text_arg((*bound)[0], "run_id");
    if (!run_id) return std::unexpected(run_id.error());
    std::optional<std::string> value = std::move(*run_id);
    if (value && value->empty()) value.reset();
    KELNO_TRY(auto handle, borrow_handle(self));
    const auto& facade = handle->facade;
    auto done = without_gil([&] {
      return facade->with_store([&](store::Kelno& store) -> core::Result<void> {
        store.run_id() = value;
        return {};
      });
    });
    if (!done) return std::unexpected(err(done.error()));
    Py_RETURN_NONE;
  });
}

// authz_epoch(): changes whenever a grant or revocation is written; hosts
// compare values for equality only.
PyObject* kelno_authz_epoch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    auto bound = bind_args("authz_epoch", std::array<std::string_view, 0>{}, 0, args, kwargs);
    if (!bound) return std::unexpected(bound.error());
    KELNO_TRY(auto handle, borrow_handle(self));
    const auto& facade = handle->facade;
    auto epoch = without_gil([&] { return facade->authz_epoch(); });
    if (!epoch) return std::unexpected(err(epoch.error()));
    PyObject* out = PyLong_FromLongLong(*epoch);
    if (out == nullptr) return python_error_set();
    return out;
  });
}

#define KELNO_METHOD(name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS, doc}

PyMethodDef kelno_methods[] = {
    KELNO_METHOD("set_run_id", kelno_set_run_id,
                 "set_run_id(run_id=None)\n--\n\nSet or clear the run id recorded with recalls."),
    KELNO_METHOD("authz_epoch", kelno_authz_epoch, "authz_epoch()\n--\n\nThe memory's authorization epoch."),
    KELNO_ANON_POLICY_METHODS,
    KELNO_METHOD("cal", kelno_cal,
                 "cal(query)\n--\n\nRun one CAL statement; returns the result payload as JSON text."),
    KELNO_METHOD("cal_prepare", kelno_cal_prepare,
                 "cal_prepare(query)\n--\n\nParse and validate a statement and keep its plan cached."),
    KELNO_METHOD("set_max_limit", kelno_set_max_limit,
                 "set_max_limit(max_limit)\n--\n\nSet the widest window a statement may scan."),
    KELNO_METHOD("mount", kelno_mount,
                 "mount(alias, target)\n--\n\nAttach another memory read-only; CAL reads it as "
                 "'<alias>.<namespace>'."),
    KELNO_METHOD("bundle", kelno_bundle,
                 "bundle(path, since=0)\n--\n\nWrite the op-log entries after `since`, their grains and the "
                 "replicated declarations to a bundle file; returns the new cursor."),
    KELNO_METHOD("import_bundle", kelno_import_bundle,
                 "import_bundle(path, report=False)\n--\n\nApply a bundle file (verified whole first); returns the "
                 "number of records applied, or with report=True the whole import report as a JSON string, whose "
                 "\"meta_changed\" lists the declarations (saved queries, policies, holds) written, by key."),
    KELNO_METHOD("pack_install", kelno_pack_install,
                 "pack_install(dir, *, expected_hash=None, ns=None, executor_pins=None, dry_run=False)\n--\n\n"
                 "Install an agent pack directory into this memory under this handle's bound principal and return "
                 "the pack report as a JSON string. Every grain is built and addressed, expected_hash and "
                 "executor_pins are checked and every write is authorized before the first one, and the grains "
                 "then go in as one batch; a principal without write on the pack's namespace gets AUT-E001 with "
                 "the memory untouched; a pin mismatch or a pin naming no such tool is PCK-E005. Raises "
                 "kelno.PackError (a ValueError) with .code."),
    KELNO_METHOD("run_trace", kelno_run_trace,
                 "run_trace(run_id, limit=64, include_yield=True, ns=None)\n--\n\nA run's newest grains and "
                 "what was derived from them, as JSON {produced, run_id, trace}."),
    KELNO_METHOD("run_start", kelno_run_start,
                 "run_start(workflow, run_id, input_json=None, tool_cmd=None, max_tokens=None, "
                 "max_usd_micros=None, max_wall_ms=None, ask_ttl_sec=None, model=None, base_url=None, "
                 "key_env=None, llm_max_tokens=None, allow_executor=None, executor_cache=None, sandbox_cmd=None, "
                 "executor_timeout_secs=None, tool_env=None, on_event=None, credentials=None, allow_hosts=None, "
                 "tool_egress=None, credential_ttl_secs=None, resolver_env=None, max_effects_per_attempt=None, "
                 "llm_tool_result_chars=None, llm_context_tokens=None)\n--\n\nStart a governed run of a "
                 "workflow and drive it until it finishes or parks; the session as JSON."),
    KELNO_METHOD("run_resume", kelno_run_resume,
                 "run_resume(run_id, tool_cmd=None, model=None, base_url=None, key_env=None, "
                 "llm_max_tokens=None, allow_executor=None, executor_cache=None, sandbox_cmd=None, "
                 "executor_timeout_secs=None, tool_env=None, on_event=None, credentials=None, allow_hosts=None, "
                 "tool_egress=None, credential_ttl_secs=None, resolver_env=None)\n--\n\nContinue a run from its "
                 "newest checkpoint; the session as JSON."),
    KELNO_METHOD("run_verify", kelno_run_verify,
                 "run_verify(run_id)\n--\n\nReplay a run from its journal and compare every checkpoint; the "
                 "report as JSON {verified, steps}."),
    KELNO_METHOD("run_inspect", kelno_run_inspect,
                 "run_inspect(run_id)\n--\n\nOne run's manifest, journal size, phase, spend, asks and pause, "
                 "as JSON."),
    KELNO_METHOD("run_fork", kelno_run_fork,
                 "run_fork(base_run_id, new_run_id, at_superstep=None, plan=None)\n--\n\nStart a new run from a "
                 "closed checkpoint of another, without driving it; the seed checkpoint's address."),
    KELNO_METHOD("run_oversight_report", kelno_run_oversight_report,
                 "run_oversight_report(run_id=None, plan=None)\n--\n\nThe human-oversight report of a run (the "
                 "named one, else the newest of the plan, else the newest), as JSON."),
    KELNO_METHOD("set_analyzer_config", kelno_set_analyzer_config,
                 "set_analyzer_config(analyzer_id, enabled=None, params_json=None)\n--\n\nSwitch one built-in "
                 "analyzer on or off and replace its parameter overrides; returns its configuration entry as "
                 "JSON."),
    KELNO_METHOD("run_list", kelno_run_list,
                 "run_list(limit=20)\n--\n\nThe memory's recent run ids, newest first, as a JSON array."),
    KELNO_METHOD("run_respond", kelno_run_respond,
                 "run_respond(run_id, tool_call_id, result_json, responder, is_error=False)\n--\n\nAnswer one "
                 "pending client ask of a parked run; the run continues when it is resumed."),
    KELNO_METHOD("run_input", kelno_run_input,
                 "run_input(run_id, message)\n--\n\nQueue a steering message for the run's next superstep."),
    KELNO_METHOD("run_pause", kelno_run_pause,
                 "run_pause(run_id, because=\"paused\")\n--\n\nAsk a run to stop at its next superstep boundary; "
                 "the pause receipt as JSON."),
    KELNO_METHOD("run_cancel", kelno_run_cancel,
                 "run_cancel(run_id, because=\"canceled\")\n--\n\nWrite the run's cancel marker; a paused run "
                 "is drained to its canceled outcome before this returns."),
    KELNO_METHOD("run_shadow", kelno_run_shadow,
                 "run_shadow(run_ids, plan=None, plan_body=None, options=None)\n--\n\nReplay recorded runs from "
                 "their journals, re-verified or under a candidate plan, dispatching nothing; the report as JSON."),
    KELNO_METHOD("run_grains", kelno_run_grains,
                 "run_grains(run_id, after_seq=0, limit=500, ns=None)\n--\n\nOne page of a run's grains, "
                 "oldest first, as JSON {entries, next_after_seq, run_id}."),
    KELNO_METHOD("runs_touching", kelno_runs_touching,
                 "runs_touching(hash, depth=4, ns=None)\n--\n\nThe runs that produced or refined a grain, as "
                 "JSON {hash, runs}."),
    KELNO_METHOD("trigger_run", kelno_trigger_run,
                 "trigger_run(only=None, dry_run=False, lease_secs=None, max_items=None, connector_cmd=None, "
                 "tool_cmd=None, credentials_json=None, node=None, model=None, base_url=None, key_env=None, "
                 "max_tokens=None, max_usd_micros=None, max_wall_ms=None, ask_ttl_sec=None, llm_max_tokens=None, "
                 "allow_executor=None, executor_cache=None, sandbox_cmd=None, executor_timeout_secs=None, "
                 "tool_env=None, credentials=None, allow_hosts=None, tool_egress=None, credential_ttl_secs=None, "
                 "resolver_env=None, max_effects_per_attempt=None, llm_tool_result_chars=None, "
                 "llm_context_tokens=None)\n--\n\nEvaluate every due trigger once and return the report."),
    KELNO_METHOD("trigger_deliver", kelno_trigger_deliver,
                 "trigger_deliver(trigger, payload_json, connector_cmd=None, tool_cmd=None, credentials_json=None, "
                 "model=None, base_url=None, key_env=None, max_tokens=None, max_usd_micros=None, max_wall_ms=None, "
                 "ask_ttl_sec=None, llm_max_tokens=None, allow_executor=None, executor_cache=None, "
                 "sandbox_cmd=None, executor_timeout_secs=None, tool_env=None, credentials=None, allow_hosts=None, "
                 "tool_egress=None, credential_ttl_secs=None, resolver_env=None, max_effects_per_attempt=None, "
                 "llm_tool_result_chars=None, llm_context_tokens=None)\n--\n\nHand a webhook or manual payload "
                 "to a trigger."),
    KELNO_METHOD("trigger_add", kelno_trigger_add,
                 "trigger_add(fields_json, because, ns=None)\n--\n\nDeclare a trigger; returns its content "
                 "address."),
    KELNO_METHOD("trigger_list", kelno_trigger_list,
                 "trigger_list()\n--\n\nEvery trigger declaration of this namespace, newest first, as JSON."),
    KELNO_METHOD("trigger_status", kelno_trigger_status,
                 "trigger_status()\n--\n\nOne status row per trigger declaration, for this host, as JSON."),
    KELNO_METHOD("trigger_show", kelno_trigger_show,
                 "trigger_show(trigger)\n--\n\nThe status row of one trigger, chosen by a prefix of its "
                 "address, as JSON."),
    KELNO_METHOD("trigger_render", kelno_trigger_render,
                 "trigger_render(target, db, exe=None, extra_args=None)\n--\n\nA heartbeat configuration for "
                 "cron, launchd, systemd or k8s-cronjob, as JSON {config, heartbeat_secs, target}."),
    KELNO_METHOD("trigger_pause", kelno_trigger_pause,
                 "trigger_pause(trigger, because)\n--\n\nPause a trigger on this host; returns JSON "
                 "{because, paused, trigger}."),
    KELNO_METHOD("trigger_resume", kelno_trigger_resume,
                 "trigger_resume(trigger, because)\n--\n\nResume a paused trigger on this host; returns JSON "
                 "{because, paused, trigger}."),
    KELNO_METHOD("migrate", kelno_migrate,
                 "migrate(source, payload, history=None, ns=None)\n--\n\nImport another memory system's export "
                 "into a namespace; returns the report as JSON {added, forgotten, notes, skipped, superseded}."),
    KELNO_METHOD("memory_tool", kelno_memory_tool,
                 "memory_tool(command_json, ns=None)\n--\n\nRun one memory-tool command (view, create, "
                 "str_replace, insert, delete, rename); returns its result text."),
    KELNO_METHOD("forget", kelno_forget,
                 "forget(hash)\n--\n\nErase one grain by its address, leaving a tombstone and an audit "
                 "record."),
    KELNO_METHOD("forget_subject", kelno_forget_subject,
                 "forget_subject(subject, ns=None, text_mentions=False)\n--\n\nErase every grain of one "
                 "identity; returns the erasure counts as JSON."),
    KELNO_METHOD("subject_report", kelno_subject_report,
                 "subject_report(subject, ns=None, text_mentions=False)\n--\n\nWhat the memory holds about "
                 "one identity: its names and grains as JSON."),
    KELNO_METHOD("subject_bundle", kelno_subject_bundle,
                 "subject_bundle(path, subject, ns=None, text_mentions=False)\n--\n\nWrite one identity's "
                 "grains as a bundle file; returns its statistics as JSON."),
    KELNO_METHOD("forget_older_than", kelno_forget_older_than,
                 "forget_older_than(cutoff_ms, ns=None, grain_type=None)\n--\n\nErase grains created before "
                 "the cutoff (every namespace when ns is empty); returns the erasure counts as JSON."),
    KELNO_METHOD("telemetry_scrub_namespace", kelno_telemetry_scrub_namespace,
                 "telemetry_scrub_namespace(ns)\n--\n\nDrop one namespace's recall telemetry."),
    KELNO_METHOD("scan_text", kelno_scan_text,
                 "scan_text(text, policy_json=None)\n--\n\nFind personal data in a text with the built-in "
                 "rules; JSON {text, detections}."),
    KELNO_METHOD("anonymize_text", kelno_anonymize_text,
                 "anonymize_text(text, policy_json=None, key_hex=None)\n--\n\nReplace personal data with "
                 "placeholder tokens; JSON {text, mapping, mapping_id, replaced}. Nothing is stored."),
    KELNO_METHOD("rehydrate_text", kelno_rehydrate_text,
                 "rehydrate_text(text, mapping_json)\n--\n\nPut mapped values back for their tokens; JSON "
                 "{text, replaced, unmatched}."),
    KELNO_METHOD("reveal_tokens", kelno_reveal_tokens,
                 "reveal_tokens(ns, tokens_json)\n--\n\nThe clear values of a namespace's tokens (null when "
                 "unknown), audited; needs admin on ns."),
    KELNO_METHOD("anon_mappings", kelno_anon_mappings,
                 "anon_mappings()\n--\n\nThis process's live pseudonym mappings of the namespaces the caller "
                 "administers, audited; JSON [{mapping, mapping_id, ns}]."),
    KELNO_METHOD("set_anonymizer_command", kelno_set_anonymizer_command,
                 "set_anonymizer_command(cmd)\n--\n\nInstall a detector command (split on white space, no "
                 "shell), probed once; policies naming its kind use it."),
    KELNO_METHOD("stats", kelno_stats, "stats()\n--\n\nRow counts of the memory as JSON."),
    KELNO_METHOD("open_warnings", kelno_open_warnings,
                 "open_warnings()\n--\n\nThe warnings collected when the memory was opened and since (embedder "
                 "installations, definitions in the file that could not be loaded), as JSON."),
    KELNO_METHOD("add", kelno_add,
                 "add(grain_type, fields_json, ns=None)\n--\n\nStore one grain from a JSON fields object; "
                 "returns its address."),
    KELNO_METHOD("add_fact", kelno_add_fact,
                 "add_fact(subject, relation, object, confidence=0.9, ns=None, idempotent=False)\n--\n\n"
                 "Store one fact; with idempotent, an unchanged head is returned instead."),
    KELNO_METHOD("add_batch", kelno_add_batch,
                 "add_batch(grains_json, ns=None)\n--\n\nStore [{grain_type, fields}, ...] in one "
                 "transaction; returns the addresses as a JSON array."),
    KELNO_METHOD("supersede", kelno_supersede,
                 "supersede(old_hash, grain_type, fields_json, ns=None)\n--\n\nStore a new version of a "
                 "grain; returns its address."),
    KELNO_METHOD("latest", kelno_latest,
                 "latest(subject, relation, ns=None)\n--\n\nThe current head of a pair as JSON, or None."),
    KELNO_METHOD("history", kelno_history,
                 "history(subject, relation, ns=None)\n--\n\nEvery version of a pair, newest first."),
    KELNO_METHOD("recall", kelno_recall,
                 "recall(subject, relation=None, k=16, ns=None)\n--\n\nCurrent grains about a subject, "
                 "newest first."),
    KELNO_METHOD("entity_at", kelno_entity_at,
                 "entity_at(subject, relation, at, axis='world', ns=None)\n--\n\nThe version of a pair "
                 "true (world) or known (knowledge) at an instant in epoch milliseconds."),
    KELNO_METHOD("related", kelno_related,
                 "related(start, relations, direction='out', depth=2, limit=64, ns=None)\n--\n\nEntities "
                 "reached from start over the comma-listed relations, in discovery order."),
    KELNO_METHOD("thread_tail", kelno_thread_tail,
                 "thread_tail(session, n=20, ns=None)\n--\n\nThe last n turns of a conversation, oldest "
                 "first."),
    KELNO_METHOD("provenance", kelno_provenance,
                 "provenance(source_hash)\n--\n\nThe grains derived from a source grain, newest first."),
    KELNO_METHOD("step_actions", kelno_step_actions,
                 "step_actions(workflow, node=None, limit=64, ns=None)\n--\n\nWhich grains ran which nodes "
                 "of a workflow, newest first."),
    KELNO_METHOD("changes_since", kelno_changes_since,
                 "changes_since(after_op_seq=0, limit=500, ns=None)\n--\n\nThe op-log change feed after a "
                 "cursor, in ascending op sequence."),
    KELNO_METHOD("set_signing_key", kelno_set_signing_key,
                 "set_signing_key(seed_hex)\n--\n\nInstall the author key from a 32-byte Ed25519 seed in hex; "
                 "returns its key id. Every later write is attested."),
    KELNO_METHOD("signing_key", kelno_signing_key,
                 "signing_key()\n--\n\nThe installed author key as JSON {key_id, public_key}, or None."),
    KELNO_METHOD("set_trusted_authors", kelno_set_trusted_authors,
                 "set_trusted_authors(json)\n--\n\nInstall the trusted-authors document; returns its number of "
                 "keys."),
    KELNO_METHOD("set_attest_policy", kelno_set_attest_policy,
                 "set_attest_policy(policy)\n--\n\nSet the installed document's policy: off, verify or require."),
    KELNO_METHOD("attest", kelno_attest,
                 "attest(hash)\n--\n\nAttest one stored grain; returns the attestation's address."),
    KELNO_METHOD("attest_all", kelno_attest_all,
                 "attest_all(ns_prefix=None)\n--\n\nAttest every grain the installed key has not attested yet; "
                 "JSON {attested, skipped}."),
    KELNO_METHOD("verify_attestations", kelno_verify_attestations,
                 "verify_attestations()\n--\n\nCheck every attestation against the trusted authors; the report "
                 "as JSON."),
    KELNO_METHOD("verify", kelno_verify,
                 "verify()\n--\n\nCheck the file's integrity and every grain's content address; raises when "
                 "the memory fails."),
    KELNO_METHOD("record_tool_call", kelno_record_tool_call,
                 "record_tool_call(name, result, is_error=False, thread=None, call_id=None, input=None, "
                 "run_id=None, workflow_hash=None, node_id=None, status=None, failure_cause=None, "
                 "executor_kind=None, correlation_id=None, ns=None, failure_detail=None)\n--\n\nRecord one "
                 "tool call as a tool grain; returns its address."),
    KELNO_METHOD("record_run_manifest", kelno_record_run_manifest,
                 "record_run_manifest(run_id, config)\n--\n\nStore a run's harness configuration and the "
                 "link to it; JSON {config_hash, link_hash}."),
    KELNO_METHOD("record_corpus_export", kelno_record_corpus_export,
                 "record_corpus_export(selector, destination, recipient=None, subject_fingerprints='[]', "
                 "source_hashes='[]')\n--\n\nRecord a corpus export the host performed; JSON {hash}."),
    KELNO_METHOD("record_adapter", kelno_record_adapter,
                 "record_adapter(reply, manifest_hash, evalset_hash)\n--\n\nRegister a trained adapter pinned "
                 "to a corpus manifest and an evalset; JSON {hash}."),
    KELNO_METHOD("search", kelno_search,
                 "search(query, subject=None, relation=None, k=10, ns=None)\n--\n\nHybrid free-text "
                 "recall; scored grains, best first."),
    KELNO_METHOD("set_embedder", kelno_set_embedder,
                 "set_embedder(embed, model=None)\n--\n\nInstall a Python callable text -> list of floats "
                 "as the embedder."),
    KELNO_METHOD("set_embedder_command", kelno_set_embedder_command,
                 "set_embedder_command(cmd, model=None)\n--\n\nInstall a command (split on white space, no "
                 "shell) that reads a text on stdin and prints a JSON array of numbers."),
    KELNO_METHOD("set_reranker_command", kelno_set_reranker_command,
                 "set_reranker_command(cmd, model=None)\n--\n\nInstall a command that reads "
                 "{\"docs\", \"query\"} JSON on stdin and prints one score per doc."),
    KELNO_METHOD("remember", kelno_remember,
                 "remember(content, facts_json=None, observer=\"python\", ns=None, model=None, llm_cmd=None, "
                 "ground_model=None, ground_cmd=None, extract_hint=None, min_confidence=None, session_id=None, "
                 "role=None, run_id=None)\n--\n\nStore raw text as an event, then attach the facts distilled "
                 "from it: the host's own (facts_json), or those a command or provider model extracts, optionally "
                 "confirmed by a second model. Returns JSON with the event's and the facts' addresses."),
    KELNO_METHOD("set_decider", kelno_set_decider,
                 "set_decider(spec=None, cmd=None, timeout_ms=None)\n--\n\nInstall the decision backend "
                 "chain: provider entries, a decision command appended last, and the shared deadline; with "
                 "no arguments from KELNO_DECIDE, KELNO_DECIDE_CMD and KELNO_DECIDE_TIMEOUT_MS."),
    KELNO_METHOD("decide", kelno_decide,
                 "decide(state, questions)\n--\n\nAsk the installed decision chain typed questions about "
                 "a state; returns the decision as JSON."),
    KELNO_METHOD("set_recall_deadline_ms", kelno_set_recall_deadline_ms,
                 "set_recall_deadline_ms(ms)\n--\n\nBound every hybrid recall; None or 0 clears it."),
    KELNO_METHOD("recall_deadline_ms", kelno_recall_deadline_ms,
                 "recall_deadline_ms()\n--\n\nThe recall deadline in milliseconds, or None."),
    KELNO_METHOD("reindex_text", kelno_reindex_text,
                 "reindex_text()\n--\n\nRebuild the text index; returns the rows backfilled."),
    KELNO_METHOD("reindex_links", kelno_reindex_links,
                 "reindex_links()\n--\n\nRebuild the link indexes; returns the rows written."),
    KELNO_METHOD("put_blob", kelno_put_blob,
                 "put_blob(data)\n--\n\nStore bytes in the memory's blob store; returns their CAS URI."),
    KELNO_METHOD("get_blob", kelno_get_blob, "get_blob(uri)\n--\n\nThe bytes stored under a CAS URI."),
    KELNO_METHOD("add_embedding", kelno_add_embedding,
                 "add_embedding(hash, vector)\n--\n\nInstall or replace the vector of a stored grain."),
    KELNO_METHOD("add_embeddings", kelno_add_embeddings,
                 "add_embeddings(items_json)\n--\n\nInstall [{hash, vector}, ...] in one transaction; "
                 "returns {\"written\": n}."),
    KELNO_METHOD("declared_embedding", kelno_declared_embedding,
                 "declared_embedding()\n--\n\nThe file's embedding provenance {\"dim\", \"model\"}, or null."),
    KELNO_METHOD("ensure_vector_index", kelno_ensure_vector_index,
                 "ensure_vector_index(m=16, ef_construction=64, ef_search=40)\n--\n\nBuild the approximate "
                 "vector index (server backends only)."),
    KELNO_METHOD("drop_vector_index", kelno_drop_vector_index,
                 "drop_vector_index()\n--\n\nDrop the approximate vector index, if any."),
    KELNO_METHOD("vector_index", kelno_vector_index, "vector_index()\n--\n\nThe approximate vector index, if any."),
    KELNO_METHOD("vector_recall_check", kelno_vector_recall_check,
                 "vector_recall_check(queries_json, k=10, ns=None, ef_search=None)\n--\n\nGrade the "
                 "approximate index against the exact scan (recall@k)."),
    KELNO_METHOD("nearest", kelno_nearest,
                 "nearest(text, subject=None, relation=None, k=5, ns=None)\n--\n\nThe current grains whose "
                 "vectors lie nearest to the embedded text."),
    KELNO_METHOD("nearest_vector", kelno_nearest_vector,
                 "nearest_vector(vector, subject=None, relation=None, k=5, ns=None)\n--\n\nThe current "
                 "grains whose vectors lie nearest to the vector."),
    KELNO_METHOD("loop_run", kelno_loop_run,
                 "loop_run(min_new=None, min_new_errors=None, if_stale=None, model=None, llm_cmd=None, "
                 "ground_model=None, ground_cmd=None, analyzer_cmd=None, full_sweep=False, policy=None, "
                 "base_url=None, key_env=None)\n--\n\nRun one pass of the improvement loop; the run outcome as "
                 "JSON."),
    KELNO_METHOD("loop_health", kelno_loop_health,
                 "loop_health()\n--\n\nWhen the loop last ran, what waits for it and the review queue, as JSON."),
    KELNO_METHOD("loop_outcomes", kelno_loop_outcomes,
                 "loop_outcomes()\n--\n\nEvery measured outcome of applied recommendations, as JSON."),
    KELNO_METHOD("loop_replay", kelno_loop_replay,
                 "loop_replay(request=None, policy=None)\n--\n\nReplay a candidate loop configuration over the "
                 "recorded past beside the one in force, writing nothing; the report as JSON."),
    KELNO_METHOD("loop_analyzers", kelno_loop_analyzers,
                 "loop_analyzers()\n--\n\nThe built-in analyzers and whether each is enabled, as JSON."),
    KELNO_METHOD("recommendations", kelno_recommendations,
                 "recommendations(filter=None)\n--\n\nThe recommendations this handle may see, pending ones unless "
                 "the JSON filter names a status; JSON."),
    KELNO_METHOD("recommendation", kelno_recommendation,
                 "recommendation(hash)\n--\n\nThe one visible recommendation whose address begins with hash, in "
                 "full; JSON."),
    KELNO_METHOD("approve_recommendation", kelno_approve_recommendation,
                 "approve_recommendation(hash, because, scopes=None)\n--\n\nApprove a pending recommendation."),
    KELNO_METHOD("dismiss_recommendation", kelno_dismiss_recommendation,
                 "dismiss_recommendation(hash, why, scopes=None)\n--\n\nReject a pending recommendation; its key "
                 "cools down."),
    KELNO_METHOD("apply_recommendation", kelno_apply_recommendation,
                 "apply_recommendation(hash, because, allow_destructive=False, scopes=None, gating_run=None)\n--\n\n"
                 "Approve and apply a pending recommendation in one call; JSON {hash, rollbackable}."),
    KELNO_METHOD("rollback_recommendation", kelno_rollback_recommendation,
                 "rollback_recommendation(hash, because)\n--\n\nUndo an applied recommendation."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KELNO_METHOD

PyType_Slot kelno_slots[] = {
    {Py_tp_methods, kelno_methods},
    {Py_tp_new, reinterpret_cast<void*>(kelno_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(kelno_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(kelno_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(kelno_clear)},
    {Py_tp_doc, const_cast<char*>("Kelno(path, ns='shared', passphrase=None, actor='user:local', telemetry=None, "
                                  "index_text=None, principal=None, anon_key=None, read_only=False)\n--\n\n"
                                  "A handle on one memory: one file, or one PostgreSQL schema.")},
    {0, nullptr},
};

PyType_Spec kelno_spec = {
    "kelno.Kelno",
    static_cast<int>(sizeof(KelnoObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    kelno_slots,
};

PyObject* created = nullptr;

}  // namespace

PyResult<PyObject*> kelno_type() {
  // Module execution runs under the interpreter lock, which serialises this.
  if (created != nullptr) return created;
  PyObject* type = PyType_FromSpec(&kelno_spec);
  if (type == nullptr) return python_error_set();
  created = type;
  return created;
}

}  // namespace kelno::py
