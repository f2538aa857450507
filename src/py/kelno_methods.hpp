/*
 * Forms the seam between CPython's method calls and the C++ behind a memory handle. A call found
 * by name in kelno_methods goes through the stored pointer with the object, a tuple of positional
 * arguments and a keyword dict that is null when no keywords were passed. The function returns a
 * new reference, or null with a Python exception set. keyword_method builds the table entries, so
 * a new method needs both a declaration here and an entry in the table before Python can see it.
 * The two executor helpers at the top are for C++ callers and have no table entry.
 */
#pragma once
// The methods of kelno.Kelno, one group per file. Each has the signature of
// a METH_VARARGS | METH_KEYWORDS method.
#include <cstdint>
#include <memory>
#include <string>

#include "py/python.hpp"

namespace kelno::cal {
// Declared but not defined here, so that including this header does not pull in the executor's
// headers. handle_executor_config returns it by value: declaring that is legal with an incomplete
// type, but a source file that calls or defines the function must include the full definition
// first.
struct CalExecutorConfig;
// A forward declaration is enough for the std::shared_ptr in handle_executor's signature. Code
// that uses a member of the executor needs its full definition.
class CalExecutor;
}

namespace kelno::py {

// The executor settings of a handle: unrestricted scopes, the given scan
// window, the tier-1 and destructive statements on.
cal::CalExecutorConfig handle_executor_config(std::uint64_t max_limit);
// A handle's executor with that config and the loop's governance host,
// which runs the loop statements as `actor`.
std::shared_ptr<cal::CalExecutor> handle_executor(std::uint64_t max_limit, const std::string& actor);

// The method table's entry of a METH_VARARGS | METH_KEYWORDS method.
template <class Fn>
PyMethodDef keyword_method(const char* name, Fn* fn, const char* doc) {
  // CPython stores one pointer type for all calling conventions, so the three-argument function is
  // cast to PyCFunction, and the flags tell the interpreter to call it with three arguments again.
  // The step through void (*)() keeps compilers from warning about a cast between unlike function
  // types. Those casts also switch off type checking: Fn may be any function type, so a function
  // with another signature would compile and then be called wrongly. The name and doc pointers are
  // stored as they are, not copied, so they must outlive the table; string literals do.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS, doc};
}

// method_table.cpp: every method below, ending with a null entry.
extern PyMethodDef kelno_methods[];

// methods_handle.cpp
PyObject* kelno_set_run_id(PyObject* self, PyObject* args, PyObject* kwargs);
// Takes no Python arguments beyond self, yet keeps the keyword signature because keyword_method
// gives its entries the same flags. The number has no useful order: a caller caching rights
// compares the old and new values for equality and must not test which is larger.
PyObject* kelno_authz_epoch(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_write.cpp
PyObject* kelno_add(PyObject* self, PyObject* args, PyObject* kwargs);
// With idempotent=True only the head of the (subject, relation) pair is compared. If the head says
// "blue" and an older version says "red", adding "blue" returns the head's address and writes
// nothing, while adding "red" does not match the head.
PyObject* kelno_add_fact(PyObject* self, PyObject* args, PyObject* kwargs);
// One transaction covers the whole array, so a refusal at item 3 of 5 also leaves items 1 and 2
// unwritten. The returned addresses follow input order, which lets a caller pair address i with
// item i.
PyObject* kelno_add_batch(PyObject* self, PyObject* args, PyObject* kwargs);
// A repeated call can be told from a conflict: the same old_hash with the same fields returns the
// address of the version already stored, while different fields against a superseded old_hash give
// MEM-E002. A caller can therefore retry after losing the reply without creating a second version.
PyObject* kelno_supersede(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_read.cpp
PyObject* kelno_latest(PyObject* self, PyObject* args, PyObject* kwargs);
// The walk is bounded at 513 versions, and versions from namespaces the caller may not read are
// dropped from the answer. A short array therefore does not prove that the pair has no further
// versions.
PyObject* kelno_history(PyObject* self, PyObject* args, PyObject* kwargs);
// Accepts a namespace pattern such as "org.*", unlike kelno_latest and kelno_history, which refuse
// one with VAL-E001 because they answer for a single pair in an exact namespace.
PyObject* kelno_recall(PyObject* self, PyObject* args, PyObject* kwargs);
// The two axes can give different answers for the same instant. A fact recorded on day 10 as valid
// from day 3 is found at day 5 on the "world" axis, but not on the "knowledge" axis, since it had
// not been recorded yet. A miss is a JSON object with found set to false, not None as in
// kelno_latest.
PyObject* kelno_entity_at(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_graph.cpp
PyObject* kelno_related(PyObject* self, PyObject* args, PyObject* kwargs);
// Selection and output run in opposite directions: the newest n turns are chosen, then listed
// oldest first. For a session of 25 turns and n=20 the answer is turns 6 to 25, starting with 6.
PyObject* kelno_thread_tail(PyObject* self, PyObject* args, PyObject* kwargs);
// Follows the link from a source to what was derived from it, so the argument is the parent's
// address and the answer holds its descendants.
PyObject* kelno_provenance(PyObject* self, PyObject* args, PyObject* kwargs);
// The workflow is named by its content address, so another version of a workflow, having another
// address, has its own list of steps.
PyObject* kelno_step_actions(PyObject* self, PyObject* args, PyObject* kwargs);
// The cursor is exclusive: a caller whose last entry had op_seq 500 passes 500 and continues with
// later entries. Entries the caller may not read are filtered out, so gaps between the returned
// op_seq values are normal and do not mean that the feed lost something.
PyObject* kelno_changes_since(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_attest.cpp
PyObject* kelno_set_signing_key(PyObject* self, PyObject* args, PyObject* kwargs);
// Answers with the key id and the public half; the seed given to set_signing_key is not part of
// the reply. Without an installed key the result is Python None, not a JSON text.
PyObject* kelno_signing_key(PyObject* self, PyObject* args, PyObject* kwargs);
// Replaces the document as a whole, keys and policy together. Both kelno_import_bundle and
// kelno_verify_attestations check against it, so installing a new one changes the outcome of both.
PyObject* kelno_set_trusted_authors(PyObject* self, PyObject* args, PyObject* kwargs);
// Changes the policy within the trusted-authors document already installed, so
// kelno_set_trusted_authors comes first. Under "require", an import refuses unattested grains.
PyObject* kelno_set_attest_policy(PyObject* self, PyObject* args, PyObject* kwargs);
// An installed key attests the writes that come after it. This method and kelno_attest_all cover
// grains stored before that, and both fail with CRY-E004 until a key is installed.
PyObject* kelno_attest(PyObject* self, PyObject* args, PyObject* kwargs);
// Grains the installed key has already attested are skipped, so a second run without new grains
// adds no attestations. After a change of key the earlier grains count as unattested by the new
// key and are taken again.
PyObject* kelno_attest_all(PyObject* self, PyObject* args, PyObject* kwargs);
// Needs the read right on the whole memory, whereas the methods that install keys or write
// attestations ask for admin. An auditing handle can therefore run it without being able to change
// the trust settings.
PyObject* kelno_verify_attestations(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_verify.cpp
PyObject* kelno_verify(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_host_records.cpp
PyObject* kelno_record_tool_call(PyObject* self, PyObject* args, PyObject* kwargs);
// Returns two addresses because two things are stored: the configuration itself and the link that
// ties it to the run id.
PyObject* kelno_record_run_manifest(PyObject* self, PyObject* args, PyObject* kwargs);
// Keeps a record of an export the host has already made; it does not perform one. The fingerprints
// and source hashes let a later kelno_forget_subject name the export among its stale corpora, so
// leaving them at their empty-array defaults gives an erasure less to match. Both are JSON texts,
// not Python lists.
PyObject* kelno_record_corpus_export(PyObject* self, PyObject* args, PyObject* kwargs);
// The corpus manifest and the evaluation set are given as addresses, which ties the adapter to
// exact contents. A later change to either has another address and leaves this record as it was.
PyObject* kelno_record_adapter(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_run.cpp
PyObject* kelno_run_start(PyObject* self, PyObject* args, PyObject* kwargs);
// Also the next step after kelno_run_respond and kelno_run_fork, neither of which drives a run.
// The max_tokens, max_usd_micros and max_wall_ms keywords of run_start are absent here, so a
// resume has no argument for changing the budgets. A model other than the one the run started with
// is refused with RUN-E025.
PyObject* kelno_run_resume(PyObject* self, PyObject* args, PyObject* kwargs);
// Records the answer and returns; the run stays parked until kelno_run_resume. The responder is
// checked against the run's own principal and initiator, so a run cannot approve its own request,
// and a handle bound to a principal cannot name someone else as responder.
PyObject* kelno_run_respond(PyObject* self, PyObject* args, PyObject* kwargs);
// An unknown run id is not an error, because a message may be queued before its run starts. A
// mistyped id is accepted in the same way, so a caller that expects an existing run has to look at
// "started" in the reply.
PyObject* kelno_run_input(PyObject* self, PyObject* args, PyObject* kwargs);
// Cooperative: the request takes effect at the next superstep boundary, so work already under way
// in the current superstep still completes after this returns.
PyObject* kelno_run_pause(PyObject* self, PyObject* args, PyObject* kwargs);
// The marker is written in any case, but who ends the run depends on the lease. Without a driver
// the run is drained here and the status is "drained"; if a driver holds the lease the status is
// "pending", and the run ends at that driver's next iteration or at the first resume or cancel
// after the lease expires. A caller must therefore read the status and not take the return as
// proof that the run has stopped.
PyObject* kelno_run_cancel(PyObject* self, PyObject* args, PyObject* kwargs);
// Works from the journals, so the effects of the original runs are replayed and not dispatched
// again. A plan already stored goes in as an address through plan, while plan_body carries a draft
// that was never stored. With neither of them the recorded runs are re-verified.
PyObject* kelno_run_shadow(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_run_reports.cpp
PyObject* kelno_run_verify(PyObject* self, PyObject* args, PyObject* kwargs);
// Reads the state of a run without continuing it. The pending_asks in the reply are where a host
// finds what kelno_run_respond can still answer.
PyObject* kelno_run_inspect(PyObject* self, PyObject* args, PyObject* kwargs);
// Returns ids alone, newest first and 20 by default; kelno_run_inspect gives the details of each
// one.
PyObject* kelno_run_list(PyObject* self, PyObject* args, PyObject* kwargs);
// Returns the address of the seed checkpoint, not a run id. To drive the fork, the caller passes
// the new_run_id it chose to kelno_run_resume. The base checkpoint must be closed, and new_run_id
// must be unused or the call fails with RUN-E016.
PyObject* kelno_run_fork(PyObject* self, PyObject* args, PyObject* kwargs);
// The run is chosen in a fixed order: run_id if given, else the newest run of plan, else the
// newest run of all. With no arguments the answer may therefore describe a different run each
// time, and its "run_id" says which.
PyObject* kelno_run_oversight_report(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_loop_config.cpp
PyObject* kelno_set_analyzer_config(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_search.cpp
PyObject* kelno_search(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_embed.cpp
PyObject* kelno_set_embedder(PyObject* self, PyObject* args, PyObject* kwargs);
// The deadline is checked between stages, so it is not a hard limit for each kind of embedder. A
// command embedder or reranker is killed when time runs out, but a running Python callable is
// awaited. With a deadline of 50 ms and a callable that takes 200 ms, the recall lasts at least
// those 200 ms.
PyObject* kelno_set_recall_deadline_ms(PyObject* self, PyObject* args, PyObject* kwargs);
// Since 0 clears the deadline, a caller that set 0 reads back None here and not 0.
PyObject* kelno_recall_deadline_ms(PyObject* self, PyObject* args, PyObject* kwargs);
// Needed when a file written with the text index off is reopened with it on, because the earlier
// grains have no index rows yet. It also completes a kelno_migrate that stored its grains but
// could not write their index.
PyObject* kelno_reindex_text(PyObject* self, PyObject* args, PyObject* kwargs);
// Covers the thread, provenance and run link indexes; the text index has its own rebuild in
// kelno_reindex_text.
PyObject* kelno_reindex_links(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_blob.cpp
PyObject* kelno_put_blob(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_get_blob(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_vector.cpp
PyObject* kelno_add_embedding(PyObject* self, PyObject* args, PyObject* kwargs);
// The first batch fixes the memory's width for later ones: if it holds vectors of 3 numbers, an
// item with 4 is refused afterwards. The transaction covers the whole array, so one refused item
// leaves none of its neighbours written, and the error names that item.
PyObject* kelno_add_embeddings(PyObject* self, PyObject* args, PyObject* kwargs);
// When nothing is declared the result is the JSON text null, a Python str of four characters, and
// not None as in kelno_latest or kelno_signing_key. A caller must parse it before testing it.
PyObject* kelno_declared_embedding(PyObject* self, PyObject* args, PyObject* kwargs);
// Only PostgreSQL with pgvector has an approximate index; other backends answer STO-E007. The
// index trades exactness for speed, and kelno_vector_recall_check measures how much was lost with
// the chosen parameters.
PyObject* kelno_ensure_vector_index(PyObject* self, PyObject* args, PyObject* kwargs);
// A missing index is not an error: the reply then holds null. That lets clean-up code call this
// without asking kelno_vector_index first.
PyObject* kelno_drop_vector_index(PyObject* self, PyObject* args, PyObject* kwargs);
// The reply is a JSON object in both cases, with null under "index" when there is none, so callers
// test that field and not the result itself.
PyObject* kelno_vector_index(PyObject* self, PyObject* args, PyObject* kwargs);
// Recall@k is the share of the exact scan's top k that the approximate index also finds. For one
// query with k=10, if 9 of the 10 exact neighbours come back, the recall is 0.9. The ef_search
// argument is the search breadth to try, and needs an existing index.
PyObject* kelno_vector_recall_check(PyObject* self, PyObject* args, PyObject* kwargs);
// Embeds the text first, so it fails with VAL-E001 until an embedder is installed.
// kelno_nearest_vector runs the same kind of lookup without that step.
PyObject* kelno_nearest(PyObject* self, PyObject* args, PyObject* kwargs);
// The caller supplies the vector, so no embedder is needed, but its width must be the one the
// memory declares. A vector from a different model can have the right width and still give
// meaningless similarities, which a width check cannot detect.
PyObject* kelno_nearest_vector(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_command.cpp
PyObject* kelno_set_embedder_command(PyObject* self, PyObject* args, PyObject* kwargs);
// Holds the reranker slot ahead of the decision chain: kelno_set_decider takes that slot only when
// no command reranker is there. A failing command does not fail the recall, which then keeps its
// fused order.
PyObject* kelno_set_reranker_command(PyObject* self, PyObject* args, PyObject* kwargs);
// Calling it with no arguments is a request to configure from the KELNO_DECIDE environment
// variables, not a reset. The decision command goes last in the chain, after the provider entries,
// and all of them share one deadline, so time spent on an early entry is lost to the later ones.
PyObject* kelno_set_decider(PyObject* self, PyObject* args, PyObject* kwargs);
// Needs a chain installed by kelno_set_decider, else DEC-E001. Backends are alternatives to one
// another: the call fails with DEC-E005 only when every one has failed, and the message then
// carries each one's own error.
PyObject* kelno_decide(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_remember.cpp
PyObject* kelno_remember(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_cal.cpp
PyObject* kelno_cal(PyObject* self, PyObject* args, PyObject* kwargs);
// The cached plan is found again by the statement's text, so only a later kelno_cal with the same
// text gains from it. Since the statement is not run, errors that arise from running it appear
// only in that later call.
PyObject* kelno_cal_prepare(PyObject* self, PyObject* args, PyObject* kwargs);
// Two limits apply side by side. On a read-only handle max_limit may be set to 5000, so a
// statement scans up to 5000 rows, but its own LIMIT must still stay within 1000. On a writing
// handle 1000 is the ceiling for both.
PyObject* kelno_set_max_limit(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_mount.cpp
PyObject* kelno_mount(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_bundle.cpp
PyObject* kelno_bundle(PyObject* self, PyObject* args, PyObject* kwargs);
// The return type follows the report flag: an int by default, a JSON str with report=True. The
// bundle is checked whole before the first write, so a damaged file leaves the memory as it was.
// Applying the same bundle twice is allowed, which lets a replica repeat a transfer whose outcome
// it does not know.
PyObject* kelno_import_bundle(PyObject* self, PyObject* args, PyObject* kwargs);
// The pack is built and checked before the first write, so a refusal leaves the memory unchanged.
// A dry_run reports what would be installed, and expected_hash makes the install fail if the
// directory builds to a different plan than the one agreed on.
PyObject* kelno_pack_install(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_run_reads.cpp
PyObject* kelno_run_trace(PyObject* self, PyObject* args, PyObject* kwargs);
// Pages run forward from the oldest grain. The caller passes next_after_seq from one reply as
// after_seq of the next call, starting at 0, and should not compute the cursor from the number of
// entries received.
PyObject* kelno_run_grains(PyObject* self, PyObject* args, PyObject* kwargs);
// The reverse of kelno_run_trace: that one goes from a run to its grains, this one from a grain
// back to its runs. The depth bounds how many derivation steps are followed, so a run five steps
// away is not found with the default of 4.
PyObject* kelno_runs_touching(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_trigger_state.cpp
PyObject* kelno_trigger_pause(PyObject* self, PyObject* args, PyObject* kwargs);
// Like kelno_trigger_pause this changes the state kept for the current host. A trigger paused on
// two hosts must be resumed on each of them.
PyObject* kelno_trigger_resume(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_trigger.cpp
PyObject* kelno_trigger_run(PyObject* self, PyObject* args, PyObject* kwargs);
// Accepts a prefix of the trigger's address, but it must match exactly one trigger. The "only"
// argument of kelno_trigger_run is stricter and wants the whole address. Payloads are
// deduplicated, so delivering the same webhook twice does not start its workflow twice.
PyObject* kelno_trigger_deliver(PyObject* self, PyObject* args, PyObject* kwargs);
// Checks the declaration as it would fire, so a workflow that does not resolve or an unusable
// schedule is refused now and not at the first due time. The members of a composite trigger must
// be declared before the composite itself.
PyObject* kelno_trigger_add(PyObject* self, PyObject* args, PyObject* kwargs);
// Lists the declarations alone. Due times, leases, pauses and failures are per-host state and come
// from kelno_trigger_status.
PyObject* kelno_trigger_list(PyObject* self, PyObject* args, PyObject* kwargs);
// The rows are this host's view, so another host can report a different paused state for the same
// declaration.
PyObject* kelno_trigger_status(PyObject* self, PyObject* args, PyObject* kwargs);
// Returns one row in the form kelno_trigger_status uses, chosen by an address prefix. A prefix
// that matches several triggers is an error, not a choice of the first.
PyObject* kelno_trigger_show(PyObject* self, PyObject* args, PyObject* kwargs);
// Returns a configuration text and installs nothing. The memory to open is the db argument, not
// the handle the method is called on, so the caller must give it in a form that works on the
// machine where the heartbeat runs.
PyObject* kelno_trigger_render(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_migrate.cpp
PyObject* kelno_migrate(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_memory_tool.cpp
PyObject* kelno_memory_tool(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_forget.cpp
PyObject* kelno_forget(PyObject* self, PyObject* args, PyObject* kwargs);
// Goes by identity and not by address, so every version of the matching grains is erased together
// with what only they used. An STO-E001 here can come after the erasure was committed, when the
// clean-up of telemetry or attachments failed; a caller must not read it as "nothing was erased".
// Grains that merely mention the subject in their text are left unless text_mentions is set.
PyObject* kelno_forget_subject(PyObject* self, PyObject* args, PyObject* kwargs);
// Selects what kelno_forget_subject would take, without changing anything, so it serves as a
// preview. The preview holds only if ns and text_mentions are the same in both calls.
PyObject* kelno_subject_report(PyObject* self, PyObject* args, PyObject* kwargs);
// Writes the kelno_subject_report selection to a file. Here path is the first positional argument
// and subject the second, whereas the other subject methods begin with subject.
PyObject* kelno_subject_bundle(PyObject* self, PyObject* args, PyObject* kwargs);
// The cutoff is compared with the creation time in milliseconds, so a value in seconds would
// denote an instant in early 1970 and select practically nothing. A sweep over all namespaces is
// refused while any legal hold is live, even if the hold concerns only one of them.
PyObject* kelno_forget_older_than(PyObject* self, PyObject* args, PyObject* kwargs);
// Removes recall telemetry for one namespace and leaves its grains in place; the erasing methods
// above remove grains.
PyObject* kelno_telemetry_scrub_namespace(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_anon_text.cpp
PyObject* kelno_scan_text(PyObject* self, PyObject* args, PyObject* kwargs);
// Stores nothing, so the reply's "mapping" is the caller's only way back to the original values
// through kelno_rehydrate_text. Tokens derived from the value under a given key_hex are the same
// for equal values, which lets separate texts be compared after replacement.
PyObject* kelno_anonymize_text(PyObject* self, PyObject* args, PyObject* kwargs);
// Works purely from the mapping the caller hands in. Tokens without an entry are counted as
// unmatched and do not fail the call, so a caller that needs the full text back has to look at
// "unmatched".
PyObject* kelno_rehydrate_text(PyObject* self, PyObject* args, PyObject* kwargs);
// The audit record is written before the values are returned, so a disclosure cannot happen
// without its trace. An unknown token maps to null and does not fail the rest of the list.
PyObject* kelno_reveal_tokens(PyObject* self, PyObject* args, PyObject* kwargs);
// Covers mappings live in this process, so an empty array says nothing about tokens issued by
// another process. Namespaces the caller does not administer are left out instead of raising an
// error.
PyObject* kelno_anon_mappings(PyObject* self, PyObject* args, PyObject* kwargs);
// The command line is split on white space with no shell, so quotes, pipes and variables are not
// interpreted. Once a policy names this detector its failure fails the read or write, so that text
// is not passed on unscanned.
PyObject* kelno_set_anonymizer_command(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_maintenance.cpp
PyObject* kelno_stats(PyObject* self, PyObject* args, PyObject* kwargs);
// Includes warnings raised after opening, such as those from embedder installations, so a host
// that read the list once at start may find more in it later.
PyObject* kelno_open_warnings(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_loop.cpp
PyObject* kelno_loop_run(PyObject* self, PyObject* args, PyObject* kwargs);
// Reads the counters a host can use to decide whether kelno_loop_run is due; it does not start a
// pass.
PyObject* kelno_loop_health(PyObject* self, PyObject* args, PyObject* kwargs);
// Measures what happened after a recommendation was applied, so pending and dismissed ones have no
// entry here.
PyObject* kelno_loop_outcomes(PyObject* self, PyObject* args, PyObject* kwargs);
// Lists the built-in analyzers with their ids, which are the values kelno_set_analyzer_config
// expects.
PyObject* kelno_loop_analyzers(PyObject* self, PyObject* args, PyObject* kwargs);
// A filter that cannot be read falls back to the pending list without an error. A caller who asked
// for applied ones with malformed JSON therefore gets pending ones, and should check each
// "status".
PyObject* kelno_recommendations(PyObject* self, PyObject* args, PyObject* kwargs);
// Takes a prefix and returns one record in full, while kelno_recommendations returns a list. A
// recommendation the handle may not see is reported as no match.
PyObject* kelno_recommendation(PyObject* self, PyObject* args, PyObject* kwargs);
// Changes the review status and does not carry out the proposal. kelno_apply_recommendation
// approves by itself, so a pending recommendation needs no separate call here before it. Whoever
// created the recommendation cannot approve it, which gives LOP-E021.
PyObject* kelno_approve_recommendation(PyObject* self, PyObject* args, PyObject* kwargs);
// The cool-down belongs to the finding's key, not to this one recommendation, so the same finding
// stays quiet under a new address too. Successive dismissals wait 7, 14, 28 and 56 days; the next
// doubling would give 112 and is capped at 90.
PyObject* kelno_dismiss_recommendation(PyObject* self, PyObject* args, PyObject* kwargs);
// Approval and application happen in one call, so the approval rules hold here as well. A
// destructive proposal needs both the admin scope and allow_destructive=True; either one alone
// gives LOP-E023. Keep "rollbackable" from the reply, since it tells whether
// kelno_rollback_recommendation can undo the change.
PyObject* kelno_apply_recommendation(PyObject* self, PyObject* args, PyObject* kwargs);
// Works on a recommendation in the applied state whose application was rollbackable; anything else
// gives LOP-E020.
PyObject* kelno_rollback_recommendation(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_loop_replay.cpp
PyObject* kelno_loop_replay(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kelno::py
