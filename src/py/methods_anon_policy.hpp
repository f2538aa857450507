/*
 * Declares the native functions for namespace anonymization policies and the egress floor, and
 * pairs them in one macro with their Python names and docstrings. A call from Python reaches a
 * function here through the table entry that keyword_method builds from that pairing. The two
 * halves must stay in step: a function without an entry cannot be called through this group, and
 * an entry naming an undeclared function fails to compile where the macro is expanded.
 */
#pragma once
// Kelno's anonymization policy methods and the egress floor, registered by
// one line of the method table (KELNO_ANON_POLICY_METHODS, expanded in the
// table, where keyword_method makes each entry).
#include "py/python.hpp"

namespace kelno::py {

// These functions share the CPython shape for methods that take keywords: self is borrowed, args
// is a tuple, kwargs is a dict or null when no keyword was passed, and a null return means a
// Python exception is set.
PyObject* kelno_set_anon_policy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_clear_anon_policy(PyObject* self, PyObject* args, PyObject* kwargs);
// Takes no Python arguments, yet keeps args and kwargs, because the keyword_method entries share
// one function shape.
PyObject* kelno_anon_policies(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_set_anonymize_egress_floor(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_anonymize_egress_floor(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kelno::py

// Commas separate the entries and the last has none, so the table must put its own comma after the
// macro when another entry follows. A line comment inside would swallow the rest, because the
// backslashes join the lines before comments are removed. In a docstring, the part up to "--" and
// the blank line is the signature CPython strips off and exposes as __text_signature__. It has to
// begin with the method's own name, so renaming a method means changing both strings.
#define KELNO_ANON_POLICY_METHODS                                                          \
  keyword_method("set_anon_policy", kelno_set_anon_policy,                                 \
      "set_anon_policy($self, ns, policy_json)\n--\n\n"                                    \
      "Declare a namespace's anonymization policy; it is stored in the memory\n"           \
      "and binds every handle that opens it.\n"                                            \
      "\n"                                                                                 \
      "ns: the namespace. policy_json: {\"mode\": \"egress\" | \"ingress\" | \"both\" |\n" \
      "\"audit\" | \"off\", \"categories\", \"default_action\", ...}.\n"                   \
      "Returns None.\n"                                                                    \
      "Errors: AUT-E001 (needs admin on ns), VAL-E001 (a malformed policy, or\n"           \
      "a mode that needs key material the memory lacks)."),                                \
  keyword_method("clear_anon_policy", kelno_clear_anon_policy,                             \
      "clear_anon_policy($self, ns)\n--\n\n"                                               \
      "Remove a namespace's anonymization policy.\n"                                       \
      "\n"                                                                                 \
      "ns: the namespace.\n"                                                               \
      "Returns None.\n"                                                                    \
      "Errors: AUT-E001 (needs admin on ns)."),                                            \
  keyword_method("anon_policies", kelno_anon_policies,                                     \
      "anon_policies($self)\n--\n\n"                                                       \
      "The declared anonymization policies the principal may read.\n"                      \
      "\n"                                                                                 \
      "Returns a JSON array of {\"ns\", \"policy\"}, sorted by namespace.\n"               \
      "Errors: STO-E001 (a damaged row)."),                                                \
  keyword_method("set_anonymize_egress_floor", kelno_set_anonymize_egress_floor,           \
      "set_anonymize_egress_floor($self, on)\n--\n\n"                                      \
      "Anonymize the reads of every namespace without a declared policy; a\n"              \
      "setting of this handle, never stored in the memory.\n"                              \
      "\n"                                                                                 \
      "on: True or False (lowering it needs admin on \"*\").\n"                            \
      "Returns None.\n"                                                                    \
      "Errors: AUT-E001."),                                                                \
  keyword_method("anonymize_egress_floor", kelno_anonymize_egress_floor,                   \
      "anonymize_egress_floor($self)\n--\n\n"                                              \
      "Whether the egress floor is on.\n"                                                  \
      "\n"                                                                                 \
      "Returns a bool.\n"                                                                  \
      "Errors: none.")
