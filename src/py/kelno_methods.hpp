#pragma once
// The methods of kelno.Kelno, one group per file. Each has the signature of
// a METH_VARARGS | METH_KEYWORDS method.
#include "py/python.hpp"

namespace kelno::py {

// methods_write.cpp
PyObject* kelno_add(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_add_fact(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_add_batch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_supersede(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_read.cpp
PyObject* kelno_latest(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_history(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_recall(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_entity_at(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_search.cpp
PyObject* kelno_search(PyObject* self, PyObject* args, PyObject* kwargs);

// methods_embed.cpp
PyObject* kelno_set_embedder(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_set_recall_deadline_ms(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_recall_deadline_ms(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_reindex_text(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_reindex_links(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kelno::py
