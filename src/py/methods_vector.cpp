// The vector surface of a memory: caller-supplied grain vectors, the file's
// declared embedding, nearest neighbours, and the approximate index with its
// recall check (only a server backend has one; a memory file always scans
// exactly).
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/json/float_format.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_ref.hpp"
#include "py/py_values.hpp"
#include "store/kelno.hpp"
#include "store/vector/embedding_items.hpp"
#include "store/vector/grain_embeddings.hpp"
#include "store/vector/nearest.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 2> kAddEmbeddingNames = {"hash", "vector"};
constexpr std::array<std::string_view, 1> kAddEmbeddingsNames = {"items_json"};
constexpr std::array<std::string_view, 3> kEnsureIndexNames = {"m", "ef_construction", "ef_search"};
constexpr std::array<std::string_view, 4> kRecallCheckNames = {"queries_json", "k", "ns", "ef_search"};
// This list and the next differ only in slot 0. Slots 1 to 4 must stay aligned, because
// nearest_args reads them by index for both methods.
constexpr std::array<std::string_view, 5> kNearestNames = {"text", "subject", "relation", "k", "ns"};
constexpr std::array<std::string_view, 5> kNearestVectorNames = {"vector", "subject", "relation", "k", "ns"};
constexpr std::array<std::string_view, 0> kNoArgNames = {};

// Python-facing wording that kelno_nearest substitutes for the store's own message, since it names
// the two methods that install an embedder.
constexpr std::string_view kNoEmbedder =
    "nearest() requires an embedder; install one with set_embedder(fn) or set_embedder_command(cmd)";

// Any sequence of numbers but a str, each element as a 32-bit float.
PyResult<store::Vector> vector_arg(PyObject* value, std::string_view name) {
  const std::string prefix = "argument '" + std::string(name) + "': ";
  // A str is itself a Python sequence, so it has to be turned away before the sequence test.
  // Otherwise it would pass and fail later on its first character with a less helpful message.
  if (PyUnicode_Check(value)) return type_error(prefix + "Can't extract `str` to `Vec`");
  // Sets, generators and dicts stop here, as they don't offer the sequence protocol; lists, tuples
  // and array-like objects go on.
  if (!PySequence_Check(value)) {
    return type_error(prefix + "'" + type_name(value) + "' object cannot be converted to 'Sequence'");
  }
  // The length may come from a user-defined __len__, which can raise. A negative size means a
  // Python exception is already set, and it is passed on unchanged.
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) return python_error_set();
  store::Vector out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // PySequence_GetItem returns a new reference, so PyRef takes ownership and drops it at the end
    // of each round, on the error returns too. An object that shrinks during the loop shows up as
    // a null item.
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    if (!item) return python_error_set();
    const double v = PyFloat_AsDouble(item.get());
    // -1.0 is both a legitimate element and the error signal of PyFloat_AsDouble, so only the
    // pending exception tells them apart. A vector such as [-1.0, 0.5] is therefore accepted.
    if (v == -1.0 && PyErr_Occurred()) return python_error_set();
    out.push_back(static_cast<float>(v));
  }
  return out;
}

// The fallback is the caller's choice: the nearest methods use 5 and the recall check uses 10. An
// explicit 0 is passed on and not replaced by the fallback.
PyResult<std::uint64_t> k_arg(PyObject* value, std::uint64_t fallback) {
  if (value == nullptr || value == Py_None) return fallback;
  return uint64_arg(value, "k");
}

// Past 32 bits no backend setting is valid; the backend's own range check
// then refuses the value rather than seeing it wrapped.
std::uint32_t saturate32(std::uint64_t v) {
  // Clamps where a plain cast would wrap: 4294967296 becomes 4294967295, while a cast would give
  // 0, which looks like a small ordinary setting.
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(v);
}

// Too large a value doesn't fail here; it is clamped and left for the backend to judge. Only a
// value uint64_arg can't convert is refused at this point.
PyResult<std::uint32_t> u32_arg(PyObject* value, std::string_view name, std::uint32_t fallback) {
  if (value == nullptr || value == Py_None) return fallback;
  KELNO_TRY(const std::uint64_t v, uint64_arg(value, name));
  return saturate32(v);
}

// Common answer of the ensure, drop and lookup methods: {"index":"name"} when there is an index
// and {"index":null} when there isn't, so the key is present either way.
std::string index_json(const std::optional<std::string>& name) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object().key("index");
  if (name) {
    w.string(*name);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

// Hits are written in the order the store returned them, with no sorting here, and an empty result
// gives "[]".
std::string hits_json(const std::vector<store::VectorHit>& hits) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_array();
  for (const store::VectorHit& hit : hits) {
    w.begin_object().key("hash").string(hit.hash.to_hex()).key("similarity").floating(static_cast<double>(hit.similarity));
    w.end_object();
  }
  w.end_array();
  return out;
}

// The shortest decimal that reads back as the same 32-bit value, written as
// a JSON float.
void append_f32(std::string& out, float value) {
  char buf[64];
  // The detour through text keeps the digits short. Widening the 32-bit 0.9 directly would print
  // as 0.8999999761581421; to_chars gives "0.9" for the float, and strtod then reads that as the
  // double 0.9.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars writes no terminating zero, so the characters are copied into a std::string before
  // strtod sees them. If the formatting failed, the value is widened directly.
  const double widened = ec == std::errc{} ? std::strtod(std::string(buf, end).c_str(), nullptr) : value;
  core::append_json_float(out, widened);
}

std::string vector_report_json(const store::VectorRecallReport& r) {
  // Assembled by hand so that recall can go through append_f32. The commas and quotes are part of
  // the literals, so a new field has to bring its own.
  std::string out = "{\"index\":";
  if (r.index) {
    core::append_json_string(out, *r.index);
  } else {
    out += "null";
  }
  out += ",\"ef_search\":";
  out += r.ef_search ? std::to_string(*r.ef_search) : "null";
  out += ",\"k\":" + std::to_string(r.k) + ",\"queries\":" + std::to_string(r.queries) + ",\"recall\":";
  // JSON has no way to write NaN or infinity, so a recall that isn't finite is reported as null,
  // the same as one that is missing.
  if (r.recall && std::isfinite(*r.recall)) {
    append_f32(out, *r.recall);
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

// queries_json: a JSON array of arrays of numbers.
std::optional<std::vector<store::Vector>> read_queries(std::string_view text, std::string& error) {
  // Failure is an empty optional with the reason in error; success leaves error untouched. "[]" is
  // a success with no queries, and "[[1,2],[3]]" gives vectors of length 2 and 1, as lengths
  // aren't compared here.
  core::JsonCursor c(text);
  std::vector<store::Vector> out;
  auto fail = [&](const core::JsonError& e) {
    error = e.to_string();
    return std::nullopt;
  };
  if (auto b = c.begin_array(); !b) return fail(b.error());
  for (;;) {
    // next_element has three outcomes: an error, false at the end of the array, or true with an
    // element waiting. The error must be tested first, before the bool inside is read.
    auto more = c.next_element();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (auto b = c.begin_array(); !b) return fail(b.error());
    store::Vector v;
    for (;;) {
      auto item = c.next_element();
      if (!item) return fail(item.error());
      if (!*item) break;
      auto n = c.read_number("f32");
      if (!n) return fail(n.error());
      // The reader may hand back different number types, and the visitor narrows whichever one it
      // holds, so 1 and 1.0 both become the float 1.0.
      v.push_back(std::visit([](auto x) { return static_cast<float>(x); }, *n));
    }
    out.push_back(std::move(v));
  }
  if (auto end = c.finish(); !end) return fail(end.error());
  return out;
}

// Index operations and embedding writes need admin on the whole memory.
template <class Work>
auto as_admin(const cal::KelnoFacade& facade, Work&& work) {
  // The return type is spelled out because the early return from the rights check and the store's
  // result have different types, which a lambda can't deduce. A refused caller never reaches
  // with_store, so work doesn't run.
  return without_gil([&]() -> decltype(facade.with_store(work)) {
    KELNO_TRY_VOID(facade.check_verb(core::Verb::Admin, "*"));
    return facade.with_store(work);
  });
}

// What the two nearest methods share once arguments are read. The ns field holds the resolved
// namespace, which is the one used for both the rights check and the search.
struct NearestArgs {
  std::optional<std::string> subject;
  std::optional<std::string> relation;
  std::uint64_t k = 5;
  std::string ns;
};

// Slot 0 is left to the caller, since it is text in one method and a vector in the other. The
// array type fixes the count at five, so a name added to just one of the lists won't compile.
PyResult<NearestArgs> nearest_args(const std::array<PyObject*, 5>& a, const std::string& session_ns) {
  NearestArgs out;
  KELNO_TRY(out.subject, optional_text_arg(a[1], "subject"));
  KELNO_TRY(out.relation, optional_text_arg(a[2], "relation"));
  KELNO_TRY(out.k, k_arg(a[3], 5));
  KELNO_TRY(auto ns, optional_nfc_text_arg(a[4], "ns"));
  out.ns = resolve_ns(ns, session_ns);
  return out;
}

}  // namespace

PyObject* kelno_add_embedding(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("add_embedding", kAddEmbeddingNames, 2, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(const std::string hex, text_arg(a[0], "hash"));
    // The vector is copied out of Python objects now, while the interpreter lock is held; the
    // store then works on the copy without touching Python.
    KELNO_TRY(const store::Vector vector, vector_arg(a[1], "vector"));
    // The hash is parsed before as_admin is entered, so a malformed one is reported ahead of a
    // missing right.
    auto hash = core::Hash::from_hex(hex);
    if (!hash) return std::unexpected(err(hash.error()));
    auto done = as_admin(*handle->facade, [&](store::Kelno& s) { return store::set_grain_embedding(s, *hash, vector); });
    if (!done) return std::unexpected(err(done.error()));
    // Returns the caller's own hash text, not a re-encoding of the parsed hash.
    return py_str(hex);
  });
}

PyObject* kelno_add_embeddings(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("add_embeddings", kAddEmbeddingsNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(const std::string text, text_arg(a[0], "items_json"));
    const cal::KelnoFacade& facade = *handle->facade;
    // as_admin isn't used because it checks the right first. Here parsing comes first, and it also
    // happens before with_store, so a long list is read without occupying the store.
    auto written = without_gil([&]() -> core::Result<std::uint64_t> {
      // The form is checked before the right.
      KELNO_TRY(const auto items, store::parse_embedding_items(text));
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Admin, "*"));
      // The whole list goes to the store in a single call, and the number that comes back is what
      // the caller sees, for example {"written":3}.
      return facade.with_store([&](store::Kelno& s) { return store::set_grain_embeddings(s, items); });
    });
    if (!written) return std::unexpected(err(written.error()));
    return py_str("{\"written\":" + std::to_string(*written) + "}");
  });
}

PyObject* kelno_declared_embedding(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("declared_embedding", kNoArgNames, 0, args, kwargs));
    (void)a;
    KELNO_TRY(auto handle, borrow_handle(self));
    const cal::KelnoFacade& facade = *handle->facade;
    auto declared = without_gil([&] {
      return facade.with_store([](store::Kelno& s) -> core::Result<std::optional<store::DeclaredEmbedding>> {
        return s.declared_embedding();
      });
    });
    if (!declared) return std::unexpected(err(declared.error()));
    // Two layers are unwrapped: the outer one is a failed read, the inner one a memory with no
    // declared embedding. The latter answers with the JSON text null, a Python str and not None.
    if (!*declared) return py_str("null");
    std::string out;
    core::JsonTextWriter w(out);
    w.begin_object().key("dim").unsigned_integer((*declared)->dim).key("model").string((*declared)->model).end_object();
    return py_str(out);
  });
}

PyObject* kelno_ensure_vector_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("ensure_vector_index", kEnsureIndexNames, 0, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(const std::uint32_t m, u32_arg(a[0], "m", 16));
    KELNO_TRY(const std::uint32_t ef_construction, u32_arg(a[1], "ef_construction", 64));
    KELNO_TRY(const std::uint32_t ef_search, u32_arg(a[2], "ef_search", 40));
    auto name = as_admin(*handle->facade, [&](store::Kelno& s) -> core::Result<std::optional<std::string>> {
      // Writability is checked before the backend is asked to build anything. The name is then
      // read inside the same with_store call, so it describes the state this call has just brought
      // about.
      KELNO_TRY_VOID(s.check_writable("build a vector index"));
      KELNO_TRY_VOID(s.db().ensure_ann_index(m, ef_construction, ef_search));
      return s.db().ann_index_name();
    });
    if (!name) return std::unexpected(err(name.error()));
    return py_str(index_json(*name));
  });
}

PyObject* kelno_drop_vector_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("drop_vector_index", kNoArgNames, 0, args, kwargs));
    (void)a;
    KELNO_TRY(auto handle, borrow_handle(self));
    auto dropped = as_admin(*handle->facade, [&](store::Kelno& s) -> core::Result<void> {
      KELNO_TRY_VOID(s.check_writable("drop a vector index"));
      return s.db().drop_ann_index();
    });
    if (!dropped) return std::unexpected(err(dropped.error()));
    // Once the drop has succeeded, the answer is a constant {"index":null}; the backend isn't
    // asked again.
    return py_str(index_json(std::nullopt));
  });
}

PyObject* kelno_vector_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("vector_index", kNoArgNames, 0, args, kwargs));
    (void)a;
    KELNO_TRY(auto handle, borrow_handle(self));
    const cal::KelnoFacade& facade = *handle->facade;
    auto name = without_gil([&] { return facade.with_store([](store::Kelno& s) { return s.db().ann_index_name(); }); });
    if (!name) return std::unexpected(err(name.error()));
    return py_str(index_json(*name));
  });
}

PyObject* kelno_vector_recall_check(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("vector_recall_check", kRecallCheckNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(const std::string text, text_arg(a[0], "queries_json"));
    KELNO_TRY(const std::uint64_t k, k_arg(a[1], 10));
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[2], "ns"));
    std::optional<std::uint32_t> ef_search;
    // None is tested here, so the 0 given to u32_arg as fallback is never used. That keeps "leave
    // the setting alone" (empty) apart from an explicit 0, which is sent to the backend.
    if (a[3] != nullptr && a[3] != Py_None) {
      KELNO_TRY(ef_search, u32_arg(a[3], "ef_search", 0));
    }
    std::string reader_error;
    auto queries = read_queries(text, reader_error);
    if (!queries) return std::unexpected(err_message("queries must be a JSON array of number arrays: " + reader_error));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const cal::KelnoFacade& facade = *handle->facade;
    auto report = without_gil([&]() -> core::Result<store::VectorRecallReport> {
      // The right is checked against the resolved namespace, the one that is searched, which may
      // differ from the handle's own when ns was passed.
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, ns));
      return facade.with_store([&](store::Kelno& s) -> core::Result<store::VectorRecallReport> {
        // The setting must be applied before the measurement and within the same with_store call,
        // so that the recall reported is the one obtained with this ef_search.
        if (ef_search) KELNO_TRY_VOID(s.db().set_ann_ef_search(*ef_search));
        return store::vector_recall_check(s, ns, *queries, k);
      });
    });
    if (!report) return std::unexpected(err(report.error()));
    return py_str(vector_report_json(*report));
  });
}

PyObject* kelno_nearest(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("nearest", kNearestNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(const std::string text, text_arg(a[0], "text"));
    KELNO_TRY(const NearestArgs n, nearest_args(a, handle->ns));
    const cal::KelnoFacade& facade = *handle->facade;
    auto hits = without_gil([&]() -> core::Result<std::vector<store::VectorHit>> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, n.ns));
      return facade.with_store(
          [&](store::Kelno& s) { return store::nearest_semantic(s, n.ns, n.subject, n.relation, text, n.k); });
    });
    if (!hits) {
      const core::KelnoError& e = hits.error();
      // The store has no separate error kind for a missing embedder, so it is recognised by a
      // phrase in its message as well as by kind. If that phrase changes in the store, this branch
      // stops matching and the store's own text reaches the caller.
      if (e.kind() == core::ErrorKind::Validation && e.payload().find("requires an installed embedder") != std::string::npos) {
        return std::unexpected(err(core::KelnoError::validation(std::string(kNoEmbedder))));
      }
      return std::unexpected(err(e));
    }
    return py_str(hits_json(*hits));
  });
}

PyObject* kelno_nearest_vector(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("nearest_vector", kNearestVectorNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(const store::Vector vector, vector_arg(a[0], "vector"));
    KELNO_TRY(const NearestArgs n, nearest_args(a, handle->ns));
    const cal::KelnoFacade& facade = *handle->facade;
    // The same path as kelno_nearest with the caller's vector in place of text. No embedder is
    // involved, so store errors are passed on without rewording.
    auto hits = without_gil([&]() -> core::Result<std::vector<store::VectorHit>> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, n.ns));
      return facade.with_store(
          [&](store::Kelno& s) { return store::nearest_vector(s, n.ns, n.subject, n.relation, vector, n.k); });
    });
    if (!hits) return std::unexpected(err(hits.error()));
    return py_str(hits_json(*hits));
  });
}

}  // namespace kelno::py
