// search: the hybrid recall (BM25, vectors when an embedder is installed,
// the subject's grains when a subject is given) with the handle's recall
// deadline and the installed reranker.
#include <array>
#include <chrono>
#include <optional>
#include <string>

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
#include "store/recall/hybrid.hpp"

namespace kelno::py {
namespace {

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
    KELNO_TRY(auto ns_arg, optional_text_arg(a[4], "ns"));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;

    // Refused before any right is tested: no leg could ever answer.
    auto has_leg = without_gil([&] {
      return facade.with_store([](store::Kelno& s) { return s.embedder() != nullptr || s.index_text(); });
    });
    if (!has_leg) return std::unexpected(err(has_leg.error()));
    if (!*has_leg) return std::unexpected(err_message(std::string(kNoLeg)));

    store::Deadline deadline;
    if (auto ms = facade.recall_deadline()) deadline = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*ms);

    const std::optional<std::string> query_text = query;
    auto hits = without_gil([&]() -> core::Result<std::vector<store::Hit>> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, ns));
      return facade.with_store([&](store::Kelno& s) {
        store::HybridOptions options;
        options.rerank = s.reranker() != nullptr;
        return store::recall_hybrid_scored(s, ns, subject, relation, query_text, static_cast<std::size_t>(k),
                                           deadline, options);
      });
    });
    if (!hits) return std::unexpected(err(hits.error()));

    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_array();
    for (const store::Hit& hit : *hits) write_grain_row(writer, hit.grain, static_cast<double>(hit.score));
    writer.end_array();
    return py_str(out);
  });
}

}  // namespace kelno::py
