#include "py/kelno_class.hpp"

#include <mutex>

namespace kelno::py {
namespace {

// The memory handle. Instances are made by the constructor, which opens a
// memory; until a memory can be opened the class cannot be instantiated.
struct KelnoObject {
  PyObject_HEAD
};

void kelno_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

int kelno_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

PyType_Slot kelno_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(kelno_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(kelno_traverse)},
    {Py_tp_doc, const_cast<char*>("A handle on one memory: one file, or one PostgreSQL schema.")},
    {0, nullptr},
};

PyType_Spec kelno_spec = {
    "kelno.Kelno",
    static_cast<int>(sizeof(KelnoObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kelno_slots,
};

PyObject* created = nullptr;

}  // namespace

PyResult<PyObject*> kelno_type() {
  // Module execution runs under the interpreter lock, which serialises this.
  if (created != nullptr) return created;
  PyObject* type = PyType_FromSpec(&kelno_spec);
  if (type == nullptr) return python_error_set();
  created = type;
  return created;
}

}  // namespace kelno::py
