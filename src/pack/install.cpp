/*
 * Installs a pack directory into the store behind a facade, or with dry_run goes through the
 * checks and stops before writing. install_pack reads the pack and takes one of two paths. A
 * bundle is imported whole and then held against the manifest's expectations, while a pack of
 * entries is addressed, checked and passed through preflight before blobs, registry rows and
 * grains are written in that order. The addresses computed up front are compared with those the
 * store returns, so a report made before the writes also describes what was stored.
 */
#include "pack/install.hpp"

#include <functional>
#include <set>

#include "cal/cal_error.hpp"
#include "cal/facade/locked_store.hpp"
#include "core/authz/engine_namespaces.hpp"
#include "core/authz/verb.hpp"
#include "core/json/debug_quote.hpp"
#include "store/blob/blob_store.hpp"
#include "store/clock.hpp"
#include "store/edges/bundle_import.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::pack {
namespace {

constexpr std::string_view kEveryNamespace = "*";
constexpr std::string_view kShared = "shared";

// The fallback "shared" is used both to fill in entries and to check rights, so the namespace that
// is checked is the one that is written.
std::string facade_namespace(const cal::KelnoFacade& facade) {
  return facade.default_namespace().value_or(std::string(kShared));
}

// Accepts both letter cases and no prefix, so a pin is passed through normalize_hash first.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

PackError rights_refusal(core::KelnoError error) { return PackError::store(std::move(error)); }

// A failure of the store during the install keeps its own code, except
// running out of memory under the store mutex, which is the pack's own
// refusal as it is anywhere else in the install.
PackError store_failure(core::KelnoError error) {
  // Running out of memory is recognised by comparing with one fixed error value, not by an error
  // type of its own.
  if (error == cal::store_exhausted_error()) return exhausted_pack();
  return PackError::store(std::move(error));
}

// The message a failed bundle import ends the install with.
std::string import_failure(const std::filesystem::path& file, const core::KelnoError& error) {
  // exhausted_pack() must hold the Invalid alternative, since std::get throws on any other. The
  // bundle path carries errors as text, so only the message is taken.
  if (error == cal::store_exhausted_error()) return std::get<PackError::Invalid>(exhausted_pack().value()).message;
  return "importing " + file.string() + ": " + error.to_string();
}

PackResult<void> check(const core::AuthzSet& rights, core::Verb verb, std::string_view ns) {
  if (auto r = rights.check(verb, ns); !r) return std::unexpected(rights_refusal(r.error()));
  return {};
}

// A pack is a third party's content: a grain it put in one of the engine's
// namespaces would be believed as the engine's own (a grant, an audit
// record, a loop record), whoever installs it.
PackResult<void> refuse_engine_namespace(std::size_t entry, std::string_view ns) {
  // This looks at the namespace alone, not at rights, so even an administrator's install is
  // refused.
  if (!core::is_engine_namespace(ns)) return {};
  std::string message = "pack entry " + std::to_string(entry) + " writes into the engine's namespace ";
  core::append_quote_debug(message, ns);
  message.append(", which a pack never writes \u2014 nothing was installed");
  return std::unexpected(rights_refusal(core::KelnoError::authorization_denied(std::move(message))));
}

// One matching workflow is enough. With workflows hashed aa and bb, expecting bb passes, while
// expecting cc is refused with "aa,bb" as the hashes found, under the file of the first workflow.
// Grains of other types are ignored, so a pack without a workflow cannot meet an expected hash.
PackResult<void> check_expected_plan(const std::vector<GrainRow>& rows, const std::string& expected_hash) {
  const std::string wanted = normalize_hash(expected_hash);
  std::vector<std::string> workflows;
  const GrainRow* first = nullptr;
  for (const GrainRow& row : rows) {
    if (row.grain_type != "workflow") continue;
    if (first == nullptr) first = &row;
    if (row.hash == wanted) return {};
    workflows.push_back(row.hash);
  }
  if (first == nullptr) return std::unexpected(PackError::hash_mismatch("pack (no workflow grain)", wanted, "no plan"));
  return std::unexpected(PackError::hash_mismatch(first->file, wanted, join(workflows, ",")));
}

PackResult<InstallOutcome> install_bundle_pack(const cal::KelnoFacade& facade, const Pack& pack,
                                               const InstallOptions& options) {
  if (!options.executor_pins.empty()) {
    return std::unexpected(PackError::pin_refused(
        "pin " + core::quote_debug(options.executor_pins.begin()->first) +
        " names no code-carrying tool: an exported (bundle) pack's Definitions are not known before import, so "
        "no pin can be checked against them \xE2\x80\x94 install it without pins and pin from `--allow-executor` "
        "afterwards"));
  }
  // A bundle's grains are not built here, so the expected hash is looked up among the manifest's
  // expectations instead of the workflow rows. Whether the bundle really brings that grain is
  // settled later, by unmet_expectations.
  if (options.expected_hash) {
    const std::string wanted = normalize_hash(*options.expected_hash);
    bool met = false;
    std::vector<std::string> hashes;
    for (const Expectation& e : pack.expectations) {
      met = met || e.hash == wanted;
      hashes.push_back(e.hash);
    }
    if (!met) return std::unexpected(PackError::hash_mismatch("pack.json (expect)", wanted, join(hashes, ",")));
  }
  // Admin on every namespace is required even for a dry run, because a bundle can write policies,
  // holds and saved queries besides grains.
  KELNO_TRY_VOID(check(facade.rights(), core::Verb::Admin, kEveryNamespace));
  InstallOutcome outcome;
  if (options.dry_run) {
    // Every refusal the install would give, and no write.
    auto checked = check_bundle_install(facade, pack, *pack.bundle);
    if (!checked) return std::unexpected(classify(std::move(checked).error()));
  } else {
    auto line = install_bundle(facade, pack, *pack.bundle);
    if (!line) return std::unexpected(classify(std::move(line).error()));
    outcome.stdout_line = std::move(*line);
  }
  // The rows are empty because a bundle's grains are not addressed one by one. stdout_line stays
  // unset after a dry run.
  outcome.report = report_of(pack, {}, {});
  return outcome;
}

}  // namespace

// Holds the host's pins against the code the pack carries and marks the rows that agree. `rows`
// must come from executors_of on the same pack: `selected` is gathered with the same carries_code
// test in the same order, so index i means the same tool in both. If a later pin fails, rows
// marked earlier stay marked, so the caller should drop them on an error.
PackResult<void> check_pins(const Pack& pack, const std::map<std::string, std::string>& pins,
                            std::vector<ExecutorRow>& rows) {
  std::vector<const Entry*> selected;
  for (const Entry& entry : pack.entries)
    if (carries_code(entry)) selected.push_back(&entry);
  for (const auto& [tool, address] : pins) {
    const std::string pin = normalize_hash(address);
    if (!is_hex64(pin)) {
      return std::unexpected(PackError::pin_refused(
          "pin " + core::quote_debug(tool) + " = " + core::quote_debug(address) +
          " is not a content address \xE2\x80\x94 expected <64 hex>, sha256:<hex> or cas://sha256:<hex>"));
    }
    // A pin may name a tool by its tool_name, its entry id, or the name of the pack blob whose
    // address it runs. One pin can therefore select several rows, for example two tools that share
    // one blob.
    const auto blob = pack.blobs.find(tool);
    std::vector<std::size_t> named;
    for (std::size_t i = 0; i < selected.size(); ++i) {
      const core::Json& fields = selected[i]->fields;
      auto name = fields.find("tool_name");
      const bool by_name = name != fields.end() && name->is_string() && name->get_ref<const std::string&>() == tool;
      const bool by_blob = blob != pack.blobs.end() && rows[i].executor_uri == blob->second.address;
      if (by_name || selected[i]->id == tool || by_blob) named.push_back(i);
    }
    if (named.empty()) {
      std::vector<std::string> tools;
      for (const ExecutorRow& row : rows) tools.push_back(row.tool);
      return std::unexpected(PackError::pin_refused(
          "pin " + core::quote_debug(tool) + " names no code-carrying tool in pack " + pack.name +
          " \xE2\x80\x94 its code-carrying tools are [" + join(tools, ", ") +
          "]. A pin that matches nothing guards nothing, and silently ignoring it would let a host believe code is "
          "pinned that is not"));
    }
    for (std::size_t i : named) {
      if (normalize_hash(rows[i].executor_uri) != pin) {
        return std::unexpected(PackError::pin_refused(
            "tool " + core::quote_debug(rows[i].tool) + " (" + rows[i].file + ") carries code at " +
            rows[i].executor_uri + " but the host pinned " + pin +
            " \xE2\x80\x94 the pack's code is not the code this host trusts. Re-pin deliberately if the new code is "
            "intended"));
      }
      rows[i].pinned = true;
    }
  }
  return {};
}

// Asks the store and the rights everything that could refuse the writes, without writing. It
// returns the registry rows that still need to be put, leaving out those the store already holds
// with the same text. It runs before the first write, so that a missing right does not leave a
// pack half installed.
PackResult<std::vector<std::pair<std::string, std::string>>> preflight(const cal::KelnoFacade& facade,
                                                                       const Pack& pack) {
  const core::AuthzSet rights = facade.rights();
  const std::string default_ns = facade_namespace(facade);
  const std::string pack_ns = pack.namespace_.value_or(default_ns);
  for (std::size_t i = 0; i < pack.entries.size(); ++i) {
    auto ns = pack.entries[i].fields.find("namespace");
    const bool text = ns != pack.entries[i].fields.end() && ns->is_string();
    const std::string& target = text ? ns->get_ref<const std::string&>() : default_ns;
    // The engine namespace test comes before the rights check, so the refusal names the real
    // reason even when the caller also lacks Write there.
    KELNO_TRY_VOID(refuse_engine_namespace(i, target));
    KELNO_TRY_VOID(check(rights, core::Verb::Write, target));
  }
  if (!pack.blobs.empty()) KELNO_TRY_VOID(check(rights, core::Verb::Write, pack_ns));
  // A template extending one the memory holds: the parent must be there,
  // and must extend nothing itself, or the memory would drop the row.
  for (const auto& [name, parent] : pack.template_parents_outside) {
    const std::optional<cal::TemplateInfo> found = facade.get_template(parent);
    // Only one level of inheritance is allowed. If the pack's template extends B and B already
    // extends C, the row is refused as too deep; if B is not held at all, it is refused as an
    // unknown parent.
    if (!found || found->parent) {
      const cal::CalError refused = found ? cal::CalError(cal::CalErrorKind::TemplateInheritanceTooDeep, {name})
                                          : cal::CalError(cal::CalErrorKind::UnknownParentTemplate, {name, parent});
      return std::unexpected(PackError::invalid("templates." + name + ": " + refused.to_string()));
    }
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [key, text] : pack.registry) {
    auto current = facade.with_store([&](store::Kelno& s) { return s.meta_get(key); });
    if (!current) return std::unexpected(store_failure(current.error()));
    // The right needed depends on what the key holds now. A new key needs Write on the pack's
    // namespace, the same text needs nothing and is skipped, and replacing different text needs
    // Admin everywhere. Installing an unchanged pack again therefore asks for no registry rights.
    if (!*current) {
      KELNO_TRY_VOID(check(rights, core::Verb::Write, pack_ns));
    } else if (**current == text) {
      continue;
    } else {
      KELNO_TRY_VOID(check(rights, core::Verb::Admin, kEveryNamespace));
    }
    rows.emplace_back(key, text);
  }
  return rows;
}

namespace {

// The pack's bundle, read and checked before the store is taken
// (load_bundle). It is held to the rule of every other entry: a regular
// file inside the pack's own directory, wherever its links lead.
std::expected<store::Bundle, std::string> read_bundle(const Pack& pack, const std::string& bundle) {
  // Messages show the path as the manifest gives it, while the file is opened through the resolved
  // path that passed the containment check.
  const std::filesystem::path shown = pack.dir / bundle;
  auto file = resolve_inside(pack_root(pack.dir), bundle);
  if (!file) return std::unexpected("bundle " + shown.string() + ": " + file.error());
  auto loaded = store::load_bundle(file->string());
  if (!loaded) return std::unexpected(import_failure(shown, loaded.error()));
  return std::move(*loaded);
}

// The expectations `present` does not find, as the lines of the refusal.
std::expected<std::vector<std::string>, std::string> unmet_expectations(
    const Pack& pack, const std::function<bool(const core::Hash&)>& present) {
  std::vector<std::string> missing;
  for (const Expectation& e : pack.expectations) {
    auto hash = core::Hash::from_hex(e.hash);
    // A malformed hash ends the check with an error of its own and is not listed as missing.
    // Grains that are absent are collected, so one refusal names them all.
    if (!hash) return std::unexpected("expect " + e.name + ": " + hash.error().to_string());
    if (!present(*hash)) missing.push_back("  " + e.name + ": " + e.hash);
  }
  return missing;
}

std::string unmet_refusal(std::string_view imported, const std::vector<std::string>& missing) {
  return "the bundle " + std::string(imported) + ", but the pack does not contain what it says it does:\n" +
         join(missing, "\n") +
         "\nA bundle replicates ops; an expectation names a content address. The two disagreeing means the bundle "
         "was cut from a different memory than the manifest describes.";
}

}  // namespace

// Imports first and checks the expectations afterwards, against the store as the import left it.
// An unmet expectation is thus reported with the ops already applied, which is why its message
// says "imported". The result is the line to print, newline included.
std::expected<std::string, std::string> install_bundle(const cal::KelnoFacade& facade, const Pack& pack,
                                                       const std::string& bundle) {
  auto loaded = read_bundle(pack, bundle);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  // The bundle is moved into the import, so `loaded` must not be read after this call; the counts
  // and names below come from the report.
  auto report = facade.with_store([&](store::Kelno& s) { return store::apply_bundle(s, std::move(*loaded)); });
  if (!report) return std::unexpected(import_failure(pack.dir / bundle, report.error()));
  // Saved queries and templates the bundle wrote are seen by this handle at once.
  if (report->meta_written > 0) facade.refresh_registries();
  auto missing = unmet_expectations(pack, [&](const core::Hash& hash) {
    return facade.with_store([&](store::Kelno& s) { return store::get_stored(s, hash); }).has_value();
  });
  if (!missing) return std::unexpected(std::move(missing).error());
  if (!missing->empty()) return std::unexpected(unmet_refusal("imported", *missing));
  std::string line = "installed pack " + pack.name + " " + pack.version + " from " + bundle + ": " +
                     std::to_string(report->applied) + " ops applied, " + std::to_string(report->skipped) +
                     " skipped; " + std::to_string(pack.expectations.size()) + " expectations met";
  // A policy, hold or saved query the bundle wrote is named, so the host
  // sees that the pack changed more than grains.
  if (!report->meta_changed.empty()) line += "; declarations written: " + join(report->meta_changed, ", ");
  return line + "\n";
}

// The dry counterpart of install_bundle: it puts the same expectations to the state the import
// would leave, worked out from the records without applying them. A change to what the import
// writes or erases has to be mirrored here, or the two will disagree.
std::expected<void, std::string> check_bundle_install(const cal::KelnoFacade& facade, const Pack& pack,
                                                      const std::string& bundle) {
  auto loaded = read_bundle(pack, bundle);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  auto checked = facade.with_store([&](store::Kelno& s) -> core::Result<void> {
    KELNO_TRY_VOID(store::check_bundle(s, *loaded));
    return store::check_bundle_writable(s, *loaded);
  });
  if (!checked) return std::unexpected(import_failure(pack.dir / bundle, checked.error()));
  // What the import would leave: the grains held here and those the bundle
  // stores, less those its tombstones erase.
  std::set<core::Hash> brought;
  // A hash is in at most one of the two sets, because each record removes from one what it adds to
  // the other, so the last record for a hash decides. If H is stored and then erased by a
  // tombstone, it ends up in `erased`. A record that is no tombstone and has no blob changes
  // neither set.
  std::set<core::Hash> erased;
  for (const store::BundleRecord& r : loaded->records) {
    if (r.op == store::kOpTombstone) {
      erased.insert(r.hash);
      brought.erase(r.hash);
    } else if (!r.blob.empty()) {
      brought.insert(r.hash);
      erased.erase(r.hash);
    }
  }
  auto missing = unmet_expectations(pack, [&](const core::Hash& hash) {
    // The bundle's own effect is asked before the store: a grain held today still counts as
    // missing if the bundle erases it.
    if (brought.contains(hash)) return true;
    if (erased.contains(hash)) return false;
    return facade.with_store([&](store::Kelno& s) { return store::get_stored(s, hash); }).has_value();
  });
  if (!missing) return std::unexpected(std::move(missing).error());
  if (!missing->empty()) return std::unexpected(unmet_refusal("would import", *missing));
  return {};
}

PackResult<InstallOutcome> install_pack(const cal::KelnoFacade& facade, const std::filesystem::path& dir,
                                        const InstallOptions& options) {
  auto read = read_pack(dir);
  if (!read) return std::unexpected(PackError::invalid(std::move(read).error()));
  Pack& pack = *read;
  if (pack.bundle) return install_bundle_pack(facade, pack, options);

  // The caller's namespace applies only when the pack names none, and only to entries without
  // their own. This must come before prepare_entries, which fills every gap with the facade's
  // default and would leave nothing for options.ns to set.
  if (!pack.namespace_ && options.ns) {
    for (Entry& entry : pack.entries)
      if (!entry.fields.contains("namespace")) entry.fields["namespace"] = *options.ns;
    pack.namespace_ = options.ns;
  }
  // Namespace and creation time must be settled before the addresses are computed, since the hash
  // is taken over the filled-in fields. The clock is read once, so entries without a created_at
  // share one instant.
  KELNO_TRY_VOID(prepare_entries(pack.entries, facade_namespace(facade), store::now_ms()));
  KELNO_TRY(std::vector<GrainRow> rows, resolve_addresses(pack.entries));
  std::vector<std::string> warnings;
  for (const std::string& key : pack.unread_keys)
    warnings.push_back("pack.json carries a top-level key this build does not read: " + core::quote_debug(key));
  KELNO_TRY_VOID(check_entries(pack, warnings));
  if (options.expected_hash) KELNO_TRY_VOID(check_expected_plan(rows, *options.expected_hash));
  std::vector<ExecutorRow> executors = executors_of(pack.entries);
  if (!options.executor_pins.empty()) KELNO_TRY_VOID(check_pins(pack, options.executor_pins, executors));
  KELNO_TRY(auto registry_rows, preflight(facade, pack));

  InstallOutcome outcome;
  // The report takes over `warnings`, so anything that adds a warning has to run before this
  // point.
  outcome.report = report_of(pack, rows, std::move(warnings));
  outcome.report.executors = std::move(executors);
  // A dry run ends here, past every check and before the first write. What follows can still fail
  // in the store, but not on rights or pins checked above.
  if (options.dry_run) return outcome;

  for (const auto& [name, blob] : pack.blobs) {
    auto stored = facade.with_store([&](store::Kelno& s) {
      return store::put_blob(s, std::span(reinterpret_cast<const std::uint8_t*>(blob.content.data()),
                                          blob.content.size()));
    });
    if (!stored) return std::unexpected(store_failure(stored.error()));
    // The grains refer to a blob by the address computed from the pack, so a different stored
    // address would leave them pointing at nothing; the install stops before any grain is added.
    if (*stored != blob.address) {
      return std::unexpected(
          PackError::diverged("blob " + name + " stored as " + *stored + " but addressed as " + blob.address));
    }
  }
  for (const auto& [key, text] : registry_rows) {
    auto put = facade.with_store([&](store::Kelno& s) { return s.meta_put(key, text); });
    if (!put) return std::unexpected(store_failure(put.error()));
  }
  // Lets this handle see the saved queries and templates just written. It is skipped when no row
  // changed.
  if (!registry_rows.empty()) facade.refresh_registries();

  if (!pack.entries.empty()) {
    std::vector<cal::BatchItem> items;
    std::vector<core::Hash> expected;
    items.reserve(pack.entries.size());
    for (std::size_t i = 0; i < pack.entries.size(); ++i) {
      // The fields were rewritten by resolve_addresses, so references already hold hashes and not
      // entry ids. rows[i] belongs to entries[i] because one row was made per entry, in order.
      items.push_back({pack.entries[i].grain_type, pack.entries[i].fields});
      auto hash = core::Hash::from_hex(rows[i].hash);
      if (!hash) return std::unexpected(PackError::store(hash.error()));
      expected.push_back(*hash);
    }
    // The whole pack goes in as one batch, together with the addresses computed earlier.
    auto batch = facade.cal_add_batch_checked(items, expected);
    if (!batch) return std::unexpected(store_failure(batch.error()));
    // Taking the smaller count keeps the index within both lists. Each stored address is then
    // compared with the one the report shows, and the first difference ends the install with an
    // error.
    const std::size_t n = std::min(batch->addresses.size(), rows.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::string stored = batch->addresses[i].to_hex();
      if (stored != rows[i].hash) {
        return std::unexpected(PackError::diverged(pack.entries[i].file + ": built to " + rows[i].hash +
                                                   " but stored as " + stored +
                                                   " \xE2\x80\x94 validate no longer describes install"));
      }
    }
  }
  return outcome;
}

}  // namespace kelno::pack
