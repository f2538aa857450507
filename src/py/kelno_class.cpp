/*
 * Defines the Python type kelno.Kelno and the life of its objects. Construction binds the
 * arguments, opens the memory with the interpreter lock released, builds a KelnoHandle around it
 * and only then allocates the Python object that takes the handle over. Clearing and deallocation
 * both end in kelno_clear, which detaches the handle before closing it without the lock. The
 * collector sees the embedder's callable through the handle's embed_slot.
 */
#include "py/kelno_class.hpp"

#include <array>
#include <memory>
#include <new>

#include "core/kelno_error.hpp"
#include "py/args.hpp"
#include "py/err.hpp"
#include "py/call_guard.hpp"
#include "py/gil.hpp"
#include "py/handle_open.hpp"
#include "py/kelno_handle.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "run/runner/inspect_cache.hpp"
#include "cal/exec/executor.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "store/kelno.hpp"

namespace kelno::py {
namespace {

// The order is the index order of the bound arguments in extract_open_arguments: "path" is a[0]
// and "read_only" is a[8]. A name added or moved here must be moved there too.
constexpr std::array<std::string_view, 9> kConstructorNames = {
    "path", "ns", "passphrase", "actor", "telemetry", "index_text", "principal", "anon_key", "read_only"};

// Closing a memory can write (the telemetry flush) and wait on the file:
// never with the interpreter lock held.
void release_handle(KelnoHandle* handle) {
  // Nothing to close, so the lock is not given up for it.
  if (handle == nullptr) return;
  without_gil([handle] { delete handle; });
}

// Keeps three states apart: omitted or None gives an empty optional, while True and False give a
// set one. check_open_arguments relies on this to tell index_text=False from no index_text.
PyResult<std::optional<bool>> optional_bool_arg(PyObject* value, std::string_view name) {
  if (value == nullptr || value == Py_None) return std::optional<bool>{};
  auto flag = bool_arg(value, name, false);
  if (!flag) return std::unexpected(flag.error());
  return std::optional<bool>(*flag);
}

// Copies everything out of the Python objects into C++ values, so that the open can later run
// without the interpreter lock. Arguments are read in declaration order, and the first bad one is
// the one reported.
PyResult<OpenArguments> extract_open_arguments(PyObject* args, PyObject* kwargs) {
  auto bound = bind_args("Kelno", kConstructorNames, 1, args, kwargs);
  if (!bound) return std::unexpected(bound.error());
  const auto& a = *bound;
  OpenArguments out;
  auto path = text_arg(a[0], "path");
  if (!path) return std::unexpected(path.error());
  out.path = std::move(*path);
  // Only an omitted ns keeps the "shared" default of OpenArguments; an explicit None is passed on
  // to nfc_text_arg. The actor below works the same way.
  if (a[1] != nullptr) {
    auto ns = nfc_text_arg(a[1], "ns");
    if (!ns) return std::unexpected(ns.error());
    out.ns = std::move(*ns);
  }
  auto passphrase = optional_text_arg(a[2], "passphrase");
  if (!passphrase) return std::unexpected(passphrase.error());
  out.passphrase = std::move(*passphrase);
  if (a[3] != nullptr) {
    auto actor = text_arg(a[3], "actor");
    if (!actor) return std::unexpected(actor.error());
    out.actor = std::move(*actor);
  }
  auto telemetry = optional_text_arg(a[4], "telemetry");
  if (!telemetry) return std::unexpected(telemetry.error());
  out.telemetry = std::move(*telemetry);
  auto index_text = optional_bool_arg(a[5], "index_text");
  if (!index_text) return std::unexpected(index_text.error());
  out.index_text = *index_text;
  auto principal = optional_text_arg(a[6], "principal");
  if (!principal) return std::unexpected(principal.error());
  out.principal = std::move(*principal);
  auto anon_key = optional_text_arg(a[7], "anon_key");
  if (!anon_key) return std::unexpected(anon_key.error());
  out.anon_key = std::move(*anon_key);
  // None is turned into nullptr here so that it means the default, false, as an omitted argument
  // does.
  auto read_only = bool_arg(a[8] == Py_None ? nullptr : a[8], "read_only", false);
  if (!read_only) return std::unexpected(read_only.error());
  out.read_only = *read_only;
  return out;
}

PyResult<std::unique_ptr<KelnoHandle>> construct(PyObject* args, PyObject* kwargs) {
  auto extracted = extract_open_arguments(args, kwargs);
  if (!extracted) return std::unexpected(extracted.error());
  const OpenArguments& open_args = *extracted;
  auto checked = check_open_arguments(open_args);
  if (!checked) return std::unexpected(checked.error());
  // The lambda reads only `extracted` and `checked`, which live on this stack frame and hold no
  // Python references.
  auto opened = without_gil([&] { return open_memory(open_args, **checked); });
  if (!opened) return std::unexpected(opened.error());
  auto handle = std::make_unique<KelnoHandle>();
  // Records the opening process, which kelno_clear later compares with the current one to tell an
  // inherited copy.
  handle->owner_pid = this_process_id();
  handle->path = open_args.path;
  handle->ns = open_args.ns;
  handle->actor = open_args.actor;
  handle->inspect_cache = std::make_shared<run::runner::InspectCache>();
  // The facade starts unbound: the unrestricted rights of "user:local".
  handle->facade = cal::KelnoFacade::with_session(std::move(*opened), open_args.ns, std::nullopt);
  if (open_args.principal.has_value()) {
    // The facade is not shared yet, so binding under the interpreter lock
    // cannot wait on another thread.
    auto bound = cal::KelnoFacade::with_principal(handle->facade, *open_args.principal);
    if (!bound) {
      // Letting the unique_ptr delete the handle would close the memory with the interpreter lock
      // held, so it is handed to release_handle instead.
      release_handle(handle.release());
      return std::unexpected(err(bound.error()));
    }
    handle->facade = std::move(*bound);
    // The principal replaces the actor only while that is still "user:local", whether by default
    // or given explicitly; any other actor stays as the recorded writer.
    if (handle->actor == "user:local") handle->actor = *open_args.principal;
  }
  // Built last, since the principal may just have changed the actor it is given.
  handle->executor = handle_executor(1000, handle->actor);
  return handle;
}

PyObject* kelno_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    auto handle = construct(args, kwargs);
    if (!handle) return std::unexpected(handle.error());
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) {
      // The memory is already open at this point, so a failed allocation has to close it, again
      // without the lock.
      release_handle(handle->release());
      return python_error_set();
    }
    // The object owns the handle from here on, and kelno_clear is what gives it up.
    reinterpret_cast<KelnoObject*>(self)->handle = handle->release();
    return self;
  });
}

// Serves both as the collector's clear slot and as a step of deallocation, so it can run twice on
// one object; the second run finds a null handle and does nothing.
int kelno_clear(PyObject* self) {
  auto* object = reinterpret_cast<KelnoObject*>(self);
  KelnoHandle* handle = object->handle;
  // Detached before release_handle drops the interpreter lock: another thread that runs meanwhile
  // sees no handle rather than one being deleted.
  object->handle = nullptr;
  // The collector stops seeing the callable before the embedder drops it.
  if (handle != nullptr && handle->embed_slot) handle->embed_slot->callable = nullptr;
  // A copy inherited across a fork is left as it is: closing it would join
  // threads this process does not have and end sessions, locks and files
  // that are still the parent's.
  if (handle != nullptr && opened_in_another_process(*handle)) return 0;
  release_handle(handle);
  return 0;
}

void kelno_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Must come before kelno_clear, which may release the interpreter lock; a collection started by
  // another thread would otherwise traverse an object that is being torn down.
  PyObject_GC_UnTrack(self);
  kelno_clear(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a heap type owns a reference to its type. It is dropped last, through the
  // pointer saved above, because `self` is already freed.
  Py_DECREF(type);
}

// Visits only Python references; never takes the store mutex. The
// embedder's callable may close over this very object: visiting it lets the
// collector free such a cycle (clearing releases the handle, the store and
// with them the embedder's reference).
int kelno_traverse(PyObject* self, visitproc visit, void* arg) {
  // The type reference that each instance owns has to be reported too, or the collector could not
  // account for it.
  Py_VISIT(Py_TYPE(self));
  // The handle is null once the object has been cleared, and the callable is null while no
  // embedder is installed; Py_VISIT skips a null pointer.
  if (KelnoHandle* handle = handle_of(self); handle != nullptr && handle->embed_slot) {
    Py_VISIT(handle->embed_slot->callable);
  }
  return 0;
}

PyType_Slot kelno_slots[] = {
    {Py_tp_methods, kelno_methods},
    {Py_tp_new, reinterpret_cast<void*>(kelno_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(kelno_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(kelno_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(kelno_clear)},
    {Py_tp_doc, const_cast<char*>("Kelno(path, ns='shared', passphrase=None, actor='user:local', "
                                  "telemetry=None, index_text=None, principal=None, anon_key=None, "
                                  "read_only=False)\n--\n\n"
                                  "A handle on one memory: one file, or one PostgreSQL schema\n"
                                  "(\"postgresql://...?schema=<name>\").\n"
                                  "\n"
                                  "path: the memory file or URL. ns: the default namespace of calls.\n"
                                  "passphrase: seal the file (AES-256-GCM, key in \"<path>.kdf\"). actor:\n"
                                  "who writes are recorded as. telemetry: \"off\", \"aggregate\" or "
                                  "\"full\".\n"
                                  "index_text: whether texts are indexed for search. principal: check\n"
                                  "every call against this principal's grants. anon_key: 64 hex digits\n"
                                  "keying pseudonyms and fingerprints. read_only: open for reading only.\n"
                                  "One writing handle per memory file; shared across threads; closed when\n"
                                  "the last reference goes.\n"
                                  "Errors: STO-E002 (another writer), STO-E005 (read-only open of a "
                                  "missing\n"
                                  "memory), STO-E001 (not a memory, or a wrong passphrase), VAL-E001 (a "
                                  "bad\n"
                                  "URL, a passphrase on PostgreSQL), ValueError naming a bad keyword value.")},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC goes together with the traverse and clear slots and the untracking in
// kelno_dealloc. Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass the class.
PyType_Spec kelno_spec = {
    "kelno.Kelno",
    static_cast<int>(sizeof(KelnoObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    kelno_slots,
};

// Holds the one reference from PyType_FromSpec and never drops it, which is why kelno_type can
// hand out borrowed pointers.
PyObject* created = nullptr;

}  // namespace

PyResult<PyObject*> kelno_type() {
  // Module execution runs under the interpreter lock, which serialises this.
  if (created != nullptr) return created;
  PyObject* type = PyType_FromSpec(&kelno_spec);
  // `created` stays null on failure, so a later call tries again.
  if (type == nullptr) return python_error_set();
  created = type;
  return created;
}

}  // namespace kelno::py
