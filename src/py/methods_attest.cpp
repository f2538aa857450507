// Author keys and attestations: set_signing_key, signing_key,
// set_trusted_authors, set_attest_policy, attest, attest_all and
// verify_attestations. Keys and documents are host configuration held by
// the open handle only. Every right is checked on "*".
#include <openssl/crypto.h>

#include <array>
#include <optional>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/hex.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/governance/attestations.hpp"
#include "store/governance/signer.hpp"
#include "store/governance/trusted_authors.hpp"
#include "store/kelno.hpp"

namespace kelno::py {
namespace {

// A name's place in its array is the index its value gets after bind_args, and the name is also
// the keyword Python callers use, so changing one changes the public interface.
constexpr std::array<std::string_view, 1> kSeedNames = {"seed_hex"};
constexpr std::array<std::string_view, 1> kJsonNames = {"json"};
constexpr std::array<std::string_view, 1> kPolicyNames = {"policy"};
constexpr std::array<std::string_view, 1> kAttestNames = {"hash"};
constexpr std::array<std::string_view, 1> kPrefixNames = {"ns_prefix"};

// Called with the interpreter lock released, so it must stay free of Python calls. It returns
// core::Result so that KELNO_TRY_VOID can pass a refusal straight out of the calling lambda.
core::Result<void> admin_on_all(const cal::KelnoFacade& facade) { return facade.check_verb(core::Verb::Admin, "*"); }

}  // namespace

PyObject* kelno_set_signing_key(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("set_signing_key", kSeedNames, 1, args, kwargs));
    KELNO_TRY(std::string seed, text_arg(a[0], "seed_hex"));
    const cal::KelnoFacade& facade = *handle->facade;
    // The right is tested before the seed is looked at: a caller without admin gets the rights
    // error even for a malformed seed.
    auto id = without_gil([&]() -> core::Result<std::string> {
      KELNO_TRY_VOID(admin_on_all(facade));
      return facade.with_store([&](store::Kelno& s) { return store::set_signing_key_hex(s, seed); });
    });
    // Placed before the error check, so the seed is wiped on success and on failure alike. A plain
    // memset on a buffer that is not read again may be optimized away; OPENSSL_cleanse is not. The
    // lambda above holds seed by reference, so the wipe must stay after without_gil.
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!id) return std::unexpected(err(id.error()));
    return py_str(*id);
  });
}

PyObject* kelno_signing_key(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("signing_key", kNoNames, 0, args, kwargs));
    (void)a;
    const cal::KelnoFacade& facade = *handle->facade;
    // Three outcomes travel in this type: an error, a success without a signer, and a success with
    // the key id and public key.
    auto key = without_gil([&]() -> core::Result<std::optional<std::pair<std::string, std::string>>> {
      KELNO_TRY_VOID(admin_on_all(facade));
      // The return type is written out because nullopt and the pair would otherwise deduce
      // different types. Both values become strings of their own while the store is held, so the
      // result does not point into the signer afterwards.
      return facade.with_store([&](store::Kelno& s) -> std::optional<std::pair<std::string, std::string>> {
        if (!s.signer()) return std::nullopt;
        return std::pair{s.signer()->key_id(), core::lower_hex(std::span<const std::uint8_t>(s.signer()->public_key()))};
      });
    });
    if (!key) return std::unexpected(err(key.error()));
    // The test above is for failure, this one for the inner optional: having no signing key gives
    // None, not an exception.
    if (!*key) Py_RETURN_NONE;
    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_object();
    writer.key("key_id").string((*key)->first);
    writer.key("public_key").string((*key)->second);
    writer.end_object();
    return py_str(out);
  });
}

PyObject* kelno_set_trusted_authors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("set_trusted_authors", kJsonNames, 1, args, kwargs));
    KELNO_TRY(std::string json, text_arg(a[0], "json"));
    const cal::KelnoFacade& facade = *handle->facade;
    auto n = without_gil([&]() -> core::Result<std::uint64_t> {
      KELNO_TRY_VOID(admin_on_all(facade));
      // The document is handed over as text, so its content is judged in the store function, after
      // the admin check.
      return facade.with_store([&](store::Kelno& s) { return store::set_trusted_authors(s, json); });
    });
    if (!n) return std::unexpected(err(n.error()));
    return py_uint(*n);
  });
}

PyObject* kelno_set_attest_policy(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("set_attest_policy", kPolicyNames, 1, args, kwargs));
    KELNO_TRY(std::string text, text_arg(a[0], "policy"));
    // The word is refused before any right is tested.
    auto policy = store::parse_attest_policy(text);
    // A bad word from a caller without admin therefore gives the word's error, not the rights
    // error. The lambda below dereferences policy, which is valid only because of this return.
    if (!policy) return std::unexpected(err(policy.error()));
    const cal::KelnoFacade& facade = *handle->facade;
    auto done = without_gil([&]() -> core::Result<void> {
      KELNO_TRY_VOID(admin_on_all(facade));
      return facade.with_store([&](store::Kelno& s) { store::set_attest_policy(s, *policy); });
    });
    if (!done) return std::unexpected(err(done.error()));
    Py_RETURN_NONE;
  });
}

PyObject* kelno_attest(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("attest", kAttestNames, 1, args, kwargs));
    KELNO_TRY(std::string text, text_arg(a[0], "hash"));
    // As with the policy word, the form is checked first: a malformed hash fails here whoever
    // calls, before the store is touched.
    auto hash = core::Hash::from_hex(text);
    if (!hash) return std::unexpected(err(hash.error()));
    const cal::KelnoFacade& facade = *handle->facade;
    auto written = without_gil([&]() -> core::Result<core::Hash> {
      KELNO_TRY_VOID(admin_on_all(facade));
      return facade.with_store([&](store::Kelno& s) { return store::attest(s, *hash); });
    });
    if (!written) return std::unexpected(err(written.error()));
    // The answer is the hash store::attest handed back, not an echo of the argument.
    return py_str(written->to_hex());
  });
}

PyObject* kelno_attest_all(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    // No argument is required: a[0] can be read even when ns_prefix is left out, and the prefix is
    // then an empty optional.
    KELNO_TRY(auto a, bind_args("attest_all", kPrefixNames, 0, args, kwargs));
    KELNO_TRY(std::optional<std::string> prefix, optional_text_arg(a[0], "ns_prefix"));
    const cal::KelnoFacade& facade = *handle->facade;
    auto result = without_gil([&]() -> core::Result<store::AttestAllResult> {
      KELNO_TRY_VOID(admin_on_all(facade));
      // The whole pass runs inside one with_store call, so the store stays held until it ends and
      // both counts describe the same pass.
      return facade.with_store([&](store::Kelno& s) { return store::attest_all(s, prefix); });
    });
    if (!result) return std::unexpected(err(result.error()));
    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_object();
    writer.key("attested").unsigned_integer(result->attested);
    writer.key("skipped").unsigned_integer(result->skipped);
    writer.end_object();
    return py_str(out);
  });
}

PyObject* kelno_verify_attestations(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("verify_attestations", kNoNames, 0, args, kwargs));
    (void)a;
    const cal::KelnoFacade& facade = *handle->facade;
    auto report = without_gil([&]() -> core::Result<store::AttestReport> {
      // Verification asks for Read where the other functions of this group ask for Admin, so
      // admin_on_all does not fit here.
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Read, "*"));
      return facade.with_store([&](store::Kelno& s) { return store::verify_attestations(s); });
    });
    if (!report) return std::unexpected(err(report.error()));
    std::string out;
    core::JsonTextWriter writer(out);
    writer.begin_object();
    writer.key("policy").string(report->policy);
    writer.key("attestations").unsigned_integer(report->attestations);
    writer.key("attested").unsigned_integer(report->attested);
    writer.key("unattested").unsigned_integer(report->unattested);
    writer.key("attest_invalid").unsigned_integer(report->attest_invalid);
    writer.key("attest_unknown_key").unsigned_integer(report->attest_unknown_key);
    writer.key("attest_orphaned").unsigned_integer(report->attest_orphaned);
    // Holds one string per entry of report->invalid, in the report's order; with none it is
    // written as [] and the key is still present.
    writer.key("invalid").begin_array();
    for (const std::string& line : report->invalid) writer.string(line);
    writer.end_array();
    writer.end_object();
    return py_str(out);
  });
}

}  // namespace kelno::py
