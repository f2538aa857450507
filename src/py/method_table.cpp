// The method table of kelno.Kelno: each method's name, its function and the
// docstring help() shows and kelno.pyi repeats (the text signature, then
// the arguments, what the result holds and the error codes).
#include "py/kelno_methods.hpp"
#include "py/methods_anon_policy.hpp"

namespace kelno::py {

// CPython walks this array until it meets an entry with a null name, so the all-null entry must
// stay last; entries after it would be ignored, and without it the walk would run past the end.
// Each docstring opens with the method's own name, its signature and a "--" line, which CPython
// splits off as the text signature; a name that differs from the entry's breaks that split.
// keyword_method is not constexpr, so the array may be filled during static initialization, and
// static initializers in other source files must not read it.
PyMethodDef kelno_methods[] = {
    keyword_method("set_run_id", kelno_set_run_id,
                   "set_run_id($self, run_id=None)\n--\n\n"
                   "Set or clear the run id copied into every later recall telemetry record.\n"
                   "\n"
                   "run_id: the id; None or \"\" clears it.\n"
                   "Returns None.\n"
                   "Errors: none beyond argument types (TypeError)."),
    keyword_method("authz_epoch", kelno_authz_epoch,
                   "authz_epoch($self)\n--\n\n"
                   "The memory's authorization epoch: it changes whenever a grant or a\n"
                   "revocation is written. Compare values for equality only.\n"
                   "\n"
                   "Returns an int.\n"
                   "Errors: STO-E001 when the memory cannot be read."),
    KELNO_ANON_POLICY_METHODS,
    keyword_method("cal", kelno_cal,
                   "cal($self, query)\n--\n\n"
                   "Run one CAL statement.\n"
                   "\n"
                   "query: the statement text (at most 64 KiB).\n"
                   "Returns the result payload as JSON text; every payload has \"type\"\n"
                   "(\"grains\" with \"grains\", \"formatted\" with \"format\", \"grain_count\" and\n"
                   "\"text\", \"added\" with \"hash\", \"unsupported\" with \"message\", ...).\n"
                   "Errors: CAL-E002 (parse: says what was expected), CAL-E014 (empty),\n"
                   "CAL-E015 (bad address), CAL-E018 (no BECAUSE), CAL-E033 (ASSEMBLE\n"
                   "budget), CAL-E051 (no such saved query), CAL-E121 (needs admin),\n"
                   "AUT-E001 (no right on the namespace), STO-E004 (a write on a read-only\n"
                   "handle), VAL-E001."),
    keyword_method("cal_prepare", kelno_cal_prepare,
                   "cal_prepare($self, query)\n--\n\n"
                   "Parse and check one CAL statement without running it, and keep its\n"
                   "plan cached for later cal() calls of the same text.\n"
                   "\n"
                   "query: the statement text.\n"
                   "Returns JSON {\"cached\": plans now cached, \"statement\": the text}.\n"
                   "Errors: the parse errors of cal() (CAL-E002, CAL-E014, ...)."),
    keyword_method("set_max_limit", kelno_set_max_limit,
                   "set_max_limit($self, max_limit)\n--\n\n"
                   "Set the widest window a CAL statement may scan; 1000 by default. A\n"
                   "statement's own LIMIT stays within 1000 (CAL-E010) whatever is set.\n"
                   "\n"
                   "max_limit: 1 to 100000; above 1000 only on a handle opened\n"
                   "read_only=True.\n"
                   "Returns None.\n"
                   "Errors: VAL-E001 (0 or above 100000, or above 1000 on a writing handle)."),
    keyword_method("mount", kelno_mount,
                   "mount($self, alias, target)\n--\n\n"
                   "Attach another memory read-only under an alias; CAL reads its\n"
                   "namespaces as \"<alias>.<namespace>\".\n"
                   "\n"
                   "alias: the name to read it under. target: its path or PostgreSQL URL.\n"
                   "Returns None.\n"
                   "Errors: AUT-E001 (needs admin on the whole memory), VAL-E001 (a bad\n"
                   "alias), STO-E005 (no such memory), STO-E001."),
    keyword_method("bundle", kelno_bundle,
                   "bundle($self, path, since=0)\n--\n\n"
                   "Write a replication bundle: the op-log entries after a cursor, their\n"
                   "grains and the replicated declarations (saved queries, templates,\n"
                   "policies, holds).\n"
                   "\n"
                   "path: the bundle file to write. since: the op-log cursor to start after\n"
                   "(0: everything).\n"
                   "Returns the new cursor (an int) to pass as `since` next time.\n"
                   "Errors: AUT-E001 (needs admin on every namespace written), STO-E001."),
    keyword_method("import_bundle", kelno_import_bundle,
                   "import_bundle($self, path, report=False)\n--\n\n"
                   "Apply a bundle file, checked whole first; idempotent, never erasing\n"
                   "held grains or the audit chain, checked against the trusted authors.\n"
                   "\n"
                   "path: the bundle file (a regular file of at most 4 GiB).\n"
                   "report: return the whole import report instead of a count.\n"
                   "Returns the number of records applied (an int), or with report=True the\n"
                   "import report as JSON {\"applied\", \"skipped\", \"attested\", \"unsigned\",\n"
                   "\"signed_unknown\", \"held_tombstones\", \"erased_here\", \"meta_written\",\n"
                   "\"meta_skipped\", \"meta_changed\"}, whose \"meta_changed\" names every declaration\n"
                   "written; \"erased_here\" counts grains not stored because this memory erased them.\n"
                   "Errors: FMT-E001 (not a bundle), STO-E001 (a damaged or hostile bundle:\n"
                   "nothing is applied), CRY-E003 (unattested grains under policy \"require\"), AUT-E001."),
    keyword_method("pack_install", kelno_pack_install,
                   "pack_install($self, dir, *, expected_hash=None, ns=None, executor_pins=None, "
                   "dry_run=False)\n--\n\n"
                   "Install an agent pack directory into this memory under the handle's\n"
                   "principal. Everything is built, addressed and checked before the first\n"
                   "write; the grains then go in as one batch, and the pack's saved queries\n"
                   "and templates are usable at once.\n"
                   "\n"
                   "dir: the pack directory. expected_hash: the plan hash the pack must\n"
                   "build. ns: the namespace (default: the pack's). executor_pins: tool name\n"
                   "-> \"sha256:<hex>\" of its code. dry_run: check and report, write nothing.\n"
                   "Returns the pack report as JSON {\"pack\", \"grains\" [{\"file\", \"grain_type\",\n"
                   "\"hash\"}], \"blobs\", \"allow_executor\", \"executors\", \"warnings\", ...}.\n"
                   "Errors: raises kelno.PackError (a ValueError) with .code: PCK-E001 to\n"
                   "PCK-E005, or AUT-E001 (no write right: the memory is untouched)."),
    keyword_method("run_trace", kelno_run_trace,
                   "run_trace($self, run_id, limit=64, include_yield=True, ns=None)\n--\n\n"
                   "A run's newest grains and what was derived from them.\n"
                   "\n"
                   "run_id: the run. limit: at most this many grains. include_yield: also\n"
                   "list what they produced. ns: the namespace (default: the handle's).\n"
                   "Returns JSON {\"produced\", \"run_id\", \"trace\"}.\n"
                   "Errors: AUT-E001 (no read right), VAL-E001."),
    keyword_method("run_start", kelno_run_start,
                   "run_start($self, workflow, run_id, input_json=None, tool_cmd=None, max_tokens=None, "
                   "max_usd_micros=None, max_wall_ms=None, ask_ttl_sec=None, model=None, base_url=None, "
                   "key_env=None, llm_max_tokens=None, allow_executor=None, executor_cache=None, "
                   "sandbox_cmd=None, executor_timeout_secs=None, tool_env=None, on_event=None, "
                   "credentials=None, allow_hosts=None, tool_egress=None, credential_ttl_secs=None, "
                   "resolver_env=None, max_effects_per_attempt=None, llm_tool_result_chars=None, "
                   "llm_context_tokens=None)\n--\n\n"
                   "Start a governed run of a workflow and drive it on the calling thread\n"
                   "(the interpreter lock released) until it finishes or parks.\n"
                   "\n"
                   "workflow: the workflow grain's address. run_id: a new id (1..128 bytes).\n"
                   "input_json: the run's input. tool_cmd: the host tool command (run with\n"
                   "/bin/sh -c, input on stdin, one JSON value on stdout). max_tokens,\n"
                   "max_usd_micros, max_wall_ms: budgets. ask_ttl_sec: how long asks wait.\n"
                   "model, base_url, key_env: the provider of model-driven nodes.\n"
                   "allow_executor, executor_cache, sandbox_cmd, executor_timeout_secs: code\n"
                   "modules (pinned addresses only). tool_env: the environment names tools\n"
                   "may see. on_event: called with each run event as one JSON text.\n"
                   "credentials, allow_hosts, tool_egress, credential_ttl_secs, resolver_env:\n"
                   "the egress broker (credential sources, the host allow-list, each tool's\n"
                   "grant). max_effects_per_attempt, llm_tool_result_chars,\n"
                   "llm_context_tokens: limits of model turns.\n"
                   "Returns the session as JSON: {\"finished\": \"Completed\" | \"Failed { ... }\",\n"
                   "\"run_id\"}, or {\"parked\": {\"asks\", \"checkpoint\", \"kind\", \"run_id\"}}.\n"
                   "Errors: FMT-E001 (a bad workflow address), RUN-E016 (the run id exists),\n"
                   "RUN-E019 (invalid workflow), RUN-E020 (store failure, a bad run id),\n"
                   "RUN-E027 (no concurrency slot), AUT-E001, VAL-E001 (malformed egress\n"
                   "options)."),
    keyword_method("run_resume", kelno_run_resume,
                   "run_resume($self, run_id, tool_cmd=None, model=None, base_url=None, key_env=None, "
                   "llm_max_tokens=None, allow_executor=None, executor_cache=None, sandbox_cmd=None, "
                   "executor_timeout_secs=None, tool_env=None, on_event=None, credentials=None, "
                   "allow_hosts=None, tool_egress=None, credential_ttl_secs=None, resolver_env=None)\n--\n\n"
                   "Continue a run from its newest checkpoint and drive it until it\n"
                   "finishes or parks again (a finished run answers its outcome and writes\n"
                   "nothing).\n"
                   "\n"
                   "run_id: the run. The other keywords are those of run_start.\n"
                   "Returns the session as JSON, as run_start does.\n"
                   "Errors: RUN-E012 (another namespace, or not authorized), RUN-E021 (another\n"
                   "driver holds the lease), RUN-E025 (another model than the run started\n"
                   "with), RUN-E026 (another scheduler epoch), RUN-E016 (a finished run whose\n"
                   "terminal checkpoint was erased is not driven again), AUT-E001."),
    keyword_method("run_verify", kelno_run_verify,
                   "run_verify($self, run_id)\n--\n\n"
                   "Replay a run from its journal through the same step machine and\n"
                   "compare every checkpoint; reads only. A journal an erasure took a\n"
                   "record from is not verified: a step names each record erased.\n"
                   "\n"
                   "run_id: the run.\n"
                   "Returns JSON {\"verified\": bool, \"steps\", ...}.\n"
                   "Errors: RUN-E010 (no such run: no manifest link), AUT-E001 (needs\n"
                   "read)."),
    keyword_method("run_inspect", kelno_run_inspect,
                   "run_inspect($self, run_id)\n--\n\n"
                   "One run's manifest, journal size, phase, spend, asks and pause; reads\n"
                   "only.\n"
                   "\n"
                   "run_id: the run.\n"
                   "Returns JSON {\"run_id\", \"phase\", \"superstep\", \"plan_hash\", \"principal\",\n"
                   "\"pinned\", \"budgets\", \"spent\", \"limits\", \"checkpoints\", \"journal_entries\",\n"
                   "\"pending_asks\", \"fork_of\"}.\n"
                   "Errors: RUN-E010 (no such run: no manifest link), AUT-E001 (needs read)."),
    keyword_method("run_fork", kelno_run_fork,
                   "run_fork($self, base_run_id, new_run_id, at_superstep=None, plan=None)\n--\n\n"
                   "Start a new run from a closed checkpoint of another, in time or onto\n"
                   "another plan, without driving it (drive it with run_resume).\n"
                   "\n"
                   "base_run_id: the run forked. new_run_id: the fork's id. at_superstep:\n"
                   "the checkpoint (default: the newest). plan: another workflow address.\n"
                   "Returns the address of the fork's seed checkpoint.\n"
                   "Errors: RUN-E016 (the new id exists), RUN-E010 (no such checkpoint),\n"
                   "FMT-E001 (a bad plan address), AUT-E001."),
    keyword_method("run_oversight_report", kelno_run_oversight_report,
                   "run_oversight_report($self, run_id=None, plan=None)\n--\n\n"
                   "The human-oversight report of a run: its approval gates, current\n"
                   "run.respond grantees, budgets and measured cancel-to-drain times; reads\n"
                   "only.\n"
                   "\n"
                   "run_id: the run (default: the newest of plan, else the newest run).\n"
                   "plan: a workflow address.\n"
                   "Returns JSON {\"run_id\", \"plan_hash\", \"human_gates\",\n"
                   "\"authorized_responders\", \"budgets\", \"kill_switch\"}.\n"
                   "Errors: AUT-E001 (needs read), VAL-E001."),
    keyword_method("set_analyzer_config", kelno_set_analyzer_config,
                   "set_analyzer_config($self, analyzer_id, enabled=None, params_json=None)\n--\n\n"
                   "Switch one built-in analyzer of the improvement loop on or off and\n"
                   "replace its parameter overrides in the loop state, checked against its\n"
                   "manifest first.\n"
                   "\n"
                   "analyzer_id: e.g. \"loop.duplicate_sweep/1\". enabled: on or off (None:\n"
                   "unchanged). params_json: a JSON object of parameter overrides.\n"
                   "Returns the analyzer's configuration entry as JSON {\"enabled\", \"params\"}.\n"
                   "Errors: LOP-E040 (no such analyzer), LOP-E031 (a parameter out of its\n"
                   "range), LOP-E022 (needs the admin loop scope)."),
    keyword_method("run_list", kelno_run_list,
                   "run_list($self, limit=20)\n--\n\n"
                   "The memory's recent run ids, newest first.\n"
                   "\n"
                   "limit: at most this many.\n"
                   "Returns a JSON array of run ids.\n"
                   "Errors: AUT-E001 (needs read)."),
    keyword_method("run_respond", kelno_run_respond,
                   "run_respond($self, run_id, tool_call_id, result_json, responder, is_error=False)\n--\n\n"
                   "Answer one pending client ask of a parked run; the run continues when\n"
                   "it is resumed. An approval is never taken from the run's own principal\n"
                   "or initiator, and a principal-bound handle answers only as itself.\n"
                   "\n"
                   "run_id, tool_call_id: the ask. result_json: the answer (JSON).\n"
                   "responder: who answers. is_error: the answer is a refusal.\n"
                   "Returns JSON {\"responded\": tool_call_id, \"run_id\"}.\n"
                   "Errors: RUN-E011 (no such pending ask), RUN-E012 (responder not\n"
                   "authorized), FMT-E001 (result_json is not JSON)."),
    keyword_method("run_input", kelno_run_input,
                   "run_input($self, run_id, message)\n--\n\n"
                   "Queue a steering message for the run's next superstep.\n"
                   "\n"
                   "run_id: the run. message: the text. An id no run has yet is not\n"
                   "refused: the message is kept, and a run started later under that id\n"
                   "receives it in its first tools' input.\n"
                   "Returns JSON {\"by\", \"queued\", \"started\"}; \"started\" is false when no\n"
                   "run of that id exists yet.\n"
                   "Errors: RUN-E012 (not authorized), AUT-E001."),
    keyword_method("run_pause", kelno_run_pause,
                   "run_pause($self, run_id, because=\"paused\")\n--\n\n"
                   "Ask a run to stop at its next superstep boundary.\n"
                   "\n"
                   "run_id: the run. because: the reason recorded.\n"
                   "Returns the pause receipt as JSON.\n"
                   "Errors: RUN-E029 (the run cannot advance any more), RUN-E010 (no such\n"
                   "run), RUN-E012, AUT-E001."),
    keyword_method("run_cancel", kelno_run_cancel,
                   "run_cancel($self, run_id, because=\"canceled\")\n--\n\n"
                   "Write the run's cancel marker (its kill switch). A run no driver is\n"
                   "moving (paused, parked on an ask, idle between drives) is drained to\n"
                   "its canceled outcome before this returns; a run whose lease a driver\n"
                   "holds (a live one, or one killed before its lease expired) is not, and\n"
                   "ends at that driver's next iteration or at the first resume (or cancel)\n"
                   "once the lease expires.\n"
                   "\n"
                   "run_id: the run. because: the reason recorded.\n"
                   "Returns the cancel receipt as JSON {\"canceled\": run_id, \"status\"}:\n"
                   "\"drained\" (ended here, with \"outcome\"), \"finished\" (it had already\n"
                   "finished, with its \"outcome\"), or \"pending\" (not ended yet, with\n"
                   "\"detail\" saying why, such as the lease refusal).\n"
                   "Errors: RUN-E010 (no such run), RUN-E012, AUT-E001."),
    keyword_method("run_shadow", kelno_run_shadow,
                   "run_shadow($self, run_ids, plan=None, plan_body=None, options=None)\n--\n\n"
                   "Replay recorded runs from their journals, re-verified or under a\n"
                   "candidate plan, dispatching nothing and writing nothing.\n"
                   "\n"
                   "run_ids: a sequence of run ids (str). plan: a stored workflow address to\n"
                   "replay under. plan_body: an unstored draft workflow (JSON fields).\n"
                   "options: JSON options of the replay.\n"
                   "Returns the report as JSON {\"runs\": [{\"run_id\", \"consistent\",\n"
                   "\"effects_replayed\", \"steps\", ...}], \"all_consistent\", \"effect_dispatches\",\n"
                   "...}; under a candidate plan each run also has its better/worse/same\n"
                   "verdict.\n"
                   "Errors: VAL-E001 (malformed run ids or options), RUN-E019 (an invalid\n"
                   "candidate plan), AUT-E001 (needs read)."),
    keyword_method("run_grains", kelno_run_grains,
                   "run_grains($self, run_id, after_seq=0, limit=500, ns=None)\n--\n\n"
                   "One page of a run's journal grains, oldest first.\n"
                   "\n"
                   "run_id: the run. after_seq: the cursor (next_after_seq of the previous\n"
                   "page). limit: at most this many. ns: the namespace (default: the run's).\n"
                   "Returns JSON {\"entries\": [{\"grain\", ...}], \"next_after_seq\", \"run_id\"}.\n"
                   "Errors: AUT-E001 (needs read)."),
    keyword_method("runs_touching", kelno_runs_touching,
                   "runs_touching($self, hash, depth=4, ns=None)\n--\n\n"
                   "The runs that produced or refined a grain.\n"
                   "\n"
                   "hash: the grain's address. depth: how far derivations are followed.\n"
                   "ns: the namespace (default: the handle's).\n"
                   "Returns JSON {\"hash\", \"runs\"}.\n"
                   "Errors: FMT-E001 (a bad address), AUT-E001."),
    keyword_method("trigger_run", kelno_trigger_run,
                   "trigger_run($self, only=None, dry_run=False, lease_secs=None, max_items=None, "
                   "connector_cmd=None, tool_cmd=None, credentials_json=None, node=None, model=None, "
                   "base_url=None, key_env=None, max_tokens=None, max_usd_micros=None, max_wall_ms=None, "
                   "ask_ttl_sec=None, llm_max_tokens=None, allow_executor=None, executor_cache=None, "
                   "sandbox_cmd=None, executor_timeout_secs=None, tool_env=None, credentials=None, "
                   "allow_hosts=None, tool_egress=None, credential_ttl_secs=None, resolver_env=None, "
                   "max_effects_per_attempt=None, llm_tool_result_chars=None, "
                   "llm_context_tokens=None)\n--\n\n"
                   "Evaluate every due trigger of the namespace once: claim each under a\n"
                   "lease, fire it, release it with its next due time or a backoff.\n"
                   "\n"
                   "only: one trigger, by its whole address (a prefix selects nothing and is\n"
                   "refused). dry_run: evaluate, write nothing. lease_secs: the claim's\n"
                   "lease. max_items: items taken per poll.\n"
                   "node: this host's name in the state rows.\n"
                   "connector_cmd: the polling connectors' command (else tool_cmd).\n"
                   "credentials_json: connector credentials, a JSON map of name to source.\n"
                   "The other keywords are those of run_start: a firing starts its workflow\n"
                   "when a tool command, an executor pin or a model is given, else it\n"
                   "records its items as firing events.\n"
                   "Returns the pass report as JSON {\"claimed\", \"items\", \"runs_started\",\n"
                   "\"ingested\", \"duplicates\", \"unidentifiable\", \"skipped_not_due\",\n"
                   "\"skipped_paused\", \"skipped_locked\", \"cursor_held\", \"draining\", \"unusable\",\n"
                   "\"errors\"}.\n"
                   "Errors: TRG-E001 (an `only` that is no trigger's whole address),\n"
                   "AUT-E001, VAL-E001."),
    keyword_method("trigger_deliver", kelno_trigger_deliver,
                   "trigger_deliver($self, trigger, payload_json, connector_cmd=None, tool_cmd=None, "
                   "credentials_json=None, model=None, base_url=None, key_env=None, max_tokens=None, "
                   "max_usd_micros=None, max_wall_ms=None, ask_ttl_sec=None, llm_max_tokens=None, "
                   "allow_executor=None, executor_cache=None, sandbox_cmd=None, executor_timeout_secs=None, "
                   "tool_env=None, credentials=None, allow_hosts=None, tool_egress=None, "
                   "credential_ttl_secs=None, resolver_env=None, max_effects_per_attempt=None, "
                   "llm_tool_result_chars=None, llm_context_tokens=None)\n--\n\n"
                   "Hand a webhook or manual payload to a trigger; it is deduplicated,\n"
                   "started or recorded, and journaled like a polled item.\n"
                   "\n"
                   "trigger: a prefix of the trigger's address. payload_json: the payload.\n"
                   "connector_cmd: the polling connectors' command (else tool_cmd).\n"
                   "credentials_json: connector credentials, a JSON map of name to source.\n"
                   "The other keywords are those of run_start: a firing starts its workflow\n"
                   "when a tool command, an executor pin or a model is given, else it\n"
                   "records its items as firing events.\n"
                   "Returns the delivery report as JSON {\"items\", \"runs_started\", \"ingested\",\n"
                   "\"duplicates\", \"unidentifiable\", ...}.\n"
                   "Errors: TRG-E001 (no trigger, or several, match the prefix; not a webhook\n"
                   "or manual trigger), FMT-E001 (payload_json is not JSON), AUT-E001."),
    keyword_method("trigger_add", kelno_trigger_add,
                   "trigger_add($self, fields_json, because, ns=None)\n--\n\n"
                   "Declare a trigger, checked as it would fire.\n"
                   "\n"
                   "fields_json: the trigger's fields (\"kind\": interval, schedule, once,\n"
                   "polling, memory, webhook, manual or composite; \"workflow\"; ...).\n"
                   "because: why it was declared. ns: the namespace (default: the handle's).\n"
                   "Returns the trigger grain's address.\n"
                   "Errors: VAL-E001 wrapping TRG-E001 (malformed), TRG-E002 (the workflow\n"
                   "does not resolve), TRG-E006 (an unusable schedule), TRG-E008 (a\n"
                   "composite member not declared); AUT-E001, STO-E004."),
    keyword_method("trigger_list", kelno_trigger_list,
                   "trigger_list($self)\n--\n\n"
                   "Every trigger declaration of the handle's namespace, newest first.\n"
                   "\n"
                   "Returns a JSON array of {\"trigger\", \"kind\", \"workflow\", \"name\",\n"
                   "\"connector\", \"enabled\", \"scope\"}.\n"
                   "Errors: AUT-E001 (needs read)."),
    keyword_method("trigger_status", kelno_trigger_status,
                   "trigger_status($self)\n--\n\n"
                   "One status row per trigger declaration of the namespace, for this\n"
                   "host.\n"
                   "\n"
                   "Returns a JSON array of {\"trigger\", \"kind\", \"workflow\", \"enabled\", \"due\",\n"
                   "\"next_due_at\", \"last_fired_at\", \"never_fired\", \"leased_by\", \"paused\",\n"
                   "\"consecutive_failures\", \"last_error\", \"exhausted\", \"chain_root\"}.\n"
                   "Errors: AUT-E001 (needs read)."),
    keyword_method("trigger_show", kelno_trigger_show,
                   "trigger_show($self, trigger)\n--\n\n"
                   "The status row of one trigger.\n"
                   "\n"
                   "trigger: a prefix of its address.\n"
                   "Returns the row as JSON (as trigger_status lists them).\n"
                   "Errors: TRG-E001 (no trigger, or several, match the prefix)."),
    keyword_method("trigger_render", kelno_trigger_render,
                   "trigger_render($self, target, db, exe=None, extra_args=None)\n--\n\n"
                   "A heartbeat configuration that wakes the trigger evaluator; the\n"
                   "memory still decides what is due.\n"
                   "\n"
                   "target: \"cron\", \"launchd\", \"systemd\" or \"k8s-cronjob\". db: the memory\n"
                   "the heartbeat opens. exe: the program to run. extra_args: more\n"
                   "arguments for it.\n"
                   "Returns JSON {\"config\", \"heartbeat_secs\", \"target\"}.\n"
                   "Errors: TRG-E007 (an unknown target)."),
    keyword_method("trigger_pause", kelno_trigger_pause,
                   "trigger_pause($self, trigger, because)\n--\n\n"
                   "Pause a trigger on this host.\n"
                   "\n"
                   "trigger: a prefix of its address. because: the reason recorded.\n"
                   "Returns JSON {\"because\", \"paused\": true, \"trigger\"}.\n"
                   "Errors: TRG-E001 (no trigger, or several, match the prefix), AUT-E001."),
    keyword_method("trigger_resume", kelno_trigger_resume,
                   "trigger_resume($self, trigger, because)\n--\n\n"
                   "Resume a paused trigger on this host.\n"
                   "\n"
                   "trigger: a prefix of its address. because: the reason recorded.\n"
                   "Returns JSON {\"because\", \"paused\": false, \"trigger\"}.\n"
                   "Errors: TRG-E001 (no trigger, or several, match the prefix), AUT-E001."),
    keyword_method("migrate", kelno_migrate,
                   "migrate($self, source, payload, history=None, ns=None)\n--\n\n"
                   "Import an export of another memory system into a namespace.\n"
                   "\n"
                   "source: the export's format: \"jsonl\" (one grain per line), or the name of\n"
                   "the system it came from (an unknown name is refused with the list of\n"
                   "known ones). payload: the export's text.\n"
                   "history: the history export, where the source has one. ns: the\n"
                   "namespace (default: the handle's).\n"
                   "Returns JSON {\"added\", \"forgotten\", \"notes\", \"skipped\", \"superseded\"}.\n"
                   "Errors: VAL-E001 (an unknown source), AUT-E001, STO-E004; lines that\n"
                   "cannot be read are skipped and named in \"notes\". When the text index\n"
                   "of the imported grains cannot be written, the error says what the\n"
                   "import kept; reindex_text() then finishes the index."),
    keyword_method("memory_tool", kelno_memory_tool,
                   "memory_tool($self, command_json, ns=None)\n--\n\n"
                   "Run one file-like memory-tool command over notes kept as versioned\n"
                   "facts.\n"
                   "\n"
                   "command_json: {\"command\": \"view\" | \"create\" | \"str_replace\" | \"insert\"\n"
                   "| \"delete\" | \"rename\", ...the command's fields}. ns: the namespace\n"
                   "(default: the handle's).\n"
                   "Returns the command's result text (what a model is shown).\n"
                   "Errors: VAL-E001 (a malformed command), AUT-E001, STO-E004."),
    keyword_method("forget", kelno_forget,
                   "forget($self, hash)\n--\n\n"
                   "Erase one grain by its address, leaving a tombstone and a tier-2\n"
                   "audit record.\n"
                   "\n"
                   "hash: the grain's address.\n"
                   "Returns None.\n"
                   "Errors: STO-E009 (under a legal hold: refused and recorded), MEM-E001\n"
                   "(no such grain), FMT-E001 (a bad address), AUT-E001 (needs delete)."),
    keyword_method("forget_subject", kelno_forget_subject,
                   "forget_subject($self, subject, ns=None, text_mentions=False)\n--\n\n"
                   "Erase every grain of one identity: every version and index row, its\n"
                   "orphaned terms, vocabulary, blobs and telemetry, with an audit record.\n"
                   "\n"
                   "subject: the identity. ns: the namespace (default: the handle's).\n"
                   "text_mentions: also erase grains whose text mentions it.\n"
                   "Returns the erasure counts as JSON {\"grains_erased\", \"terms_removed\",\n"
                   "\"vocab_removed\", \"blobs_reclaimed\", \"stale_corpora\", \"stale_adapters\",\n"
                   "...}.\n"
                   "Errors: STO-E009 (a legal hold), VAL-E001 (an empty subject),\n"
                   "STO-E001 (the erasure is committed but its clean-up of telemetry or\n"
                   "attachments failed), AUT-E001 (needs erase)."),
    keyword_method("subject_report", kelno_subject_report,
                   "subject_report($self, subject, ns=None, text_mentions=False)\n--\n\n"
                   "What the memory holds about one identity: its names and stored grains;\n"
                   "reads only (what forget_subject would take).\n"
                   "\n"
                   "subject: the identity. ns: the namespace (default: the handle's).\n"
                   "text_mentions: also list grains whose text mentions it.\n"
                   "Returns JSON {\"identity_names\", \"grains\", ...}.\n"
                   "Errors: AUT-E001 (needs read, and admin where egress anonymization\n"
                   "covers the namespace)."),
    keyword_method("subject_bundle", kelno_subject_bundle,
                   "subject_bundle($self, path, subject, ns=None, text_mentions=False)\n--\n\n"
                   "Write one identity's grains (the subject_report selection) as a\n"
                   "bundle file.\n"
                   "\n"
                   "path: the bundle to write. subject, ns, text_mentions: as subject_report.\n"
                   "Returns the bundle's statistics as JSON {\"bytes\", \"ops\", \"last_op_seq\"}.\n"
                   "Errors: AUT-E001 (as subject_report), STO-E001."),
    keyword_method("forget_older_than", kelno_forget_older_than,
                   "forget_older_than($self, cutoff_ms, ns=None, grain_type=None)\n--\n\n"
                   "Erase grains created before a cutoff, honouring legal holds and\n"
                   "retention floors.\n"
                   "\n"
                   "cutoff_ms: the instant in epoch milliseconds. ns: the namespace (\"\":\n"
                   "every namespace). grain_type: only this kind. A sweep of the audit\n"
                   "namespace \"agent:authz\" drops the chain's oldest records and records\n"
                   "where the chain now begins, so the memory still verifies.\n"
                   "Returns the erasure counts as JSON {\"grains_erased\", \"terms_removed\",\n"
                   "\"vocab_removed\", \"blobs_reclaimed\", ...}.\n"
                   "Errors: STO-E009 (a legal hold; a global sweep while any hold is live),\n"
                   "VAL-E001 (a cutoff younger than a retention floor), STO-E001 (the\n"
                   "erasure is committed but its clean-up of telemetry or attachments\n"
                   "failed), AUT-E001 (needs erase)."),
    keyword_method("telemetry_scrub_namespace", kelno_telemetry_scrub_namespace,
                   "telemetry_scrub_namespace($self, ns)\n--\n\n"
                   "Drop one namespace's recall telemetry.\n"
                   "\n"
                   "ns: the namespace.\n"
                   "Returns None.\n"
                   "Errors: AUT-E001 (needs erase), STO-E001."),
    keyword_method("scan_text", kelno_scan_text,
                   "scan_text($self, text, policy_json=None)\n--\n\n"
                   "Find personal data in a text with the built-in detectors; stores\n"
                   "nothing.\n"
                   "\n"
                   "text: the text. policy_json: an anonymization policy (default: the\n"
                   "default policy).\n"
                   "Returns JSON {\"text\", \"detections\": [{\"category\", \"start\", \"end\", ...}]}.\n"
                   "Errors: VAL-E001 (a malformed policy)."),
    keyword_method("anonymize_text", kelno_anonymize_text,
                   "anonymize_text($self, text, policy_json=None, key_hex=None)\n--\n\n"
                   "Replace personal data in a text with placeholder tokens; stores\n"
                   "nothing.\n"
                   "\n"
                   "text: the text. policy_json: an anonymization policy. key_hex: a 32-byte\n"
                   "key in hex for value-derived tokens.\n"
                   "Returns JSON {\"text\", \"mapping\", \"mapping_id\", \"replaced\"}.\n"
                   "Errors: VAL-E001 (a malformed policy or key)."),
    keyword_method("rehydrate_text", kelno_rehydrate_text,
                   "rehydrate_text($self, text, mapping_json)\n--\n\n"
                   "Put mapped values back for their tokens.\n"
                   "\n"
                   "text: a text with tokens. mapping_json: the \"mapping\" anonymize_text\n"
                   "returned.\n"
                   "Returns JSON {\"text\", \"replaced\", \"unmatched\"}.\n"
                   "Errors: VAL-E001 (a malformed mapping)."),
    keyword_method("reveal_tokens", kelno_reveal_tokens,
                   "reveal_tokens($self, ns, tokens_json)\n--\n\n"
                   "The clear values of a namespace's pseudonym tokens; writes a tier-2\n"
                   "\"reveal\" audit record first.\n"
                   "\n"
                   "ns: the namespace. tokens_json: a JSON array of tokens.\n"
                   "Returns JSON {\"revealed\": {token: clear value, or null when unknown}}.\n"
                   "Errors: AUT-E001 (needs admin on ns), VAL-E001."),
    keyword_method("anon_mappings", kelno_anon_mappings,
                   "anon_mappings($self)\n--\n\n"
                   "This process's live pseudonym mappings of the namespaces the caller\n"
                   "administers; audited.\n"
                   "\n"
                   "Returns a JSON array of {\"mapping\", \"mapping_id\", \"ns\"}.\n"
                   "Errors: STO-E001."),
    keyword_method("set_anonymizer_command", kelno_set_anonymizer_command,
                   "set_anonymizer_command($self, cmd)\n--\n\n"
                   "Install a detector program (split on white space, no shell), probed\n"
                   "once; policies naming its kind use it, and a missing or failing detector\n"
                   "fails the read or write.\n"
                   "\n"
                   "cmd: the command line.\n"
                   "Returns None.\n"
                   "Errors: VAL-E001 (a blank command), STO-E001 (the probe failed)."),
    keyword_method("stats", kelno_stats,
                   "stats($self)\n--\n\n"
                   "Row counts of the memory.\n"
                   "\n"
                   "Returns JSON {\"grains\", \"current\", \"ops\", \"terms\", \"triples\",\n"
                   "\"events_indexed\"}.\n"
                   "Errors: STO-E001."),
    keyword_method("open_warnings", kelno_open_warnings,
                   "open_warnings($self)\n--\n\n"
                   "The warnings collected when the memory was opened, then those raised\n"
                   "later (embedder installations, saved queries or templates in the file\n"
                   "that could not be loaded).\n"
                   "\n"
                   "Returns a JSON array of texts.\n"
                   "Errors: none."),
    keyword_method("add", kelno_add,
                   "add($self, grain_type, fields_json, ns=None)\n--\n\n"
                   "Store one grain of a host-addable kind: fact, event, state, workflow,\n"
                   "tool, observation, goal, reasoning, consensus, consent, skill, trigger.\n"
                   "\n"
                   "grain_type: the kind. fields_json: a JSON object of its fields (a\n"
                   "\"namespace\" field wins over ns). ns: the namespace (default: the\n"
                   "handle's).\n"
                   "Returns the grain's address (64 hex digits).\n"
                   "Errors: VAL-E001 (an unknown or engine-authored kind, a missing or\n"
                   "invalid field), FMT-E001 (fields_json is not an object), TRG-E0xx (an\n"
                   "unusable trigger), AUT-E001 (needs write), STO-E004 (read-only)."),
    keyword_method("add_fact", kelno_add_fact,
                   "add_fact($self, subject, relation, object, confidence=0.9, ns=None, "
                   "idempotent=False)\n--\n\n"
                   "Store one fact: subject, relation, object.\n"
                   "\n"
                   "confidence: 0.0 to 1.0. ns: the namespace (default: the handle's).\n"
                   "idempotent: when the pair's head already holds this object, return the\n"
                   "head's address and write nothing.\n"
                   "Returns the fact's address (64 hex digits).\n"
                   "Errors: VAL-E001 (an empty part, a confidence out of range), AUT-E001\n"
                   "(needs write), STO-E004 (read-only)."),
    keyword_method("add_batch", kelno_add_batch,
                   "add_batch($self, grains_json, ns=None)\n--\n\n"
                   "Store many grains in one transaction; one refused item refuses the\n"
                   "whole batch and nothing is written.\n"
                   "\n"
                   "grains_json: a JSON array of {\"grain_type\", \"fields\"}. ns: the namespace\n"
                   "(default: the handle's).\n"
                   "Returns the addresses as a JSON array, in input order.\n"
                   "Errors: those of add, for the first refused item; FMT-E001 (not an\n"
                   "array of items)."),
    keyword_method("supersede", kelno_supersede,
                   "supersede($self, old_hash, grain_type, fields_json, ns=None)\n--\n\n"
                   "Store a new version of a current grain; the old one stays in the\n"
                   "history.\n"
                   "\n"
                   "old_hash: the current version's address. grain_type, fields_json, ns:\n"
                   "as add.\n"
                   "Returns the new version's address; the same call again (the same\n"
                   "fields; a created_at left out is not compared), while that version is\n"
                   "stored, returns it again and stores nothing.\n"
                   "Errors: MEM-E001 (no such grain), MEM-E002 (old_hash is superseded\n"
                   "by another version, or by one since erased), FMT-E001 (a bad address), VAL-E001, AUT-E001,\n"
                   "STO-E004."),
    keyword_method("latest", kelno_latest,
                   "latest($self, subject, relation, ns=None)\n--\n\n"
                   "The current head of a (subject, relation) pair.\n"
                   "\n"
                   "subject, relation: the pair. ns: an exact namespace (default: the\n"
                   "handle's).\n"
                   "Returns JSON {\"fields\", \"hash\"}, or None when the pair has none.\n"
                   "Errors: VAL-E001 (a namespace pattern), STO-E001 (a record that fails its\n"
                   "address), AUT-E001 (needs read)."),
    keyword_method("history", kelno_history,
                   "history($self, subject, relation, ns=None)\n--\n\n"
                   "Every version of a (subject, relation) pair the caller may read,\n"
                   "newest first (at most 513 walked). A version a supersede brought\n"
                   "from a namespace the caller may not read is left out; each object\n"
                   "passes its own version's namespace's egress policy.\n"
                   "\n"
                   "subject, relation: the pair. ns: an exact namespace (default: the\n"
                   "handle's).\n"
                   "Returns a JSON array of {\"confidence\", \"created_at\", \"hash\", \"object\",\n"
                   "\"superseded_by\"}.\n"
                   "Errors: VAL-E001 (a namespace pattern), STO-E001, AUT-E001."),
    keyword_method("recall", kelno_recall,
                   "recall($self, subject, relation=None, k=16, ns=None)\n--\n\n"
                   "The current grains about a subject, newest first.\n"
                   "\n"
                   "subject: the subject. relation: only this relation. k: at most this\n"
                   "many. ns: a namespace or pattern (\"org.*\"; default: the handle's).\n"
                   "Returns a JSON array of {\"fields\", \"hash\", \"type\"}.\n"
                   "Errors: STO-E001, AUT-E001 (needs read)."),
    keyword_method("entity_at", kelno_entity_at,
                   "entity_at($self, subject, relation, at, axis='world', ns=None)\n--\n\n"
                   "The version of a (subject, relation) pair true, or known, at an\n"
                   "instant.\n"
                   "\n"
                   "at: the instant in epoch milliseconds. axis: \"world\" (valid time) or\n"
                   "\"knowledge\" (when it was recorded; the version known then may come\n"
                   "from another namespace by a supersede, and is found only when the\n"
                   "caller may read it there). ns: an exact namespace.\n"
                   "Returns JSON {\"found\": true, \"grain\": {\"fields\", \"grain_type\", \"hash\",\n"
                   "\"header\"}} or {\"found\": false}.\n"
                   "Errors: ValueError \"axis must be one of: world, knowledge\", VAL-E001 (a\n"
                   "namespace pattern), AUT-E001."),
    keyword_method("related", kelno_related,
                   "related($self, start, relations, direction='out', depth=2, limit=64, ns=None)\n--\n\n"
                   "Entities reached from a start over relations, in discovery order.\n"
                   "\n"
                   "start: the subject to start from. relations: comma-separated relation\n"
                   "names. direction: \"out\", \"in\" or \"both\". depth: hops at most. limit: at\n"
                   "most this many. ns: the namespace (default: the handle's).\n"
                   "Returns JSON {\"start\", \"reached\": [the entities, in discovery order]}.\n"
                   "Errors: ValueError \"direction must be one of: out, in, both\", AUT-E001\n"
                   "(needs read)."),
    keyword_method("thread_tail", kelno_thread_tail,
                   "thread_tail($self, session, n=20, ns=None)\n--\n\n"
                   "The last turns of a conversation, oldest first.\n"
                   "\n"
                   "session: the session id of its events. n: at most this many turns.\n"
                   "ns: the namespace (default: the handle's).\n"
                   "Returns JSON {\"grains\": [{\"fields\", \"hash\", \"type\"}], \"ns\", \"session\"}.\n"
                   "Errors: AUT-E001 (needs read)."),
    keyword_method("provenance", kelno_provenance,
                   "provenance($self, source_hash)\n--\n\n"
                   "The grains derived from a source grain, newest first.\n"
                   "\n"
                   "source_hash: the source's address.\n"
                   "Returns a JSON array of grains.\n"
                   "Errors: FMT-E001 (a bad address), AUT-E001."),
    keyword_method("step_actions", kelno_step_actions,
                   "step_actions($self, workflow, node=None, limit=64, ns=None)\n--\n\n"
                   "Which grains ran which nodes of a workflow, newest first.\n"
                   "\n"
                   "workflow: the workflow's address. node: only this node. limit: at most\n"
                   "this many. ns: the namespace (default: the handle's).\n"
                   "Returns JSON {\"workflow\", \"steps\"}.\n"
                   "Errors: FMT-E001 (a bad address), AUT-E001."),
    keyword_method("changes_since", kelno_changes_since,
                   "changes_since($self, after_op_seq=0, limit=500, ns=None)\n--\n\n"
                   "The op-log change feed after a cursor, in ascending op sequence,\n"
                   "filtered to what the caller may read.\n"
                   "\n"
                   "after_op_seq: the cursor. limit: at most this many. ns: comma-separated\n"
                   "namespaces (default: all the caller may read).\n"
                   "Returns a JSON array of {\"op_seq\", \"op\", \"hash\", \"ns\", \"hlc\"}.\n"
                   "Errors: AUT-E001."),
    keyword_method("set_signing_key", kelno_set_signing_key,
                   "set_signing_key($self, seed_hex)\n--\n\n"
                   "Install the Ed25519 author key; from then on every write (supersede\n"
                   "and MERGE included) stores its attestation in its own transaction.\n"
                   "\n"
                   "seed_hex: the 32-byte seed in hex.\n"
                   "Returns the key id (16 hex digits).\n"
                   "Errors: CRY-E004 (not a 32-byte hex seed), AUT-E001 (needs admin on the whole memory)."),
    keyword_method("signing_key", kelno_signing_key,
                   "signing_key($self)\n--\n\n"
                   "The installed author key.\n"
                   "\n"
                   "Returns JSON {\"key_id\", \"public_key\"}, or None when none is installed.\n"
                   "Errors: AUT-E001 (needs admin on the whole memory)."),
    keyword_method("set_trusted_authors", kelno_set_trusted_authors,
                   "set_trusted_authors($self, json)\n--\n\n"
                   "Install the trusted-authors document that imports and\n"
                   "verify_attestations check against.\n"
                   "\n"
                   "json: {\"keys\": {key_id: public key hex}, \"policy\": \"off\" | \"verify\" |\n"
                   "\"require\"}.\n"
                   "Returns the number of keys (an int).\n"
                   "Errors: VAL-E001 (a malformed document), CRY-E004 (a bad key), AUT-E001 (needs admin on "
                   "the whole memory)."),
    keyword_method("set_attest_policy", kelno_set_attest_policy,
                   "set_attest_policy($self, policy)\n--\n\n"
                   "Set the installed trusted-authors document's policy.\n"
                   "\n"
                   "policy: \"off\", \"verify\" or \"require\" (\"require\" refuses unattested\n"
                   "grains on import and never applies rights records from them).\n"
                   "Returns None.\n"
                   "Errors: VAL-E001 (an unknown policy), AUT-E001 (needs admin on the whole memory)."),
    keyword_method("attest", kelno_attest,
                   "attest($self, hash)\n--\n\n"
                   "Attest one stored grain with the installed key.\n"
                   "\n"
                   "hash: the grain's address.\n"
                   "Returns the attestation grain's address.\n"
                   "Errors: CRY-E004 (no key installed), VAL-E001 (a grain of a reserved\n"
                   "namespace), MEM-E001, FMT-E001, AUT-E001 (needs admin on the whole\n"
                   "memory)."),
    keyword_method("attest_all", kelno_attest_all,
                   "attest_all($self, ns_prefix=None)\n--\n\n"
                   "Attest every grain the installed key has not attested yet.\n"
                   "\n"
                   "ns_prefix: only namespaces starting with this.\n"
                   "Returns JSON {\"attested\", \"skipped\"}.\n"
                   "Errors: CRY-E004 (no key installed), AUT-E001 (needs admin on the whole memory)."),
    keyword_method("verify_attestations", kelno_verify_attestations,
                   "verify_attestations($self)\n--\n\n"
                   "Check every attestation against the trusted authors.\n"
                   "\n"
                   "Returns the report as JSON {\"attestations\", \"attested\", \"unattested\",\n"
                   "\"attest_invalid\", \"attest_unknown_key\", \"attest_orphaned\", \"invalid\",\n"
                   "\"policy\"}.\n"
                   "Errors: AUT-E001 (needs read on the whole memory), STO-E001."),
    keyword_method("verify", kelno_verify,
                   "verify($self)\n--\n\n"
                   "Check the file's integrity, every grain's content address and derived\n"
                   "columns, the audit chain, and the width of every stored vector.\n"
                   "\n"
                   "Returns the report as JSON {\"audit_records\", \"grains\", \"integrity\"}.\n"
                   "Errors: AUT-E001 (needs read on the whole memory), STO-E001 when the\n"
                   "memory fails (the counts of what failed, e.g. \"mismatches=1\" or\n"
                   "\"column_mismatches=1 (...)\", where the audit chain breaks, e.g.\n"
                   "\"audit chain broken at record 7: ...\", and vectors of another width\n"
                   "than the declared one, \"vectors_of_another_width=1 (...)\")."),
    keyword_method("record_tool_call", kelno_record_tool_call,
                   "record_tool_call($self, name, result, is_error=False, thread=None, call_id=None, "
                   "input=None, run_id=None, workflow_hash=None, node_id=None, status=None, "
                   "failure_cause=None, executor_kind=None, correlation_id=None, ns=None, "
                   "failure_detail=None)\n--\n\n"
                   "Record one tool call the host made as a tool grain.\n"
                   "\n"
                   "name: the tool. result: its output text. is_error: it failed. thread,\n"
                   "call_id, input, run_id, workflow_hash, node_id, status, failure_cause,\n"
                   "executor_kind, correlation_id, failure_detail: what the host knows of\n"
                   "the call. ns: the namespace (default: the handle's).\n"
                   "Returns the tool grain's address.\n"
                   "Errors: VAL-E001, AUT-E001 (needs write), STO-E004."),
    keyword_method("record_run_manifest", kelno_record_run_manifest,
                   "record_run_manifest($self, run_id, config)\n--\n\n"
                   "Store a run's harness configuration and the link to it.\n"
                   "\n"
                   "run_id: the run. config: its configuration (JSON).\n"
                   "Returns JSON {\"config_hash\", \"link_hash\"}.\n"
                   "Errors: VAL-E001, FMT-E001, AUT-E001."),
    keyword_method("record_corpus_export", kelno_record_corpus_export,
                   "record_corpus_export($self, selector, destination, recipient=None, "
                   "subject_fingerprints='[]', source_hashes='[]')\n--\n\n"
                   "Record a corpus export the host performed, so identity erasures can\n"
                   "name it as stale.\n"
                   "\n"
                   "selector: what was exported. destination: where. recipient: to whom.\n"
                   "subject_fingerprints, source_hashes: JSON arrays.\n"
                   "Returns JSON {\"hash\"}.\n"
                   "Errors: VAL-E001, AUT-E001."),
    keyword_method("record_adapter", kelno_record_adapter,
                   "record_adapter($self, reply, manifest_hash, evalset_hash)\n--\n\n"
                   "Register a trained adapter pinned to a corpus manifest and an\n"
                   "evaluation set.\n"
                   "\n"
                   "reply: the trainer's reply (JSON). manifest_hash, evalset_hash: the\n"
                   "addresses it is pinned to.\n"
                   "Returns JSON {\"hash\"}.\n"
                   "Errors: VAL-E001, FMT-E001, AUT-E001."),
    keyword_method("search", kelno_search,
                   "search($self, query, subject=None, relation=None, k=10, ns=None)\n--\n\n"
                   "Hybrid free-text recall: the text index, the subject's grains and\n"
                   "vectors, fused by reciprocal rank (and reranked when a reranker is\n"
                   "installed), under the recall deadline.\n"
                   "\n"
                   "query: the text (at most 64 KiB). subject, relation: add the subject's\n"
                   "grains. k: at most this many. ns: a namespace or pattern.\n"
                   "Returns a JSON array of {\"fields\", \"hash\", \"score\", \"type\"}, best first,\n"
                   "scores in 0..1.\n"
                   "Errors: ValueError \"search() needs a text or vector leg\" (no index and no\n"
                   "embedder), VAL-E001 (a query over the cap), STO-E001 (a damaged index),\n"
                   "AUT-E001 (needs read)."),
    keyword_method("set_embedder", kelno_set_embedder,
                   "set_embedder($self, embed, model=None)\n--\n\n"
                   "Install a Python callable as the embedder: text -> sequence of floats.\n"
                   "It is probed once (the answer's length fixes the width), then called for\n"
                   "every new grain's text and every query.\n"
                   "\n"
                   "embed: the callable. model: the model name declared in the memory.\n"
                   "Returns None.\n"
                   "Errors: ValueError naming a probe that gave no vector (the previous\n"
                   "embedder stays), VAL-E001 (another width than the memory declares),\n"
                   "STO-E001 (the memory's embedding declaration could not be stored; the\n"
                   "previous embedder stays), AUT-E001 (needs admin on the whole memory)."),
    keyword_method("set_embedder_command", kelno_set_embedder_command,
                   "set_embedder_command($self, cmd, model=None)\n--\n\n"
                   "Install a command as the embedder: started once per text (split on\n"
                   "white space, no shell, a scrubbed environment), the text on stdin, a\n"
                   "JSON array of numbers on stdout.\n"
                   "\n"
                   "cmd: the command line. model: the model name declared in the memory.\n"
                   "Returns None.\n"
                   "Errors: VAL-E001 (a blank command, another width than the memory\n"
                   "declares), STO-E001 (the probe failed, or the memory's embedding\n"
                   "declaration could not be stored; the previous embedder stays),\n"
                   "AUT-E001 (needs admin)."),
    keyword_method("set_reranker_command", kelno_set_reranker_command,
                   "set_reranker_command($self, cmd, model=None)\n--\n\n"
                   "Install a command as the recall reranker: it reads {\"docs\", \"query\"}\n"
                   "JSON on stdin and prints one score per doc; a failing reranker leaves\n"
                   "the fused order.\n"
                   "\n"
                   "cmd: the command line. model: its model name.\n"
                   "Returns None.\n"
                   "Errors: VAL-E001 (a blank command), AUT-E001 (needs admin)."),
    keyword_method("remember", kelno_remember,
                   "remember($self, content, facts_json=None, observer=\"python\", ns=None, model=None, "
                   "llm_cmd=None, ground_model=None, ground_cmd=None, extract_hint=None, "
                   "min_confidence=None, session_id=None, role=None, run_id=None)\n--\n\n"
                   "Store raw text as an event, then attach the facts derived from it: the\n"
                   "host's own (facts_json), or those a command model (llm_cmd) or a\n"
                   "provider (model) extracts, optionally confirmed one by one by a second\n"
                   "model (ground_cmd, ground_model). The event is stored first.\n"
                   "\n"
                   "content: the text. facts_json: a JSON array of {\"subject\", \"relation\",\n"
                   "\"object\"}. observer: who observed it. session_id, role, run_id: the\n"
                   "event's conversation fields. extract_hint, min_confidence: for the\n"
                   "extraction. ns: the namespace (default: the handle's).\n"
                   "Returns JSON {\"event\", \"facts\"}: the event's and the facts' addresses\n"
                   "(with a model leg also what the models proposed and dropped).\n"
                   "Errors: VAL-E001 (malformed facts), LOP-E050 (the model\n"
                   "failed: the message names the stored event), AUT-E001, STO-E004."),
    keyword_method("set_decider", kelno_set_decider,
                   "set_decider($self, spec=None, cmd=None, timeout_ms=None)\n--\n\n"
                   "Install the decision chain: provider entries, then a decision command\n"
                   "appended last, all under one shared deadline; it also becomes the\n"
                   "recall reranker unless a command reranker holds that slot. With no\n"
                   "arguments it reads KELNO_DECIDE, KELNO_DECIDE_CMD and\n"
                   "KELNO_DECIDE_TIMEOUT_MS; spec=\"\" clears it.\n"
                   "\n"
                   "spec: comma-separated provider entries. cmd: a decision command line.\n"
                   "timeout_ms: the shared deadline.\n"
                   "Returns None.\n"
                   "Errors: DEC-E001 (an unknown provider, a bad timeout), AUT-E001 (needs\n"
                   "admin on the whole memory)."),
    keyword_method("decide", kelno_decide,
                   "decide($self, state, questions)\n--\n\n"
                   "Ask the installed decision chain typed questions about a state.\n"
                   "\n"
                   "state: the state (JSON; other text is sent as a string). questions: a\n"
                   "JSON object of name -> {\"type\": \"noul\" | \"choice\" | \"score\",\n"
                   "\"instructions\", \"criteria\"}.\n"
                   "Returns the decision as JSON {\"answers\", \"calibrated\", \"model\",\n"
                   "\"provider\", \"usage\"}.\n"
                   "Errors: DEC-E001 (no chain), DEC-E005 (every backend failed, each one's\n"
                   "DEC-E002/E003/E004 following), DEC-E006 (a malformed question), DEC-E008."),
    keyword_method("set_recall_deadline_ms", kelno_set_recall_deadline_ms,
                   "set_recall_deadline_ms($self, ms)\n--\n\n"
                   "Bound every hybrid recall; a recall that reaches it answers with what\n"
                   "it has. A stage not begun by then is skipped and a command embedder or\n"
                   "reranker is killed at it; a Python embedder's running call is awaited,\n"
                   "never cut short.\n"
                   "\n"
                   "ms: the deadline; None or 0 clears it.\n"
                   "Returns None.\n"
                   "Errors: OverflowError (negative)."),
    keyword_method("recall_deadline_ms", kelno_recall_deadline_ms,
                   "recall_deadline_ms($self)\n--\n\n"
                   "The recall deadline.\n"
                   "\n"
                   "Returns the milliseconds (an int), or None when none is set.\n"
                   "Errors: none."),
    keyword_method("reindex_text", kelno_reindex_text,
                   "reindex_text($self)\n--\n\n"
                   "Rebuild the text index (after reopening with index_text=True a file\n"
                   "written with it off).\n"
                   "\n"
                   "Returns the number of rows backfilled.\n"
                   "Errors: AUT-E001 (needs admin), STO-E004 (read-only)."),
    keyword_method("reindex_links", kelno_reindex_links,
                   "reindex_links($self)\n--\n\n"
                   "Rebuild the link indexes (threads, provenance, runs).\n"
                   "\n"
                   "Returns the number of rows written.\n"
                   "Errors: AUT-E001 (needs admin), STO-E004 (read-only)."),
    keyword_method("put_blob", kelno_put_blob,
                   "put_blob($self, data)\n--\n\n"
                   "Store bytes in the memory's blob store (sealed under the passphrase of\n"
                   "a sealed memory).\n"
                   "\n"
                   "data: bytes, a bytearray, or a sequence of integers 0..255.\n"
                   "Returns the blob's address, \"cas://sha256:<hex>\".\n"
                   "Errors: TypeError (a str), AUT-E001 (needs write), STO-E004."),
    keyword_method("get_blob", kelno_get_blob,
                   "get_blob($self, uri)\n--\n\n"
                   "The bytes stored under a blob address, checked against it.\n"
                   "\n"
                   "uri: \"cas://sha256:<hex>\".\n"
                   "Returns bytes.\n"
                   "Errors: VAL-E001 (not a blob address), STO-E001 (no such blob, or bytes\n"
                   "that fail their address), AUT-E001 (needs read)."),
    keyword_method("add_embedding", kelno_add_embedding,
                   "add_embedding($self, hash, vector)\n--\n\n"
                   "Install or replace the vector of a stored grain.\n"
                   "\n"
                   "hash: the grain's address. vector: a sequence of floats of the\n"
                   "memory's width.\n"
                   "Returns the grain's address.\n"
                   "Errors: VAL-E001 (another width, an empty vector), FMT-E001, MEM-E001,\n"
                   "AUT-E001 (needs admin)."),
    keyword_method("add_embeddings", kelno_add_embeddings,
                   "add_embeddings($self, items_json)\n--\n\n"
                   "Install many vectors in one transaction; the first batch declares the\n"
                   "memory's width.\n"
                   "\n"
                   "items_json: a JSON array of {\"hash\", \"vector\"}.\n"
                   "Returns JSON {\"written\": n}.\n"
                   "Errors: VAL-E001 naming the item (a bad hash, another width),\n"
                   "AUT-E001 (needs admin)."),
    keyword_method("declared_embedding", kelno_declared_embedding,
                   "declared_embedding($self)\n--\n\n"
                   "The memory's embedding declaration.\n"
                   "\n"
                   "Returns JSON {\"dim\", \"model\"}, or the JSON text null when nothing is\n"
                   "declared.\n"
                   "Errors: STO-E001."),
    keyword_method("ensure_vector_index", kelno_ensure_vector_index,
                   "ensure_vector_index($self, m=16, ef_construction=64, ef_search=40)\n--\n\n"
                   "Build the approximate vector index (PostgreSQL with pgvector only).\n"
                   "\n"
                   "m, ef_construction, ef_search: the index's parameters.\n"
                   "Returns the index as JSON.\n"
                   "Errors: STO-E007 (no approximate index on this backend), AUT-E001."),
    keyword_method("drop_vector_index", kelno_drop_vector_index,
                   "drop_vector_index($self)\n--\n\n"
                   "Drop the approximate vector index, if any.\n"
                   "\n"
                   "Returns JSON {\"index\": the dropped index or null}.\n"
                   "Errors: AUT-E001 (needs admin)."),
    keyword_method("vector_index", kelno_vector_index,
                   "vector_index($self)\n--\n\n"
                   "The approximate vector index, if any.\n"
                   "\n"
                   "Returns JSON {\"index\": its parameters or null}.\n"
                   "Errors: none beyond the store's."),
    keyword_method("vector_recall_check", kelno_vector_recall_check,
                   "vector_recall_check($self, queries_json, k=10, ns=None, ef_search=None)\n--\n\n"
                   "Grade the approximate index against the exact scan (recall@k).\n"
                   "\n"
                   "queries_json: a JSON array of query vectors. k: the depth graded.\n"
                   "ns: the namespace. ef_search: the search breadth to try.\n"
                   "Returns JSON {\"index\", \"ef_search\", \"k\", \"queries\", \"recall\"}.\n"
                   "Errors: VAL-E001 (k < 1, no queries, an empty vector), STO-E007\n"
                   "(ef_search without an index)."),
    keyword_method("nearest", kelno_nearest,
                   "nearest($self, text, subject=None, relation=None, k=5, ns=None)\n--\n\n"
                   "The current grains whose vectors lie nearest to the embedded text.\n"
                   "\n"
                   "text: embedded with the installed embedder. subject, relation: narrow\n"
                   "the candidates. k: at most this many. ns: a namespace or pattern.\n"
                   "Returns a JSON array of {\"hash\", \"similarity\"}, nearest first.\n"
                   "Errors: VAL-E001 (no embedder installed), AUT-E001."),
    keyword_method("nearest_vector", kelno_nearest_vector,
                   "nearest_vector($self, vector, subject=None, relation=None, k=5, ns=None)\n--\n\n"
                   "The current grains whose vectors lie nearest to a vector.\n"
                   "\n"
                   "vector: a sequence of floats. subject, relation, k, ns: as nearest.\n"
                   "Returns a JSON array of {\"hash\", \"similarity\"}, nearest first.\n"
                   "Errors: VAL-E001 (another width), AUT-E001."),
    keyword_method("loop_run", kelno_loop_run,
                   "loop_run($self, min_new=None, min_new_errors=None, if_stale=None, model=None, "
                   "llm_cmd=None, ground_model=None, ground_cmd=None, analyzer_cmd=None, full_sweep=False, "
                   "policy=None, base_url=None, key_env=None)\n--\n\n"
                   "Run one pass of the improvement loop: its gates, the built-in\n"
                   "analyzers, a command analyzer and a model leg; every new recommendation\n"
                   "is stored pending with its audit record, and what the policy grants is\n"
                   "applied.\n"
                   "\n"
                   "min_new, min_new_errors: skip unless this many new grains or error\n"
                   "events. if_stale: skip unless the last pass is older (\"12h\").\n"
                   "model, llm_cmd, ground_model, ground_cmd, base_url, key_env: the model\n"
                   "leg. analyzer_cmd: a command analyzer. full_sweep: look at every grain.\n"
                   "policy: the host loop policy file.\n"
                   "Returns the pass outcome as JSON {\"outcome\", \"skip_reason\", \"stored\",\n"
                   "\"auto_applied\", \"analyzers_run\", ...}.\n"
                   "Errors: LOP-E030 (an analyzer command failed), LOP-E050 (the model leg\n"
                   "failed), AUT-E001 (needs loop.run on \"kelno-loop\")."),
    keyword_method("loop_health", kelno_loop_health,
                   "loop_health($self)\n--\n\n"
                   "When the loop last ran, what waits for it and the review queue.\n"
                   "\n"
                   "Returns JSON {\"grains_since_run\", \"error_events_since_run\", \"stale\",\n"
                   "\"pending\", \"applied\", \"total\"}.\n"
                   "Errors: AUT-E001."),
    keyword_method("loop_outcomes", kelno_loop_outcomes,
                   "loop_outcomes($self)\n--\n\n"
                   "Every measured outcome of applied recommendations (\"held\",\n"
                   "\"regressed\", \"held_costlier\", \"drifted\").\n"
                   "\n"
                   "Returns a JSON array.\n"
                   "Errors: AUT-E001."),
    keyword_method("loop_replay", kelno_loop_replay,
                   "loop_replay($self, request=None, policy=None)\n--\n\n"
                   "Replay a candidate loop configuration over the recorded passes beside\n"
                   "the one in force, writing nothing.\n"
                   "\n"
                   "request: the replay request (JSON). policy: a candidate policy file.\n"
                   "Returns the report as JSON.\n"
                   "Errors: LOP-E011 (no recorded passes to replay through, or a malformed\n"
                   "request), LOP-E031 (a parameter out of its range)."),
    keyword_method("loop_analyzers", kelno_loop_analyzers,
                   "loop_analyzers($self)\n--\n\n"
                   "The built-in analyzers and whether each is enabled.\n"
                   "\n"
                   "Returns a JSON array of {\"id\", \"title\", \"description\", \"enabled\",\n"
                   "\"default_on\", \"tier\", \"trust_class\"}.\n"
                   "Errors: AUT-E001."),
    keyword_method("recommendations", kelno_recommendations,
                   "recommendations($self, filter=None)\n--\n\n"
                   "The recommendations this handle may see: pending ones, unless the\n"
                   "filter names a status.\n"
                   "\n"
                   "filter: JSON, e.g. {\"status\": \"applied\"}.\n"
                   "Returns a JSON array of {\"hash\", \"analyzer\", \"target_ref\", \"status\",\n"
                   "...}.\n"
                   "Errors: none beyond the store's (an unreadable filter lists pending)."),
    keyword_method("recommendation", kelno_recommendation,
                   "recommendation($self, hash)\n--\n\n"
                   "The one visible recommendation whose address begins with a prefix, in\n"
                   "full.\n"
                   "\n"
                   "hash: the address or a prefix of it.\n"
                   "Returns JSON with its fields, evidence, proposal and review state.\n"
                   "Errors: ValueError \"no recommendation matches ...\" (none, or a prefix\n"
                   "that is not a hex text)."),
    keyword_method("approve_recommendation", kelno_approve_recommendation,
                   "approve_recommendation($self, hash, because, scopes=None)\n--\n\n"
                   "Approve a pending recommendation, with a chained audit record.\n"
                   "\n"
                   "hash: its address. because: the reason. scopes: the reviewer's scopes\n"
                   "(JSON).\n"
                   "Returns JSON {\"hash\", \"status\": \"approved\"}.\n"
                   "Errors: LOP-E021 (the creator cannot approve), LOP-E020 (not pending),\n"
                   "LOP-E022 (scope denied), LOP-E040 (not found)."),
    keyword_method("dismiss_recommendation", kelno_dismiss_recommendation,
                   "dismiss_recommendation($self, hash, why, scopes=None)\n--\n\n"
                   "Reject a pending recommendation; its finding's key cools down for 7\n"
                   "days, doubling per strike up to 90.\n"
                   "\n"
                   "hash: its address. why: the reason. scopes: the reviewer's scopes.\n"
                   "Returns JSON {\"hash\", \"status\": \"rejected\"}.\n"
                   "Errors: LOP-E020 (not pending), LOP-E022, LOP-E040."),
    keyword_method("apply_recommendation", kelno_apply_recommendation,
                   "apply_recommendation($self, hash, because, allow_destructive=False, scopes=None, "
                   "gating_run=None)\n--\n\n"
                   "Approve and apply a pending recommendation in one call.\n"
                   "\n"
                   "hash: its address. because: the reason. allow_destructive: needed (with\n"
                   "admin) for a destructive one. scopes: the reviewer's scopes.\n"
                   "gating_run: the passing evaluation run a code or adapter revision needs.\n"
                   "Returns JSON {\"hash\", \"rollbackable\"}.\n"
                   "Errors: LOP-E021 (the creator), LOP-E023 (destructive without admin and\n"
                   "allow_destructive), LOP-E020, LOP-E022, LOP-E040."),
    keyword_method("rollback_recommendation", kelno_rollback_recommendation,
                   "rollback_recommendation($self, hash, because)\n--\n\n"
                   "Undo an applied recommendation.\n"
                   "\n"
                   "hash: its address. because: the reason.\n"
                   "Returns JSON {\"hash\", \"status\": \"rolled_back\"}.\n"
                   "Errors: LOP-E020 (not applied, or not rollbackable), LOP-E040."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelno::py
