// Bundle files. A bundle that reads writes back to bytes that read to the
// same bundle, and writing that again gives the same bytes. It is then
// applied to a scratch memory, through every check the import makes: a
// bundle the import refuses leaves the memory as it was, and one it takes
// changes nothing when applied a second time. The same holds applied as a
// memory's own backup, which restores the run machinery's records; every
// run whose manifest link the bundle brings is then loaded through the run
// loaders (the manifest, the journal, the run head). A run that loads names
// the manifest one of the bundle's links for that run names, and acts in
// the namespace such a link gives.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "store/edges/bundle_format.hpp"
#include "core/record/grain_reader.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/run_head.hpp"
#include "run/manifest/persist.hpp"
#include "store/edges/bundle_import.hpp"
#include "fuzz_support.hpp"
#include "scratch_memory.hpp"

using namespace kelno;

namespace {

// What the memory holds, in a form two moments compare by: every grain's
// address and record, and the replicated meta rows (the others hold the
// handle's own counters).
std::string contents(store::Kelno& store) {
  std::string out;
  const auto grains = store.db().query("SELECT hash, blob FROM grains ORDER BY seq", {});
  FUZZ_CHECK(grains.has_value());
  for (const auto& row : *grains) {
    for (std::size_t i = 0; i < 2; ++i) {
      if (const auto b = row.blob(i)) out.append(b->begin(), b->end());
      out += '\x1f';
    }
  }
  const auto meta = store.db().query("SELECT k, v FROM meta ORDER BY k", {});
  FUZZ_CHECK(meta.has_value());
  for (const auto& row : *meta) {
    const auto key = row.text(0);
    if (!key || !store::is_replicated_meta_key(*key)) continue;
    out.append(*key).append("=").append(row.text(1).value_or("")).append("\x1e");
  }
  return out;
}

// Every run a manifest link of the bundle names (subject "run:<id>",
// relation "mg:harness"), with the manifest addresses and namespaces its
// links name, read from the records themselves.
struct Links {
  std::set<std::string> manifests;
  std::set<std::string> namespaces;
};

std::map<std::string, Links> manifest_links(const store::Bundle& bundle) {
  std::map<std::string, Links> out;
  for (const auto& record : bundle.records) {
    if (record.blob.empty()) continue;
    const auto grain = core::deserialize_blob(record.blob);
    if (!grain) continue;
    const auto subject = grain->get_str("subject");
    const auto relation = grain->get_str("relation");
    const auto object = grain->get_str("object");
    if (!subject || !relation || !object || *relation != "mg:harness" || !subject->starts_with("run:")) continue;
    Links& links = out[std::string(subject->substr(4))];
    links.manifests.emplace(*object);
    links.namespaces.emplace(grain->get_str("run_ns").value_or(""));
  }
  return out;
}

void load_restored_runs(store::Kelno& store, const store::Bundle& bundle) {
  for (const auto& [run_id, links] : manifest_links(bundle)) {
    const auto loaded = run::manifest::load_run(store, run_id);
    if (!loaded) continue;
    FUZZ_CHECK(links.manifests.contains(loaded->config.to_hex()));
    FUZZ_CHECK(links.namespaces.contains(loaded->run_ns));
    (void)run::journal::load(store, loaded->run_ns, run_id);
    (void)run::journal::run_head(store, loaded->run_ns, run_id);
  }
}

// Applies the bundle to the next scratch memory of `memory`: a refusal
// leaves it as it was, and a bundle taken changes nothing a second time.
bool apply_checked(fuzz::ScratchMemory& memory, const store::Bundle& bundle, store::JournalRecords journal,
                   store::Kelno*& used) {
  std::string ns;
  store::Kelno& store = memory.next(ns);
  used = &store;
  const std::string before = contents(store);
  const auto applied = store::apply_bundle(store, bundle, std::nullopt, journal);
  const std::string after = contents(store);
  if (!applied) {
    FUZZ_CHECK(after == before);
    fuzz::answer("refused " + applied.error().to_string());
    return false;
  }
  fuzz::answer("applied " + std::to_string(applied->applied) + " skipped " + std::to_string(applied->skipped) +
               " meta " + std::to_string(applied->meta_written));
  const auto second = store::apply_bundle(store, bundle, std::nullopt, journal);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(contents(store) == after);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bundle = store::parse_bundle(fuzz::as_bytes(data, size));
  if (!bundle) return 0;
  const auto written = store::encode_bundle(bundle->meta, bundle->records);
  const auto again = store::parse_bundle(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->records.size() == bundle->records.size());
  FUZZ_CHECK(store::encode_bundle(again->meta, again->records) == written);

  static fuzz::ScratchMemory& memory = fuzz::ScratchMemory::instance("bundle", 64);
  static fuzz::ScratchMemory& restored = fuzz::ScratchMemory::instance("bundle-restore", 64);
  store::Kelno* used = nullptr;
  (void)apply_checked(memory, *bundle, store::JournalRecords::Refuse, used);
  if (apply_checked(restored, *bundle, store::JournalRecords::Restore, used)) load_restored_runs(*used, *bundle);
  return 0;
}
