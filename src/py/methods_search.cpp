// search: the hybrid recall (BM25, vectors when an embedder is installed,
// the subject's grains when a subject is given) with the handle's recall
// deadline and the installed reranker.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/grain_rows.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/hybrid.hpp"

namespace kelno::py {
namespace {

// Runs one search and returns its hits as a JSON array of scored rows. The store is entered twice:
// first to see whether a text or vector leg exists, then, after the read right is tested, for the
// recall itself. Rows are appended to one string, by a fast path from the stored bytes or through
// a decoded grain. A failure at any row drops the whole answer, so a partial array is never
// returned.
constexpr std::string_view kNoLeg =
    "search() needs a text or vector leg: this file has the BM25 index off (index_text=False) and no embedder "
    "installed \xE2\x80\x94 reopen with index_text=True and then call reindex_text() to index the grains written "
    "while it was off, or call set_embedder()/set_embedder_command()";

constexpr std::array<std::string_view, 5> kSearchNames = {"query", "subject", "relation", "k", "ns"};

}  // namespace

PyObject* kelno_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("search", kSearchNames, 1, args, kwargs));
    KELNO_TRY(std::string query, text_arg(a[0], "query"));
    KELNO_TRY(std::optional<std::string> subject, optional_text_arg(a[1], "subject"));
    KELNO_TRY(std::optional<std::string> relation, optional_text_arg(a[2], "relation"));
    std::uint64_t k = 10;
    if (a[3] != nullptr) {
      KELNO_TRY(k, uint64_arg(a[3], "k"));
    }
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[4], "ns"));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;

    // Refused before any right is tested: no leg could ever answer.
    auto has_leg = without_gil([&] {
      // Either leg is enough. The result is wrapped, so below a failed store call and a plain
      // false are told apart and give different errors.
      return facade.with_store([](store::Kelno& s) { return s.embedder() != nullptr || s.index_text(); });
    });
    if (!has_leg) return std::unexpected(err(has_leg.error()));
    if (!*has_leg) return std::unexpected(err_message(std::string(kNoLeg)));

    store::Deadline deadline;
    // Without a configured limit the deadline keeps its default value. The cast brings the limit
    // to the steady clock's own unit.
    if (auto ms = facade.recall_deadline()) deadline = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*ms);

    const std::optional<std::string> query_text = query;
    std::string out;
    // The answer is turned into text after the store is released.
    auto written = without_gil([&]() -> core::Result<void> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, ns));
      KELNO_TRY(auto hits, facade.with_store([&](store::Kelno& s) {
        store::HybridOptions options;
        // Reranking is asked for only when a reranker is installed, tested in the same store hold
        // as the recall that uses it.
        options.rerank = s.reranker() != nullptr;
        return store::recall_hybrid_records(s, ns, subject, relation, query_text, static_cast<std::size_t>(k),
                                            deadline, options);
      }));
      out.push_back('[');
      for (std::size_t i = 0; i < hits.size(); ++i) {
        // The comma goes in front of each row but the first, so the continue below cannot lose a
        // separator: two hits give [a,b], none give [].
        if (i > 0) out.push_back(',');
        const double score = static_cast<double>(hits[i].score);
        std::optional<core::DeserializedGrain> grain;
        if (auto* record = std::get_if<store::StoredRecord>(&hits[i].record)) {
          // On false the row is written again through the decoder into the same string, so this
          // relies on the failed attempt having left nothing in out.
          if (write_scored_record(out, record->bytes, record->address, score)) continue;
          // Not a record the text path reads, or not the row's record: the
          // decoder names the defect.
          KELNO_TRY(grain, store::decode_stored(std::span<const std::uint8_t>(record->bytes), record->address));
        } else {
          // This hit already holds a decoded grain. It can be moved out, since each hit is visited
          // once and hits is not used after the loop.
          grain = std::move(std::get<core::DeserializedGrain>(hits[i].record));
        }
        core::JsonTextWriter writer(out);
        write_grain_row(writer, *grain, score);
      }
      out.push_back(']');
      return {};
    });
    if (!written) return std::unexpected(err(written.error()));
    return py_str(out);
  });
}

}  // namespace kelno::py
