#pragma once
// Kelno's anonymization policy methods and the egress floor, registered by
// one line of the method table (KELNO_ANON_POLICY_METHODS, expanded where
// KELNO_METHOD is defined).
#include "py/python.hpp"

namespace kelno::py {

PyObject* kelno_set_anon_policy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_clear_anon_policy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_anon_policies(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_set_anonymize_egress_floor(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kelno_anonymize_egress_floor(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kelno::py

#define KELNO_ANON_POLICY_METHODS                                                                                \
  KELNO_METHOD("set_anon_policy", kelno_set_anon_policy,                                                         \
               "set_anon_policy(ns, policy_json)\n--\n\nDeclare the anonymization policy of a namespace (stored " \
               "in the memory; needs admin on ns)."),                                                            \
      KELNO_METHOD("clear_anon_policy", kelno_clear_anon_policy,                                                 \
                   "clear_anon_policy(ns)\n--\n\nRemove a namespace's anonymization policy (needs admin on ns)."), \
      KELNO_METHOD("anon_policies", kelno_anon_policies,                                                         \
                   "anon_policies()\n--\n\nThe declared policies the principal may read, as JSON "               \
                   "[{ns, policy}]."),                                                                           \
      KELNO_METHOD("set_anonymize_egress_floor", kelno_set_anonymize_egress_floor,                               \
                   "set_anonymize_egress_floor(on)\n--\n\nAnonymize egress of every namespace without a declared " \
                   "policy (lowering needs admin on '*'); never stored in the memory."),                         \
      KELNO_METHOD("anonymize_egress_floor", kelno_anonymize_egress_floor,                                       \
                   "anonymize_egress_floor()\n--\n\nWhether the egress floor is on.")
