// Recall configuration: the Python embedder, the recall deadline and the
// two index rebuilds. All of it is host configuration of this process and
// is never written into the memory (installing an embedder may stamp the
// file's embedding provenance; the store decides that).
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_embed.hpp"
#include "py/py_ref.hpp"
#include "py/py_values.hpp"
#include "store/kelno.hpp"
#include "store/recall/backend_install.hpp"

namespace kelno::py {
namespace {

constexpr std::string_view kProbeText = "dimension probe";
constexpr std::string_view kSharedFacade =
    "set_recall_deadline_ms: this handle is shared with a call still in flight (a run or trigger evaluator) "
    "\xE2\x80\x94 set the deadline before starting one";

constexpr std::array<std::string_view, 2> kSetEmbedderNames = {"embed", "model"};
constexpr std::array<std::string_view, 1> kDeadlineNames = {"ms"};

// The probe runs before any lock is taken, with the interpreter lock held.
PyResult<std::size_t> probe_dimension(PyObject* embed) {
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(kProbeText.data(), static_cast<Py_ssize_t>(kProbeText.size())));
  if (!text) return python_error_set();
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(embed, text.get(), nullptr));
  // An interrupt is raised as itself, not as a ValueError.
  if (!result) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return python_error_set();
    return std::unexpected(err_python_exception());
  }
  auto vector = vector_from_python(result.get());
  if (!vector) return std::unexpected(err_message(vector.error()));
  if (vector->empty()) return std::unexpected(err_message("embedder returned an empty vector"));
  return vector->size();
}

// Rebuilds need admin on the whole memory; neither needs the facade unshared.
template <class Rebuild>
PyObject* run_rebuild(PyObject* self, PyObject* args, PyObject* kwargs, std::string_view name, Rebuild rebuild) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args(name, kNoNames, 0, args, kwargs));
    (void)a;
    KELNO_TRY(auto handle, borrow_handle(self));
    const cal::KelnoFacade& facade = *handle->facade;
    auto count = without_gil([&]() {
      using Count = decltype(rebuild(std::declval<store::Kelno&>()));
      if (auto allowed = facade.check_verb(core::Verb::Admin, "*"); !allowed) return Count(std::unexpected(allowed.error()));
      return facade.with_store(rebuild);
    });
    if (!count) return std::unexpected(err(count.error()));
    if constexpr (std::is_signed_v<std::remove_cvref_t<decltype(*count)>>) {
      return py_int(*count);
    } else {
      return py_uint(*count);
    }
  });
}

}  // namespace

PyObject* kelno_set_embedder(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("set_embedder", kSetEmbedderNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    PyObject* embed = a[0];
    KELNO_TRY(std::optional<std::string> model, optional_text_arg(a[1], "model"));
    KELNO_TRY(std::size_t dim, probe_dimension(embed));
    auto backend = std::make_shared<PyEmbed>(embed, model.value_or("python"), dim, handle->embed_slot);
    const std::shared_ptr<EmbedSlot> slot = handle->embed_slot;
    const cal::KelnoFacade& facade = *handle->facade;
    auto installed = without_gil([&] { return install_embedder(facade, slot, std::move(backend)); });
    if (!installed) return std::unexpected(err(installed.error()));
    Py_RETURN_NONE;
  });
}

PyObject* kelno_set_recall_deadline_ms(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("set_recall_deadline_ms", kDeadlineNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self, BorrowKind::Exclusive));
    std::uint64_t ms = 0;
    if (a[0] != Py_None) {
      KELNO_TRY(ms, uint64_arg(a[0], "ms"));
    }
    // A run or trigger evaluator holding the facade may be reading it.
    if (handle->facade.use_count() != 1) return std::unexpected(err_message(std::string(kSharedFacade)));
    if (ms == 0) {
      handle->facade->set_recall_deadline(std::nullopt);
    } else {
      // Past what a duration can count, the deadline is as good as none.
      constexpr auto kMaxMs = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()).count());
      handle->facade->set_recall_deadline(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs))));
    }
    Py_RETURN_NONE;
  });
}

PyObject* kelno_recall_deadline_ms(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("recall_deadline_ms", kNoNames, 0, args, kwargs));
    (void)a;
    KELNO_TRY(auto handle, borrow_handle(self));
    auto deadline = handle->facade->recall_deadline();
    if (!deadline) Py_RETURN_NONE;
    return py_uint(static_cast<std::uint64_t>(deadline->count()));
  });
}

PyObject* kelno_reindex_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_rebuild(self, args, kwargs, "reindex_text", [](store::Kelno& s) { return s.rebuild_text_index(); });
}

PyObject* kelno_reindex_links(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_rebuild(self, args, kwargs, "reindex_links", [](store::Kelno& s) { return s.rebuild_link_indexes(); });
}

}  // namespace kelno::py
