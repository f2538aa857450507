"""Type stubs of the kelno module, with the docstrings of its method table
(src/py/method_table.cpp). tests/python/test_stubs.py runs stubtest against
the installed module and compares every docstring: a difference fails."""
from collections.abc import Callable, Sequence
from typing import Literal, final, overload

__version__: str

def pack_validate(dir: str) -> str:
    """Validate an agent pack directory with no memory at all: every grain is
    built and addressed as the store would, and the manifest's expected
    hashes are checked.

    dir: the pack directory.
    Returns the pack report as JSON {"pack", "grains" [{"file", "grain_type",
    "hash"}], "blobs", "allow_executor", "executors", "warnings", ...}.
    Errors: raises kelno.PackError with .code (PCK-E001 to PCK-E005).
    """

def read_blob_offline(db_path: str, uri: str) -> bytes | None:
    """Read one blob of a memory without opening it; creates nothing.

    db_path: a memory file's path or a PostgreSQL URL. uri:
    "cas://sha256:<hex>".
    Returns the bytes, or None when the memory is sealed.
    Errors: VAL-E001 (a malformed address or URL), MEM-E001 (no such blob),
    STO-E001.
    """

def drop_postgres_schema(url: str, schema: str) -> None:
    """Drop a whole PostgreSQL memory: its schema and everything in it. An
    administrative operation: gate it like any destructive one.

    url: the server URL. schema: the memory's schema.
    Returns None.
    Errors: STO-E009 (the memory carries live legal holds), VAL-E001 (a bad
    schema name), STO-E001.
    """


class PackError(ValueError):
    """The refusal of kelno.pack_validate and Kelno.pack_install: a ValueError,
    so a handler of ValueError still catches it, whose .code says why for a
    host to switch on:
    PCK-E001 an invalid pack (pack.json or a grain file malformed, a file
    outside the pack or not regular);
    PCK-E002 a built address that is not the expected one (a grain's, or the
    plan's expected_hash);
    PCK-E003 a grain reference that no earlier grain of the pack minted;
    PCK-E004 an install that stored something other than what validation
    built;
    PCK-E005 an executor pin refused (a mismatch, or a pin naming no such
    tool);
    or the AUT- or STO- code of an authorization or store refusal, passed
    through unchanged.
    """

    code: str


@final
class Kelno:
    """A handle on one memory: one file, or one PostgreSQL schema
    ("postgresql://...?schema=<name>").

    path: the memory file or URL. ns: the default namespace of calls.
    passphrase: seal the file (AES-256-GCM, key in "<path>.kdf"). actor:
    who writes are recorded as. telemetry: "off", "aggregate" or "full".
    index_text: whether texts are indexed for search. principal: check
    every call against this principal's grants. anon_key: 64 hex digits
    keying pseudonyms and fingerprints. read_only: open for reading only.
    One writing handle per memory file; shared across threads; closed when
    the last reference goes.
    Errors: STO-E002 (another writer), STO-E005 (read-only open of a missing
    memory), STO-E001 (not a memory, or a wrong passphrase), VAL-E001 (a bad
    URL, a passphrase on PostgreSQL), ValueError naming a bad keyword value.
    """

    def __new__(
        cls,
        path: str,
        ns: str = 'shared',
        passphrase: str | None = None,
        actor: str = 'user:local',
        telemetry: str | None = None,
        index_text: bool | None = None,
        principal: str | None = None,
        anon_key: str | None = None,
        read_only: bool = False,
    ) -> Kelno: ...
    def set_run_id(self, run_id: str | None = None) -> None:
        """Set or clear the run id copied into every later recall telemetry record.

        run_id: the id; None or "" clears it.
        Returns None.
        Errors: none beyond argument types (TypeError).
        """

    def authz_epoch(self) -> int:
        """The memory's authorization epoch: it changes whenever a grant or a
        revocation is written. Compare values for equality only.

        Returns an int.
        Errors: STO-E001 when the memory cannot be read.
        """

    def cal(self, query: str) -> str:
        """Run one CAL statement.

        query: the statement text (at most 64 KiB).
        Returns the result payload as JSON text; every payload has "type"
        ("grains" with "grains", "formatted" with "format", "grain_count" and
        "text", "added" with "hash", "unsupported" with "message", ...).
        Errors: CAL-E002 (parse: says what was expected), CAL-E014 (empty),
        CAL-E015 (bad address), CAL-E018 (no BECAUSE), CAL-E033 (ASSEMBLE
        budget), CAL-E051 (no such saved query), CAL-E121 (needs admin),
        AUT-E001 (no right on the namespace), STO-E004 (a write on a read-only
        handle), VAL-E001.
        """

    def cal_prepare(self, query: str) -> str:
        """Parse and check one CAL statement without running it, and keep its
        plan cached for later cal() calls of the same text.

        query: the statement text.
        Returns JSON {"cached": plans now cached, "statement": the text}.
        Errors: the parse errors of cal() (CAL-E002, CAL-E014, ...).
        """

    def set_max_limit(self, max_limit: int) -> None:
        """Set the widest window a CAL statement may scan; 1000 by default. A
        statement's own LIMIT stays within 1000 (CAL-E010) whatever is set.

        max_limit: 1 to 100000; above 1000 only on a handle opened
        read_only=True.
        Returns None.
        Errors: VAL-E001 (0 or above 100000, or above 1000 on a writing handle).
        """

    def mount(self, alias: str, target: str) -> None:
        """Attach another memory read-only under an alias; CAL reads its
        namespaces as "<alias>.<namespace>".

        alias: the name to read it under. target: its path or PostgreSQL URL.
        Returns None.
        Errors: AUT-E001 (needs admin on the whole memory), VAL-E001 (a bad
        alias), STO-E005 (no such memory), STO-E001.
        """

    def bundle(self, path: str, since: int = 0) -> int:
        """Write a replication bundle: the op-log entries after a cursor, their
        grains and the replicated declarations (saved queries, templates,
        policies, holds).

        path: the bundle file to write. since: the op-log cursor to start after
        (0: everything).
        Returns the new cursor (an int) to pass as `since` next time.
        Errors: AUT-E001 (needs admin on every namespace written), STO-E001.
        """

    @overload
    def import_bundle(self, path: str, report: Literal[False] = False) -> int: ...
    @overload
    def import_bundle(self, path: str, report: Literal[True]) -> str: ...
    @overload
    def import_bundle(self, path: str, report: bool = False) -> int | str:
        """Apply a bundle file, checked whole first; idempotent, never erasing
        held grains or the audit chain, checked against the trusted authors.

        path: the bundle file (a regular file of at most 4 GiB).
        report: return the whole import report instead of a count.
        Returns the number of records applied (an int), or with report=True the
        import report as JSON {"applied", "skipped", "attested", "unsigned",
        "signed_unknown", "held_tombstones", "erased_here", "meta_written",
        "meta_skipped", "meta_changed"}, whose "meta_changed" names every declaration
        written; "erased_here" counts grains not stored because this memory erased them.
        Errors: FMT-E001 (not a bundle), STO-E001 (a damaged or hostile bundle:
        nothing is applied), CRY-E003 (unattested grains under policy "require"), AUT-E001.
        """
    def pack_install(
        self,
        dir: str,
        *,
        expected_hash: str | None = None,
        ns: str | None = None,
        executor_pins: dict[str, str] | None = None,
        dry_run: bool = False,
    ) -> str:
        """Install an agent pack directory into this memory under the handle's
        principal. Everything is built, addressed and checked before the first
        write; the grains then go in as one batch, and the pack's saved queries
        and templates are usable at once.

        dir: the pack directory. expected_hash: the plan hash the pack must
        build. ns: the namespace (default: the pack's). executor_pins: tool name
        -> "sha256:<hex>" of its code. dry_run: check and report, write nothing.
        Returns the pack report as JSON {"pack", "grains" [{"file", "grain_type",
        "hash"}], "blobs", "allow_executor", "executors", "warnings", ...}.
        Errors: raises kelno.PackError (a ValueError) with .code: PCK-E001 to
        PCK-E005, or AUT-E001 (no write right: the memory is untouched).
        """

    def run_trace(
        self,
        run_id: str,
        limit: int = 64,
        include_yield: bool = True,
        ns: str | None = None,
    ) -> str:
        """A run's newest grains and what was derived from them.

        run_id: the run. limit: at most this many grains. include_yield: also
        list what they produced. ns: the namespace (default: the handle's).
        Returns JSON {"produced", "run_id", "trace"}.
        Errors: AUT-E001 (no read right), VAL-E001.
        """

    def run_start(
        self,
        workflow: str,
        run_id: str,
        input_json: str | None = None,
        tool_cmd: str | None = None,
        max_tokens: int | None = None,
        max_usd_micros: int | None = None,
        max_wall_ms: int | None = None,
        ask_ttl_sec: int | None = None,
        model: str | None = None,
        base_url: str | None = None,
        key_env: str | None = None,
        llm_max_tokens: int | None = None,
        allow_executor: str | None = None,
        executor_cache: str | None = None,
        sandbox_cmd: str | None = None,
        executor_timeout_secs: int | None = None,
        tool_env: str | None = None,
        on_event: Callable[[str], object] | None = None,
        credentials: str | None = None,
        allow_hosts: str | None = None,
        tool_egress: str | None = None,
        credential_ttl_secs: int | None = None,
        resolver_env: str | None = None,
        max_effects_per_attempt: int | None = None,
        llm_tool_result_chars: int | None = None,
        llm_context_tokens: int | None = None,
    ) -> str:
        """Start a governed run of a workflow and drive it on the calling thread
        (the interpreter lock released) until it finishes or parks.

        workflow: the workflow grain's address. run_id: a new id (1..128 bytes).
        input_json: the run's input. tool_cmd: the host tool command (run with
        /bin/sh -c, input on stdin, one JSON value on stdout). max_tokens,
        max_usd_micros, max_wall_ms: budgets. ask_ttl_sec: how long asks wait.
        model, base_url, key_env: the provider of model-driven nodes.
        allow_executor, executor_cache, sandbox_cmd, executor_timeout_secs: code
        modules (pinned addresses only). tool_env: the environment names tools
        may see. on_event: called with each run event as one JSON text.
        credentials, allow_hosts, tool_egress, credential_ttl_secs, resolver_env:
        the egress broker (credential sources, the host allow-list, each tool's
        grant). max_effects_per_attempt, llm_tool_result_chars,
        llm_context_tokens: limits of model turns.
        Returns the session as JSON: {"finished": "Completed" | "Failed { ... }",
        "run_id"}, or {"parked": {"asks", "checkpoint", "kind", "run_id"}}.
        Errors: FMT-E001 (a bad workflow address), RUN-E016 (the run id exists),
        RUN-E019 (invalid workflow), RUN-E020 (store failure, a bad run id),
        RUN-E027 (no concurrency slot), AUT-E001, VAL-E001 (malformed egress
        options).
        """

    def run_resume(
        self,
        run_id: str,
        tool_cmd: str | None = None,
        model: str | None = None,
        base_url: str | None = None,
        key_env: str | None = None,
        llm_max_tokens: int | None = None,
        allow_executor: str | None = None,
        executor_cache: str | None = None,
        sandbox_cmd: str | None = None,
        executor_timeout_secs: int | None = None,
        tool_env: str | None = None,
        on_event: Callable[[str], object] | None = None,
        credentials: str | None = None,
        allow_hosts: str | None = None,
        tool_egress: str | None = None,
        credential_ttl_secs: int | None = None,
        resolver_env: str | None = None,
    ) -> str:
        """Continue a run from its newest checkpoint and drive it until it
        finishes or parks again (a finished run answers its outcome and writes
        nothing).

        run_id: the run. The other keywords are those of run_start.
        Returns the session as JSON, as run_start does.
        Errors: RUN-E012 (another namespace, or not authorized), RUN-E021 (another
        driver holds the lease), RUN-E025 (another model than the run started
        with), RUN-E026 (another scheduler epoch), RUN-E016 (a finished run whose
        terminal checkpoint was erased is not driven again), AUT-E001.
        """

    def run_verify(self, run_id: str) -> str:
        """Replay a run from its journal through the same step machine and
        compare every checkpoint; reads only. A journal an erasure took a
        record from is not verified: a step names each record erased.

        run_id: the run.
        Returns JSON {"verified": bool, "steps", ...}.
        Errors: RUN-E010 (no such run: no manifest link), AUT-E001 (needs
        read).
        """

    def run_inspect(self, run_id: str) -> str:
        """One run's manifest, journal size, phase, spend, asks and pause; reads
        only.

        run_id: the run.
        Returns JSON {"run_id", "phase", "superstep", "plan_hash", "principal",
        "pinned", "budgets", "spent", "limits", "checkpoints", "journal_entries",
        "pending_asks", "fork_of"}.
        Errors: RUN-E010 (no such run: no manifest link), AUT-E001 (needs read).
        """

    def run_fork(
        self,
        base_run_id: str,
        new_run_id: str,
        at_superstep: int | None = None,
        plan: str | None = None,
    ) -> str:
        """Start a new run from a closed checkpoint of another, in time or onto
        another plan, without driving it (drive it with run_resume).

        base_run_id: the run forked. new_run_id: the fork's id. at_superstep:
        the checkpoint (default: the newest). plan: another workflow address.
        Returns the address of the fork's seed checkpoint.
        Errors: RUN-E016 (the new id exists), RUN-E010 (no such checkpoint),
        FMT-E001 (a bad plan address), AUT-E001.
        """

    def run_oversight_report(self, run_id: str | None = None, plan: str | None = None) -> str:
        """The human-oversight report of a run: its approval gates, current
        run.respond grantees, budgets and measured cancel-to-drain times; reads
        only.

        run_id: the run (default: the newest of plan, else the newest run).
        plan: a workflow address.
        Returns JSON {"run_id", "plan_hash", "human_gates",
        "authorized_responders", "budgets", "kill_switch"}.
        Errors: AUT-E001 (needs read), VAL-E001.
        """

    def set_analyzer_config(
        self,
        analyzer_id: str,
        enabled: bool | None = None,
        params_json: str | None = None,
    ) -> str:
        """Switch one built-in analyzer of the improvement loop on or off and
        replace its parameter overrides in the loop state, checked against its
        manifest first.

        analyzer_id: e.g. "loop.duplicate_sweep/1". enabled: on or off (None:
        unchanged). params_json: a JSON object of parameter overrides.
        Returns the analyzer's configuration entry as JSON {"enabled", "params"}.
        Errors: LOP-E040 (no such analyzer), LOP-E031 (a parameter out of its
        range), LOP-E022 (needs the admin loop scope).
        """

    def run_list(self, limit: int = 20) -> str:
        """The memory's recent run ids, newest first.

        limit: at most this many.
        Returns a JSON array of run ids.
        Errors: AUT-E001 (needs read).
        """

    def run_respond(
        self,
        run_id: str,
        tool_call_id: str,
        result_json: str,
        responder: str,
        is_error: bool = False,
    ) -> str:
        """Answer one pending client ask of a parked run; the run continues when
        it is resumed. An approval is never taken from the run's own principal
        or initiator, and a principal-bound handle answers only as itself.

        run_id, tool_call_id: the ask. result_json: the answer (JSON).
        responder: who answers. is_error: the answer is a refusal.
        Returns JSON {"responded": tool_call_id, "run_id"}.
        Errors: RUN-E011 (no such pending ask), RUN-E012 (responder not
        authorized), FMT-E001 (result_json is not JSON).
        """

    def run_input(self, run_id: str, message: str) -> str:
        """Queue a steering message for the run's next superstep.

        run_id: the run. message: the text. An id no run has yet is not
        refused: the message is kept, and a run started later under that id
        receives it in its first tools' input.
        Returns JSON {"by", "queued", "started"}; "started" is false when no
        run of that id exists yet.
        Errors: RUN-E012 (not authorized), AUT-E001.
        """

    def run_pause(self, run_id: str, because: str = 'paused') -> str:
        """Ask a run to stop at its next superstep boundary.

        run_id: the run. because: the reason recorded.
        Returns the pause receipt as JSON.
        Errors: RUN-E029 (the run cannot advance any more), RUN-E010 (no such
        run), RUN-E012, AUT-E001.
        """

    def run_cancel(self, run_id: str, because: str = 'canceled') -> str:
        """Write the run's cancel marker (its kill switch). A run no driver is
        moving (paused, parked on an ask, idle between drives) is drained to
        its canceled outcome before this returns; a run whose lease a driver
        holds (a live one, or one killed before its lease expired) is not, and
        ends at that driver's next iteration or at the first resume (or cancel)
        once the lease expires.

        run_id: the run. because: the reason recorded.
        Returns the cancel receipt as JSON {"canceled": run_id, "status"}:
        "drained" (ended here, with "outcome"), "finished" (it had already
        finished, with its "outcome"), or "pending" (not ended yet, with
        "detail" saying why, such as the lease refusal).
        Errors: RUN-E010 (no such run), RUN-E012, AUT-E001.
        """

    def run_shadow(
        self,
        run_ids: Sequence[str],
        plan: str | None = None,
        plan_body: str | None = None,
        options: str | None = None,
    ) -> str:
        """Replay recorded runs from their journals, re-verified or under a
        candidate plan, dispatching nothing and writing nothing.

        run_ids: a sequence of run ids (str). plan: a stored workflow address to
        replay under. plan_body: an unstored draft workflow (JSON fields).
        options: JSON options of the replay.
        Returns the report as JSON {"runs": [{"run_id", "consistent",
        "effects_replayed", "steps", ...}], "all_consistent", "effect_dispatches",
        ...}; under a candidate plan each run also has its better/worse/same
        verdict.
        Errors: VAL-E001 (malformed run ids or options), RUN-E019 (an invalid
        candidate plan), AUT-E001 (needs read).
        """

    def run_grains(self, run_id: str, after_seq: int = 0, limit: int = 500, ns: str | None = None) -> str:
        """One page of a run's journal grains, oldest first.

        run_id: the run. after_seq: the cursor (next_after_seq of the previous
        page). limit: at most this many. ns: the namespace (default: the run's).
        Returns JSON {"entries": [{"grain", ...}], "next_after_seq", "run_id"}.
        Errors: AUT-E001 (needs read).
        """

    def runs_touching(self, hash: str, depth: int = 4, ns: str | None = None) -> str:
        """The runs that produced or refined a grain.

        hash: the grain's address. depth: how far derivations are followed.
        ns: the namespace (default: the handle's).
        Returns JSON {"hash", "runs"}.
        Errors: FMT-E001 (a bad address), AUT-E001.
        """

    def trigger_run(
        self,
        only: str | None = None,
        dry_run: bool = False,
        lease_secs: int | None = None,
        max_items: int | None = None,
        connector_cmd: str | None = None,
        tool_cmd: str | None = None,
        credentials_json: str | None = None,
        node: str | None = None,
        model: str | None = None,
        base_url: str | None = None,
        key_env: str | None = None,
        max_tokens: int | None = None,
        max_usd_micros: int | None = None,
        max_wall_ms: int | None = None,
        ask_ttl_sec: int | None = None,
        llm_max_tokens: int | None = None,
        allow_executor: str | None = None,
        executor_cache: str | None = None,
        sandbox_cmd: str | None = None,
        executor_timeout_secs: int | None = None,
        tool_env: str | None = None,
        credentials: str | None = None,
        allow_hosts: str | None = None,
        tool_egress: str | None = None,
        credential_ttl_secs: int | None = None,
        resolver_env: str | None = None,
        max_effects_per_attempt: int | None = None,
        llm_tool_result_chars: int | None = None,
        llm_context_tokens: int | None = None,
    ) -> str:
        """Evaluate every due trigger of the namespace once: claim each under a
        lease, fire it, release it with its next due time or a backoff.

        only: one trigger, by its whole address (a prefix selects nothing and is
        refused). dry_run: evaluate, write nothing. lease_secs: the claim's
        lease. max_items: items taken per poll.
        node: this host's name in the state rows.
        connector_cmd: the polling connectors' command (else tool_cmd).
        credentials_json: connector credentials, a JSON map of name to source.
        The other keywords are those of run_start: a firing starts its workflow
        when a tool command, an executor pin or a model is given, else it
        records its items as firing events.
        Returns the pass report as JSON {"claimed", "items", "runs_started",
        "ingested", "duplicates", "unidentifiable", "skipped_not_due",
        "skipped_paused", "skipped_locked", "cursor_held", "draining", "unusable",
        "errors"}.
        Errors: TRG-E001 (an `only` that is no trigger's whole address),
        AUT-E001, VAL-E001.
        """

    def trigger_deliver(
        self,
        trigger: str,
        payload_json: str,
        connector_cmd: str | None = None,
        tool_cmd: str | None = None,
        credentials_json: str | None = None,
        model: str | None = None,
        base_url: str | None = None,
        key_env: str | None = None,
        max_tokens: int | None = None,
        max_usd_micros: int | None = None,
        max_wall_ms: int | None = None,
        ask_ttl_sec: int | None = None,
        llm_max_tokens: int | None = None,
        allow_executor: str | None = None,
        executor_cache: str | None = None,
        sandbox_cmd: str | None = None,
        executor_timeout_secs: int | None = None,
        tool_env: str | None = None,
        credentials: str | None = None,
        allow_hosts: str | None = None,
        tool_egress: str | None = None,
        credential_ttl_secs: int | None = None,
        resolver_env: str | None = None,
        max_effects_per_attempt: int | None = None,
        llm_tool_result_chars: int | None = None,
        llm_context_tokens: int | None = None,
    ) -> str:
        """Hand a webhook or manual payload to a trigger; it is deduplicated,
        started or recorded, and journaled like a polled item.

        trigger: a prefix of the trigger's address. payload_json: the payload.
        connector_cmd: the polling connectors' command (else tool_cmd).
        credentials_json: connector credentials, a JSON map of name to source.
        The other keywords are those of run_start: a firing starts its workflow
        when a tool command, an executor pin or a model is given, else it
        records its items as firing events.
        Returns the delivery report as JSON {"items", "runs_started", "ingested",
        "duplicates", "unidentifiable", ...}.
        Errors: TRG-E001 (no trigger, or several, match the prefix; not a webhook
        or manual trigger), FMT-E001 (payload_json is not JSON), AUT-E001.
        """

    def trigger_add(self, fields_json: str, because: str, ns: str | None = None) -> str:
        """Declare a trigger, checked as it would fire.

        fields_json: the trigger's fields ("kind": interval, schedule, once,
        polling, memory, webhook, manual or composite; "workflow"; ...).
        because: why it was declared. ns: the namespace (default: the handle's).
        Returns the trigger grain's address.
        Errors: VAL-E001 wrapping TRG-E001 (malformed), TRG-E002 (the workflow
        does not resolve), TRG-E006 (an unusable schedule), TRG-E008 (a
        composite member not declared); AUT-E001, STO-E004.
        """

    def trigger_list(self) -> str:
        """Every trigger declaration of the handle's namespace, newest first.

        Returns a JSON array of {"trigger", "kind", "workflow", "name",
        "connector", "enabled", "scope"}.
        Errors: AUT-E001 (needs read).
        """

    def trigger_status(self) -> str:
        """One status row per trigger declaration of the namespace, for this
        host.

        Returns a JSON array of {"trigger", "kind", "workflow", "enabled", "due",
        "next_due_at", "last_fired_at", "never_fired", "leased_by", "paused",
        "consecutive_failures", "last_error", "exhausted", "chain_root"}.
        Errors: AUT-E001 (needs read).
        """

    def trigger_show(self, trigger: str) -> str:
        """The status row of one trigger.

        trigger: a prefix of its address.
        Returns the row as JSON (as trigger_status lists them).
        Errors: TRG-E001 (no trigger, or several, match the prefix).
        """

    def trigger_render(
        self,
        target: str,
        db: str,
        exe: str | None = None,
        extra_args: str | None = None,
    ) -> str:
        """A heartbeat configuration that wakes the trigger evaluator; the
        memory still decides what is due.

        target: "cron", "launchd", "systemd" or "k8s-cronjob". db: the memory
        the heartbeat opens. exe: the program to run. extra_args: more
        arguments for it.
        Returns JSON {"config", "heartbeat_secs", "target"}.
        Errors: TRG-E007 (an unknown target).
        """

    def trigger_pause(self, trigger: str, because: str) -> str:
        """Pause a trigger on this host.

        trigger: a prefix of its address. because: the reason recorded.
        Returns JSON {"because", "paused": true, "trigger"}.
        Errors: TRG-E001 (no trigger, or several, match the prefix), AUT-E001.
        """

    def trigger_resume(self, trigger: str, because: str) -> str:
        """Resume a paused trigger on this host.

        trigger: a prefix of its address. because: the reason recorded.
        Returns JSON {"because", "paused": false, "trigger"}.
        Errors: TRG-E001 (no trigger, or several, match the prefix), AUT-E001.
        """

    def migrate(self, source: str, payload: str, history: str | None = None, ns: str | None = None) -> str:
        """Import an export of another memory system into a namespace.

        source: the export's format: "jsonl" (one grain per line), or the name of
        the system it came from (an unknown name is refused with the list of
        known ones). payload: the export's text.
        history: the history export, where the source has one. ns: the
        namespace (default: the handle's).
        Returns JSON {"added", "forgotten", "notes", "skipped", "superseded"}.
        Errors: VAL-E001 (an unknown source), AUT-E001, STO-E004; lines that
        cannot be read are skipped and named in "notes". When the text index
        of the imported grains cannot be written, the error says what the
        import kept; reindex_text() then finishes the index.
        """

    def memory_tool(self, command_json: str, ns: str | None = None) -> str:
        """Run one file-like memory-tool command over notes kept as versioned
        facts.

        command_json: {"command": "view" | "create" | "str_replace" | "insert"
        | "delete" | "rename", ...the command's fields}. ns: the namespace
        (default: the handle's).
        Returns the command's result text (what a model is shown).
        Errors: VAL-E001 (a malformed command), AUT-E001, STO-E004.
        """

    def forget(self, hash: str) -> None:
        """Erase one grain by its address, leaving a tombstone and a tier-2
        audit record.

        hash: the grain's address.
        Returns None.
        Errors: STO-E009 (under a legal hold: refused and recorded), MEM-E001
        (no such grain), FMT-E001 (a bad address), AUT-E001 (needs delete).
        """

    def forget_subject(self, subject: str, ns: str | None = None, text_mentions: bool = False) -> str:
        """Erase every grain of one identity: every version and index row, its
        orphaned terms, vocabulary, blobs and telemetry, with an audit record.

        subject: the identity. ns: the namespace (default: the handle's).
        text_mentions: also erase grains whose text mentions it.
        Returns the erasure counts as JSON {"grains_erased", "terms_removed",
        "vocab_removed", "blobs_reclaimed", "stale_corpora", "stale_adapters",
        ...}.
        Errors: STO-E009 (a legal hold), VAL-E001 (an empty subject),
        STO-E001 (the erasure is committed but its clean-up of telemetry or
        attachments failed), AUT-E001 (needs erase).
        """

    def subject_report(self, subject: str, ns: str | None = None, text_mentions: bool = False) -> str:
        """What the memory holds about one identity: its names and stored grains;
        reads only (what forget_subject would take).

        subject: the identity. ns: the namespace (default: the handle's).
        text_mentions: also list grains whose text mentions it.
        Returns JSON {"identity_names", "grains", ...}.
        Errors: AUT-E001 (needs read, and admin where egress anonymization
        covers the namespace).
        """

    def subject_bundle(
        self,
        path: str,
        subject: str,
        ns: str | None = None,
        text_mentions: bool = False,
    ) -> str:
        """Write one identity's grains (the subject_report selection) as a
        bundle file.

        path: the bundle to write. subject, ns, text_mentions: as subject_report.
        Returns the bundle's statistics as JSON {"bytes", "ops", "last_op_seq"}.
        Errors: AUT-E001 (as subject_report), STO-E001.
        """

    def forget_older_than(self, cutoff_ms: int, ns: str | None = None, grain_type: str | None = None) -> str:
        """Erase grains created before a cutoff, honouring legal holds and
        retention floors.

        cutoff_ms: the instant in epoch milliseconds. ns: the namespace ("":
        every namespace). grain_type: only this kind. A sweep of the audit
        namespace "agent:authz" drops the chain's oldest records and records
        where the chain now begins, so the memory still verifies.
        Returns the erasure counts as JSON {"grains_erased", "terms_removed",
        "vocab_removed", "blobs_reclaimed", ...}.
        Errors: STO-E009 (a legal hold; a global sweep while any hold is live),
        VAL-E001 (a cutoff younger than a retention floor), STO-E001 (the
        erasure is committed but its clean-up of telemetry or attachments
        failed), AUT-E001 (needs erase).
        """

    def telemetry_scrub_namespace(self, ns: str) -> None:
        """Drop one namespace's recall telemetry.

        ns: the namespace.
        Returns None.
        Errors: AUT-E001 (needs erase), STO-E001.
        """

    def scan_text(self, text: str, policy_json: str | None = None) -> str:
        """Find personal data in a text with the built-in detectors; stores
        nothing.

        text: the text. policy_json: an anonymization policy (default: the
        default policy).
        Returns JSON {"text", "detections": [{"category", "start", "end", ...}]}.
        Errors: VAL-E001 (a malformed policy).
        """

    def anonymize_text(self, text: str, policy_json: str | None = None, key_hex: str | None = None) -> str:
        """Replace personal data in a text with placeholder tokens; stores
        nothing.

        text: the text. policy_json: an anonymization policy. key_hex: a 32-byte
        key in hex for value-derived tokens.
        Returns JSON {"text", "mapping", "mapping_id", "replaced"}.
        Errors: VAL-E001 (a malformed policy or key).
        """

    def rehydrate_text(self, text: str, mapping_json: str) -> str:
        """Put mapped values back for their tokens.

        text: a text with tokens. mapping_json: the "mapping" anonymize_text
        returned.
        Returns JSON {"text", "replaced", "unmatched"}.
        Errors: VAL-E001 (a malformed mapping).
        """

    def reveal_tokens(self, ns: str, tokens_json: str) -> str:
        """The clear values of a namespace's pseudonym tokens; writes a tier-2
        "reveal" audit record first.

        ns: the namespace. tokens_json: a JSON array of tokens.
        Returns JSON {"revealed": {token: clear value, or null when unknown}}.
        Errors: AUT-E001 (needs admin on ns), VAL-E001.
        """

    def anon_mappings(self) -> str:
        """This process's live pseudonym mappings of the namespaces the caller
        administers; audited.

        Returns a JSON array of {"mapping", "mapping_id", "ns"}.
        Errors: STO-E001.
        """

    def set_anonymizer_command(self, cmd: str) -> None:
        """Install a detector program (split on white space, no shell), probed
        once; policies naming its kind use it, and a missing or failing detector
        fails the read or write.

        cmd: the command line.
        Returns None.
        Errors: VAL-E001 (a blank command), STO-E001 (the probe failed).
        """

    def stats(self) -> str:
        """Row counts of the memory.

        Returns JSON {"grains", "current", "ops", "terms", "triples",
        "events_indexed"}.
        Errors: STO-E001.
        """

    def open_warnings(self) -> str:
        """The warnings collected when the memory was opened, then those raised
        later (embedder installations, saved queries or templates in the file
        that could not be loaded).

        Returns a JSON array of texts.
        Errors: none.
        """

    def add(self, grain_type: str, fields_json: str, ns: str | None = None) -> str:
        """Store one grain of a host-addable kind: fact, event, state, workflow,
        tool, observation, goal, reasoning, consensus, consent, skill, trigger.

        grain_type: the kind. fields_json: a JSON object of its fields (a
        "namespace" field wins over ns). ns: the namespace (default: the
        handle's).
        Returns the grain's address (64 hex digits).
        Errors: VAL-E001 (an unknown or engine-authored kind, a missing or
        invalid field), FMT-E001 (fields_json is not an object), TRG-E0xx (an
        unusable trigger), AUT-E001 (needs write), STO-E004 (read-only).
        """

    def add_fact(
        self,
        subject: str,
        relation: str,
        object: str,
        confidence: float = 0.9,
        ns: str | None = None,
        idempotent: bool = False,
    ) -> str:
        """Store one fact: subject, relation, object.

        confidence: 0.0 to 1.0. ns: the namespace (default: the handle's).
        idempotent: when the pair's head already holds this object, return the
        head's address and write nothing.
        Returns the fact's address (64 hex digits).
        Errors: VAL-E001 (an empty part, a confidence out of range), AUT-E001
        (needs write), STO-E004 (read-only).
        """

    def add_batch(self, grains_json: str, ns: str | None = None) -> str:
        """Store many grains in one transaction; one refused item refuses the
        whole batch and nothing is written.

        grains_json: a JSON array of {"grain_type", "fields"}. ns: the namespace
        (default: the handle's).
        Returns the addresses as a JSON array, in input order.
        Errors: those of add, for the first refused item; FMT-E001 (not an
        array of items).
        """

    def supersede(self, old_hash: str, grain_type: str, fields_json: str, ns: str | None = None) -> str:
        """Store a new version of a current grain; the old one stays in the
        history.

        old_hash: the current version's address. grain_type, fields_json, ns:
        as add.
        Returns the new version's address; the same call again (the same
        fields; a created_at left out is not compared), while that version is
        stored, returns it again and stores nothing.
        Errors: MEM-E001 (no such grain), MEM-E002 (old_hash is superseded
        by another version, or by one since erased), FMT-E001 (a bad address), VAL-E001, AUT-E001,
        STO-E004.
        """

    def latest(self, subject: str, relation: str, ns: str | None = None) -> str | None:
        """The current head of a (subject, relation) pair.

        subject, relation: the pair. ns: an exact namespace (default: the
        handle's).
        Returns JSON {"fields", "hash"}, or None when the pair has none.
        Errors: VAL-E001 (a namespace pattern), STO-E001 (a record that fails its
        address), AUT-E001 (needs read).
        """

    def history(self, subject: str, relation: str, ns: str | None = None) -> str:
        """Every version of a (subject, relation) pair the caller may read,
        newest first (at most 513 walked). A version a supersede brought
        from a namespace the caller may not read is left out; each object
        passes its own version's namespace's egress policy.

        subject, relation: the pair. ns: an exact namespace (default: the
        handle's).
        Returns a JSON array of {"confidence", "created_at", "hash", "object",
        "superseded_by"}.
        Errors: VAL-E001 (a namespace pattern), STO-E001, AUT-E001.
        """

    def recall(self, subject: str, relation: str | None = None, k: int = 16, ns: str | None = None) -> str:
        """The current grains about a subject, newest first.

        subject: the subject. relation: only this relation. k: at most this
        many. ns: a namespace or pattern ("org.*"; default: the handle's).
        Returns a JSON array of {"fields", "hash", "type"}.
        Errors: STO-E001, AUT-E001 (needs read).
        """

    def entity_at(
        self,
        subject: str,
        relation: str,
        at: int,
        axis: str = 'world',
        ns: str | None = None,
    ) -> str:
        """The version of a (subject, relation) pair true, or known, at an
        instant.

        at: the instant in epoch milliseconds. axis: "world" (valid time) or
        "knowledge" (when it was recorded; the version known then may come
        from another namespace by a supersede, and is found only when the
        caller may read it there). ns: an exact namespace.
        Returns JSON {"found": true, "grain": {"fields", "grain_type", "hash",
        "header"}} or {"found": false}.
        Errors: ValueError "axis must be one of: world, knowledge", VAL-E001 (a
        namespace pattern), AUT-E001.
        """

    def related(
        self,
        start: str,
        relations: str,
        direction: str = 'out',
        depth: int = 2,
        limit: int = 64,
        ns: str | None = None,
    ) -> str:
        """Entities reached from a start over relations, in discovery order.

        start: the subject to start from. relations: comma-separated relation
        names. direction: "out", "in" or "both". depth: hops at most. limit: at
        most this many. ns: the namespace (default: the handle's).
        Returns JSON {"start", "reached": [the entities, in discovery order]}.
        Errors: ValueError "direction must be one of: out, in, both", AUT-E001
        (needs read).
        """

    def thread_tail(self, session: str, n: int = 20, ns: str | None = None) -> str:
        """The last turns of a conversation, oldest first.

        session: the session id of its events. n: at most this many turns.
        ns: the namespace (default: the handle's).
        Returns JSON {"grains": [{"fields", "hash", "type"}], "ns", "session"}.
        Errors: AUT-E001 (needs read).
        """

    def provenance(self, source_hash: str) -> str:
        """The grains derived from a source grain, newest first.

        source_hash: the source's address.
        Returns a JSON array of grains.
        Errors: FMT-E001 (a bad address), AUT-E001.
        """

    def step_actions(
        self,
        workflow: str,
        node: str | None = None,
        limit: int = 64,
        ns: str | None = None,
    ) -> str:
        """Which grains ran which nodes of a workflow, newest first.

        workflow: the workflow's address. node: only this node. limit: at most
        this many. ns: the namespace (default: the handle's).
        Returns JSON {"workflow", "steps"}.
        Errors: FMT-E001 (a bad address), AUT-E001.
        """

    def changes_since(self, after_op_seq: int = 0, limit: int = 500, ns: str | None = None) -> str:
        """The op-log change feed after a cursor, in ascending op sequence,
        filtered to what the caller may read.

        after_op_seq: the cursor. limit: at most this many. ns: comma-separated
        namespaces (default: all the caller may read).
        Returns a JSON array of {"op_seq", "op", "hash", "ns", "hlc"}.
        Errors: AUT-E001.
        """

    def set_signing_key(self, seed_hex: str) -> str:
        """Install the Ed25519 author key; from then on every write (supersede
        and MERGE included) stores its attestation in its own transaction.

        seed_hex: the 32-byte seed in hex.
        Returns the key id (16 hex digits).
        Errors: CRY-E004 (not a 32-byte hex seed), AUT-E001 (needs admin on the whole memory).
        """

    def signing_key(self) -> str | None:
        """The installed author key.

        Returns JSON {"key_id", "public_key"}, or None when none is installed.
        Errors: AUT-E001 (needs admin on the whole memory).
        """

    def set_trusted_authors(self, json: str) -> int:
        """Install the trusted-authors document that imports and
        verify_attestations check against.

        json: {"keys": {key_id: public key hex}, "policy": "off" | "verify" |
        "require"}.
        Returns the number of keys (an int).
        Errors: VAL-E001 (a malformed document), CRY-E004 (a bad key), AUT-E001 (needs admin on the whole memory).
        """

    def set_attest_policy(self, policy: str) -> None:
        """Set the installed trusted-authors document's policy.

        policy: "off", "verify" or "require" ("require" refuses unattested
        grains on import and never applies rights records from them).
        Returns None.
        Errors: VAL-E001 (an unknown policy), AUT-E001 (needs admin on the whole memory).
        """

    def attest(self, hash: str) -> str:
        """Attest one stored grain with the installed key.

        hash: the grain's address.
        Returns the attestation grain's address.
        Errors: CRY-E004 (no key installed), VAL-E001 (a grain of a reserved
        namespace), MEM-E001, FMT-E001, AUT-E001 (needs admin on the whole
        memory).
        """

    def attest_all(self, ns_prefix: str | None = None) -> str:
        """Attest every grain the installed key has not attested yet.

        ns_prefix: only namespaces starting with this.
        Returns JSON {"attested", "skipped"}.
        Errors: CRY-E004 (no key installed), AUT-E001 (needs admin on the whole memory).
        """

    def verify_attestations(self) -> str:
        """Check every attestation against the trusted authors.

        Returns the report as JSON {"attestations", "attested", "unattested",
        "attest_invalid", "attest_unknown_key", "attest_orphaned", "invalid",
        "policy"}.
        Errors: AUT-E001 (needs read on the whole memory), STO-E001.
        """

    def verify(self) -> str:
        """Check the file's integrity, every grain's content address and derived
        columns, the audit chain, and the width of every stored vector.

        Returns the report as JSON {"audit_records", "grains", "integrity"}.
        Errors: AUT-E001 (needs read on the whole memory), STO-E001 when the
        memory fails (the counts of what failed, e.g. "mismatches=1" or
        "column_mismatches=1 (...)", where the audit chain breaks, e.g.
        "audit chain broken at record 7: ...", and vectors of another width
        than the declared one, "vectors_of_another_width=1 (...)").
        """

    def record_tool_call(
        self,
        name: str,
        result: str,
        is_error: bool = False,
        thread: str | None = None,
        call_id: str | None = None,
        input: str | None = None,
        run_id: str | None = None,
        workflow_hash: str | None = None,
        node_id: str | None = None,
        status: str | None = None,
        failure_cause: str | None = None,
        executor_kind: str | None = None,
        correlation_id: str | None = None,
        ns: str | None = None,
        failure_detail: str | None = None,
    ) -> str:
        """Record one tool call the host made as a tool grain.

        name: the tool. result: its output text. is_error: it failed. thread,
        call_id, input, run_id, workflow_hash, node_id, status, failure_cause,
        executor_kind, correlation_id, failure_detail: what the host knows of
        the call. ns: the namespace (default: the handle's).
        Returns the tool grain's address.
        Errors: VAL-E001, AUT-E001 (needs write), STO-E004.
        """

    def record_run_manifest(self, run_id: str, config: str) -> str:
        """Store a run's harness configuration and the link to it.

        run_id: the run. config: its configuration (JSON).
        Returns JSON {"config_hash", "link_hash"}.
        Errors: VAL-E001, FMT-E001, AUT-E001.
        """

    def record_corpus_export(
        self,
        selector: str,
        destination: str,
        recipient: str | None = None,
        subject_fingerprints: str = '[]',
        source_hashes: str = '[]',
    ) -> str:
        """Record a corpus export the host performed, so identity erasures can
        name it as stale.

        selector: what was exported. destination: where. recipient: to whom.
        subject_fingerprints, source_hashes: JSON arrays.
        Returns JSON {"hash"}.
        Errors: VAL-E001, AUT-E001.
        """

    def record_adapter(self, reply: str, manifest_hash: str, evalset_hash: str) -> str:
        """Register a trained adapter pinned to a corpus manifest and an
        evaluation set.

        reply: the trainer's reply (JSON). manifest_hash, evalset_hash: the
        addresses it is pinned to.
        Returns JSON {"hash"}.
        Errors: VAL-E001, FMT-E001, AUT-E001.
        """

    def search(
        self,
        query: str,
        subject: str | None = None,
        relation: str | None = None,
        k: int = 10,
        ns: str | None = None,
    ) -> str:
        """Hybrid free-text recall: the text index, the subject's grains and
        vectors, fused by reciprocal rank (and reranked when a reranker is
        installed), under the recall deadline.

        query: the text (at most 64 KiB). subject, relation: add the subject's
        grains. k: at most this many. ns: a namespace or pattern.
        Returns a JSON array of {"fields", "hash", "score", "type"}, best first,
        scores in 0..1.
        Errors: ValueError "search() needs a text or vector leg" (no index and no
        embedder), VAL-E001 (a query over the cap), STO-E001 (a damaged index),
        AUT-E001 (needs read).
        """

    def set_embedder(self, embed: Callable[[str], Sequence[float]], model: str | None = None) -> None:
        """Install a Python callable as the embedder: text -> sequence of floats.
        It is probed once (the answer's length fixes the width), then called for
        every new grain's text and every query.

        embed: the callable. model: the model name declared in the memory.
        Returns None.
        Errors: ValueError naming a probe that gave no vector (the previous
        embedder stays), VAL-E001 (another width than the memory declares),
        STO-E001 (the memory's embedding declaration could not be stored; the
        previous embedder stays), AUT-E001 (needs admin on the whole memory).
        """

    def set_embedder_command(self, cmd: str, model: str | None = None) -> None:
        """Install a command as the embedder: started once per text (split on
        white space, no shell, a scrubbed environment), the text on stdin, a
        JSON array of numbers on stdout.

        cmd: the command line. model: the model name declared in the memory.
        Returns None.
        Errors: VAL-E001 (a blank command, another width than the memory
        declares), STO-E001 (the probe failed, or the memory's embedding
        declaration could not be stored; the previous embedder stays),
        AUT-E001 (needs admin).
        """

    def set_reranker_command(self, cmd: str, model: str | None = None) -> None:
        """Install a command as the recall reranker: it reads {"docs", "query"}
        JSON on stdin and prints one score per doc; a failing reranker leaves
        the fused order.

        cmd: the command line. model: its model name.
        Returns None.
        Errors: VAL-E001 (a blank command), AUT-E001 (needs admin).
        """

    def remember(
        self,
        content: str,
        facts_json: str | None = None,
        observer: str = 'python',
        ns: str | None = None,
        model: str | None = None,
        llm_cmd: str | None = None,
        ground_model: str | None = None,
        ground_cmd: str | None = None,
        extract_hint: str | None = None,
        min_confidence: float | None = None,
        session_id: str | None = None,
        role: str | None = None,
        run_id: str | None = None,
    ) -> str:
        """Store raw text as an event, then attach the facts derived from it: the
        host's own (facts_json), or those a command model (llm_cmd) or a
        provider (model) extracts, optionally confirmed one by one by a second
        model (ground_cmd, ground_model). The event is stored first.

        content: the text. facts_json: a JSON array of {"subject", "relation",
        "object"}. observer: who observed it. session_id, role, run_id: the
        event's conversation fields. extract_hint, min_confidence: for the
        extraction. ns: the namespace (default: the handle's).
        Returns JSON {"event", "facts"}: the event's and the facts' addresses
        (with a model leg also what the models proposed and dropped).
        Errors: VAL-E001 (malformed facts), LOP-E050 (the model
        failed: the message names the stored event), AUT-E001, STO-E004.
        """

    def set_decider(
        self,
        spec: str | None = None,
        cmd: str | None = None,
        timeout_ms: int | None = None,
    ) -> None:
        """Install the decision chain: provider entries, then a decision command
        appended last, all under one shared deadline; it also becomes the
        recall reranker unless a command reranker holds that slot. With no
        arguments it reads KELNO_DECIDE, KELNO_DECIDE_CMD and
        KELNO_DECIDE_TIMEOUT_MS; spec="" clears it.

        spec: comma-separated provider entries. cmd: a decision command line.
        timeout_ms: the shared deadline.
        Returns None.
        Errors: DEC-E001 (an unknown provider, a bad timeout), AUT-E001 (needs
        admin on the whole memory).
        """

    def decide(self, state: str, questions: str) -> str:
        """Ask the installed decision chain typed questions about a state.

        state: the state (JSON; other text is sent as a string). questions: a
        JSON object of name -> {"type": "noul" | "choice" | "score",
        "instructions", "criteria"}.
        Returns the decision as JSON {"answers", "calibrated", "model",
        "provider", "usage"}.
        Errors: DEC-E001 (no chain), DEC-E005 (every backend failed, each one's
        DEC-E002/E003/E004 following), DEC-E006 (a malformed question), DEC-E008.
        """

    def set_recall_deadline_ms(self, ms: int | None) -> None:
        """Bound every hybrid recall; a recall that reaches it answers with what
        it has. A stage not begun by then is skipped and a command embedder or
        reranker is killed at it; a Python embedder's running call is awaited,
        never cut short.

        ms: the deadline; None or 0 clears it.
        Returns None.
        Errors: OverflowError (negative).
        """

    def recall_deadline_ms(self) -> int | None:
        """The recall deadline.

        Returns the milliseconds (an int), or None when none is set.
        Errors: none.
        """

    def reindex_text(self) -> int:
        """Rebuild the text index (after reopening with index_text=True a file
        written with it off).

        Returns the number of rows backfilled.
        Errors: AUT-E001 (needs admin), STO-E004 (read-only).
        """

    def reindex_links(self) -> int:
        """Rebuild the link indexes (threads, provenance, runs).

        Returns the number of rows written.
        Errors: AUT-E001 (needs admin), STO-E004 (read-only).
        """

    def put_blob(self, data: bytes | bytearray | Sequence[int]) -> str:
        """Store bytes in the memory's blob store (sealed under the passphrase of
        a sealed memory).

        data: bytes, a bytearray, or a sequence of integers 0..255.
        Returns the blob's address, "cas://sha256:<hex>".
        Errors: TypeError (a str), AUT-E001 (needs write), STO-E004.
        """

    def get_blob(self, uri: str) -> bytes:
        """The bytes stored under a blob address, checked against it.

        uri: "cas://sha256:<hex>".
        Returns bytes.
        Errors: VAL-E001 (not a blob address), STO-E001 (no such blob, or bytes
        that fail their address), AUT-E001 (needs read).
        """

    def add_embedding(self, hash: str, vector: Sequence[float]) -> str:
        """Install or replace the vector of a stored grain.

        hash: the grain's address. vector: a sequence of floats of the
        memory's width.
        Returns the grain's address.
        Errors: VAL-E001 (another width, an empty vector), FMT-E001, MEM-E001,
        AUT-E001 (needs admin).
        """

    def add_embeddings(self, items_json: str) -> str:
        """Install many vectors in one transaction; the first batch declares the
        memory's width.

        items_json: a JSON array of {"hash", "vector"}.
        Returns JSON {"written": n}.
        Errors: VAL-E001 naming the item (a bad hash, another width),
        AUT-E001 (needs admin).
        """

    def declared_embedding(self) -> str:
        """The memory's embedding declaration.

        Returns JSON {"dim", "model"}, or the JSON text null when nothing is
        declared.
        Errors: STO-E001.
        """

    def ensure_vector_index(self, m: int = 16, ef_construction: int = 64, ef_search: int = 40) -> str:
        """Build the approximate vector index (PostgreSQL with pgvector only).

        m, ef_construction, ef_search: the index's parameters.
        Returns the index as JSON.
        Errors: STO-E007 (no approximate index on this backend), AUT-E001.
        """

    def drop_vector_index(self) -> str:
        """Drop the approximate vector index, if any.

        Returns JSON {"index": the dropped index or null}.
        Errors: AUT-E001 (needs admin).
        """

    def vector_index(self) -> str:
        """The approximate vector index, if any.

        Returns JSON {"index": its parameters or null}.
        Errors: none beyond the store's.
        """

    def vector_recall_check(
        self,
        queries_json: str,
        k: int = 10,
        ns: str | None = None,
        ef_search: int | None = None,
    ) -> str:
        """Grade the approximate index against the exact scan (recall@k).

        queries_json: a JSON array of query vectors. k: the depth graded.
        ns: the namespace. ef_search: the search breadth to try.
        Returns JSON {"index", "ef_search", "k", "queries", "recall"}.
        Errors: VAL-E001 (k < 1, no queries, an empty vector), STO-E007
        (ef_search without an index).
        """

    def nearest(
        self,
        text: str,
        subject: str | None = None,
        relation: str | None = None,
        k: int = 5,
        ns: str | None = None,
    ) -> str:
        """The current grains whose vectors lie nearest to the embedded text.

        text: embedded with the installed embedder. subject, relation: narrow
        the candidates. k: at most this many. ns: a namespace or pattern.
        Returns a JSON array of {"hash", "similarity"}, nearest first.
        Errors: VAL-E001 (no embedder installed), AUT-E001.
        """

    def nearest_vector(
        self,
        vector: Sequence[float],
        subject: str | None = None,
        relation: str | None = None,
        k: int = 5,
        ns: str | None = None,
    ) -> str:
        """The current grains whose vectors lie nearest to a vector.

        vector: a sequence of floats. subject, relation, k, ns: as nearest.
        Returns a JSON array of {"hash", "similarity"}, nearest first.
        Errors: VAL-E001 (another width), AUT-E001.
        """

    def loop_run(
        self,
        min_new: int | None = None,
        min_new_errors: int | None = None,
        if_stale: str | None = None,
        model: str | None = None,
        llm_cmd: str | None = None,
        ground_model: str | None = None,
        ground_cmd: str | None = None,
        analyzer_cmd: str | None = None,
        full_sweep: bool = False,
        policy: str | None = None,
        base_url: str | None = None,
        key_env: str | None = None,
    ) -> str:
        """Run one pass of the improvement loop: its gates, the built-in
        analyzers, a command analyzer and a model leg; every new recommendation
        is stored pending with its audit record, and what the policy grants is
        applied.

        min_new, min_new_errors: skip unless this many new grains or error
        events. if_stale: skip unless the last pass is older ("12h").
        model, llm_cmd, ground_model, ground_cmd, base_url, key_env: the model
        leg. analyzer_cmd: a command analyzer. full_sweep: look at every grain.
        policy: the host loop policy file.
        Returns the pass outcome as JSON {"outcome", "skip_reason", "stored",
        "auto_applied", "analyzers_run", ...}.
        Errors: LOP-E030 (an analyzer command failed), LOP-E050 (the model leg
        failed), AUT-E001 (needs loop.run on "kelno-loop").
        """

    def loop_health(self) -> str:
        """When the loop last ran, what waits for it and the review queue.

        Returns JSON {"grains_since_run", "error_events_since_run", "stale",
        "pending", "applied", "total"}.
        Errors: AUT-E001.
        """

    def loop_outcomes(self) -> str:
        """Every measured outcome of applied recommendations ("held",
        "regressed", "held_costlier", "drifted").

        Returns a JSON array.
        Errors: AUT-E001.
        """

    def loop_replay(self, request: str | None = None, policy: str | None = None) -> str:
        """Replay a candidate loop configuration over the recorded passes beside
        the one in force, writing nothing.

        request: the replay request (JSON). policy: a candidate policy file.
        Returns the report as JSON.
        Errors: LOP-E011 (no recorded passes to replay through, or a malformed
        request), LOP-E031 (a parameter out of its range).
        """

    def loop_analyzers(self) -> str:
        """The built-in analyzers and whether each is enabled.

        Returns a JSON array of {"id", "title", "description", "enabled",
        "default_on", "tier", "trust_class"}.
        Errors: AUT-E001.
        """

    def recommendations(self, filter: str | None = None) -> str:
        """The recommendations this handle may see: pending ones, unless the
        filter names a status.

        filter: JSON, e.g. {"status": "applied"}.
        Returns a JSON array of {"hash", "analyzer", "target_ref", "status",
        ...}.
        Errors: none beyond the store's (an unreadable filter lists pending).
        """

    def recommendation(self, hash: str) -> str:
        """The one visible recommendation whose address begins with a prefix, in
        full.

        hash: the address or a prefix of it.
        Returns JSON with its fields, evidence, proposal and review state.
        Errors: ValueError "no recommendation matches ..." (none, or a prefix
        that is not a hex text).
        """

    def approve_recommendation(self, hash: str, because: str, scopes: str | None = None) -> str:
        """Approve a pending recommendation, with a chained audit record.

        hash: its address. because: the reason. scopes: the reviewer's scopes
        (JSON).
        Returns JSON {"hash", "status": "approved"}.
        Errors: LOP-E021 (the creator cannot approve), LOP-E020 (not pending),
        LOP-E022 (scope denied), LOP-E040 (not found).
        """

    def dismiss_recommendation(self, hash: str, why: str, scopes: str | None = None) -> str:
        """Reject a pending recommendation; its finding's key cools down for 7
        days, doubling per strike up to 90.

        hash: its address. why: the reason. scopes: the reviewer's scopes.
        Returns JSON {"hash", "status": "rejected"}.
        Errors: LOP-E020 (not pending), LOP-E022, LOP-E040.
        """

    def apply_recommendation(
        self,
        hash: str,
        because: str,
        allow_destructive: bool = False,
        scopes: str | None = None,
        gating_run: str | None = None,
    ) -> str:
        """Approve and apply a pending recommendation in one call.

        hash: its address. because: the reason. allow_destructive: needed (with
        admin) for a destructive one. scopes: the reviewer's scopes.
        gating_run: the passing evaluation run a code or adapter revision needs.
        Returns JSON {"hash", "rollbackable"}.
        Errors: LOP-E021 (the creator), LOP-E023 (destructive without admin and
        allow_destructive), LOP-E020, LOP-E022, LOP-E040.
        """

    def rollback_recommendation(self, hash: str, because: str) -> str:
        """Undo an applied recommendation.

        hash: its address. because: the reason.
        Returns JSON {"hash", "status": "rolled_back"}.
        Errors: LOP-E020 (not applied, or not rollbackable), LOP-E040.
        """

    def set_anon_policy(self, ns: str, policy_json: str) -> None:
        """Declare a namespace's anonymization policy; it is stored in the memory
        and binds every handle that opens it.

        ns: the namespace. policy_json: {"mode": "egress" | "ingress" | "both" |
        "audit" | "off", "categories", "default_action", ...}.
        Returns None.
        Errors: AUT-E001 (needs admin on ns), VAL-E001 (a malformed policy, or
        a mode that needs key material the memory lacks).
        """

    def clear_anon_policy(self, ns: str) -> None:
        """Remove a namespace's anonymization policy.

        ns: the namespace.
        Returns None.
        Errors: AUT-E001 (needs admin on ns).
        """

    def anon_policies(self) -> str:
        """The declared anonymization policies the principal may read.

        Returns a JSON array of {"ns", "policy"}, sorted by namespace.
        Errors: STO-E001 (a damaged row).
        """

    def set_anonymize_egress_floor(self, on: bool) -> None:
        """Anonymize the reads of every namespace without a declared policy; a
        setting of this handle, never stored in the memory.

        on: True or False (lowering it needs admin on "*").
        Returns None.
        Errors: AUT-E001.
        """

    def anonymize_egress_floor(self) -> bool:
        """Whether the egress floor is on.

        Returns a bool.
        Errors: none.
        """

