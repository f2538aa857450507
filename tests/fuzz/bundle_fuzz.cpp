// Bundle files. A bundle that reads writes back to bytes that read to the
// same bundle, and writing that again gives the same bytes. It is then
// applied to a scratch memory, through every check the import makes: a
// bundle the import refuses leaves the memory as it was, and one it takes
// changes nothing when applied a second time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/edges/bundle_format.hpp"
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
  std::string ns;
  store::Kelno& store = memory.next(ns);
  const std::string before = contents(store);
  const auto applied = store::apply_bundle(store, *bundle);
  const std::string after = contents(store);
  if (!applied) {
    FUZZ_CHECK(after == before);
    return 0;
  }
  const auto second = store::apply_bundle(store, *bundle);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(contents(store) == after);
  return 0;
}
