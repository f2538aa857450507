/*
 * Computes the store's vectors by calling a Python function. Each text becomes a Python string,
 * goes through the callable under the interpreter lock, and comes back as 32-bit floats; a batch
 * repeats that path. Python errors are turned into KelnoError results on the way. Installing an
 * embedder also updates a slot shared with the handle, which the embedder's destructor clears.
 */
#include "py/py_embed.hpp"
#include "store/kelno.hpp"
#include "store/recall/backend_install.hpp"
#include "core/authz/verb.hpp"
#include "cal/facade/kelno_facade.hpp"

#include "py/args.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/held_interrupt.hpp"
#include "py/py_ref.hpp"

namespace kelno::py {

std::expected<store::Vector, std::string> vector_from_python(PyObject* object) {
  // A str is itself a sequence, so it would pass the next test, and an empty one would yield an
  // empty vector.
  if (PyUnicode_Check(object)) return std::unexpected(std::string("TypeError: Can't extract `str` to `Vec`"));
  if (!PySequence_Check(object)) {
    return std::unexpected("TypeError: '" + type_name(object) + "' object cannot be converted to 'Sequence'");
  }
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return std::unexpected(take_python_error_text());
  store::Vector out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(object, i));
    if (!item) return std::unexpected(take_python_error_text());
    const double value = PyFloat_AsDouble(item.get());
    // -1.0 is both a valid number and the error marker: [-1.0, 2.0] converts, because no Python
    // error is pending.
    if (value == -1.0 && PyErr_Occurred()) return std::unexpected(take_python_error_text());
    out.push_back(static_cast<float>(value));
  }
  return out;
}

PyEmbed::PyEmbed(PyObject* callable, std::string model, std::size_t dim, std::shared_ptr<EmbedSlot> slot)
    : callable_(callable), model_(std::move(model)), dim_(dim), slot_(std::move(slot)) {
  Py_INCREF(callable_);
}

PyEmbed::~PyEmbed() {
  // The last owner may let go on a thread without the interpreter lock. The slot is cleared only
  // while it still names this callable, so an old embedder that dies late leaves its successor's
  // entry alone.
  GilHeld gil;
  // The collector must stop seeing the callable before its reference goes.
  if (slot_ && slot_->callable == callable_) slot_->callable = nullptr;
  Py_DECREF(callable_);
}

core::Result<store::Vector> PyEmbed::embed(std::string_view text) {
  GilHeld gil;
  // An interrupt already held ends the call before Python is entered again.
  if (interrupt_held()) return std::unexpected(core::KelnoError::storage("python embedder raised: interrupted"));
  PyRef arg = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!arg) return std::unexpected(core::KelnoError::storage("python embedder raised: " + take_python_error_text()));
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(callable_, arg.get(), nullptr));
  if (!result) {
    // Tested before the error's text is taken, while the exception is still pending.
    if (hold_if_interrupt()) return std::unexpected(core::KelnoError::storage("python embedder raised: interrupted"));
    return std::unexpected(core::KelnoError::storage("python embedder raised: " + take_python_error_text()));
  }
  auto vector = vector_from_python(result.get());
  if (!vector) {
    return std::unexpected(
        core::KelnoError::validation("python embedder must return a sequence of floats: " + vector.error()));
  }
  return std::move(*vector);
}

core::Result<store::Vector> PyEmbed::embed_as(std::string_view text, bool /*as_query*/) { return embed(text); }

core::Result<std::vector<store::Vector>> PyEmbed::embed_batch(std::span<const std::string> texts,
                                                              bool /*as_query*/) {
  std::vector<store::Vector> out;
  out.reserve(texts.size());
  // embed takes the interpreter lock per text, so other Python threads can run in between. A
  // failure discards the vectors gathered so far.
  for (const std::string& text : texts) {
    KELNO_TRY(store::Vector v, embed(text));
    out.push_back(std::move(v));
  }
  return out;
}

core::Result<std::vector<float>> NoRerank::rerank(std::string_view /*query*/,
                                                  std::span<const std::string> /*candidates*/) {
  return std::unexpected(core::KelnoError::validation("no reranker installed"));
}

core::Result<void> install_embedder(const cal::KelnoFacade& facade, const std::shared_ptr<EmbedSlot>& slot,
                                    std::shared_ptr<store::EmbedBackend> backend) {
  // A refused backend dies in this frame; a Python one takes the interpreter
  // lock in its own destructor.
  KELNO_TRY_VOID(facade.check_verb(core::Verb::Admin, "*"));
  return facade.with_store([&](store::Kelno& s) -> core::Result<void> {
    KELNO_TRY_VOID(store::set_embedder(s, std::move(backend)));
    // Set under the store mutex so that two installers cannot interleave.
    auto* current = dynamic_cast<PyEmbed*>(s.embedder().get());
    // Taken after the store mutex, the order embedding calls also use. The callable is read back
    // from the store since `backend` was moved away; a backend that is not Python leaves the slot
    // null.
    GilHeld gil;
    slot->callable = current != nullptr ? current->callable() : nullptr;
    return {};
  });
}

}  // namespace kelno::py
