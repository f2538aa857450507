// The anonymization text services and the detector command: scanning,
// pseudonymizing and rehydrating a caller's text (no right needed, nothing
// stored), revealing tokens and listing live mappings (admin on the
// namespace, audited), and installing a command-backed detector (admin on
// the whole memory).
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/json/json_reader.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/governance/command_anonymize.hpp"

namespace kelno::py {
namespace {

// A JSON array of strings, read with the interpreter lock held.
PyResult<std::vector<std::string>> token_list(std::string_view text) {
  core::JsonCursor c(text);
  // The lambda keeps the reader's own error type, so that KELNO_TRY can leave from any step and
  // the conversion to a Python-side failure happens once, below.
  auto read = [&]() -> core::JsonResult<std::vector<std::string>> {
    std::vector<std::string> out;
    KELNO_TRY_VOID(c.begin_array());
    while (true) {
      // An empty array ends the loop on the first pass and gives an empty list, not an error. For
      // ["a","b","a"] the list has three entries: order and duplicates are kept.
      KELNO_TRY(const bool next, c.next_element());
      if (!next) break;
      KELNO_TRY(std::string token, c.read_string());
      out.push_back(std::move(token));
    }
    // Without this step, text left over after the closing bracket would go unnoticed.
    KELNO_TRY_VOID(c.finish());
    return out;
  };
  auto tokens = read();
  if (!tokens) return std::unexpected(err(tokens.error()));
  return std::move(*tokens);
}

// Runs one facade service returning JSON text without the interpreter lock.
template <class F>
PyResult<PyObject*> json_text_result(F&& service) {
  // The service must not touch Python objects, since the interpreter lock is released while it
  // runs. The lock is held again once without_gil returns, which building the Python string needs.
  core::Result<std::string> out = without_gil(std::forward<F>(service));
  if (!out) return std::unexpected(err(out.error()));
  return py_str(*out);
}

}  // namespace

PyObject* kelno_scan_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    constexpr std::array<std::string_view, 2> kNames = {"text", "policy_json"};
    // The 1 is the number of required arguments: policy_json may be left out, and its slot in a is
    // then null.
    KELNO_TRY(auto a, bind_args("scan_text", kNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    // Arguments are copied into C++ strings while the lock is still held; the service below reads
    // these copies and not Python memory.
    KELNO_TRY(std::string text, text_arg(a[0], "text"));
    KELNO_TRY(std::optional<std::string> policy, optional_text_arg(a[1], "policy_json"));
    const cal::KelnoFacade& facade = *handle->facade;
    return json_text_result([&] { return facade.scan_text(text, policy); });
  });
}

PyObject* kelno_anonymize_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    constexpr std::array<std::string_view, 3> kNames = {"text", "policy_json", "key_hex"};
    KELNO_TRY(auto a, bind_args("anonymize_text", kNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string text, text_arg(a[0], "text"));
    KELNO_TRY(std::optional<std::string> policy, optional_text_arg(a[1], "policy_json"));
    // A missing policy or key goes on to the facade as an empty optional, so what happens without
    // them is settled there and not here.
    KELNO_TRY(std::optional<std::string> key, optional_text_arg(a[2], "key_hex"));
    const cal::KelnoFacade& facade = *handle->facade;
    return json_text_result([&] { return facade.anonymize_text(text, policy, key); });
  });
}

PyObject* kelno_rehydrate_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    constexpr std::array<std::string_view, 2> kNames = {"text", "mapping_json"};
    KELNO_TRY(auto a, bind_args("rehydrate_text", kNames, 2, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string text, text_arg(a[0], "text"));
    // The mapping goes on as raw JSON text, unlike the tokens of reveal_tokens, which are parsed
    // in the binding.
    KELNO_TRY(std::string mapping, text_arg(a[1], "mapping_json"));
    const cal::KelnoFacade& facade = *handle->facade;
    return json_text_result([&] { return facade.rehydrate_text(text, mapping); });
  });
}

PyObject* kelno_reveal_tokens(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    constexpr std::array<std::string_view, 2> kNames = {"ns", "tokens_json"};
    KELNO_TRY(auto a, bind_args("reveal_tokens", kNames, 2, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    // The namespace is brought to Unicode NFC, so "é" typed as one code point and as "e" plus a
    // combining accent names the same namespace.
    KELNO_TRY(std::string ns, nfc_text_arg(a[0], "ns"));
    KELNO_TRY(std::string tokens_json, text_arg(a[1], "tokens_json"));
    // Refused before any right is checked.
    KELNO_TRY(std::vector<std::string> tokens, token_list(tokens_json));
    const cal::KelnoFacade& facade = *handle->facade;
    return json_text_result([&] { return facade.reveal_tokens(ns, tokens); });
  });
}

PyObject* kelno_anon_mappings(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    // Nothing is bound here; the call remains so that an unexpected argument is refused instead of
    // ignored.
    KELNO_TRY(auto a, bind_args("anon_mappings", kNoNames, 0, args, kwargs));
    (void)a;
    KELNO_TRY(auto handle, borrow_handle(self));
    const cal::KelnoFacade& facade = *handle->facade;
    return json_text_result([&] { return facade.anon_mappings(); });
  });
}

PyObject* kelno_set_anonymizer_command(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    constexpr std::array<std::string_view, 1> kNames = {"cmd"};
    KELNO_TRY(auto a, bind_args("set_anonymizer_command", kNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string cmd, text_arg(a[0], "cmd"));
    const cal::KelnoFacade& facade = *handle->facade;
    // Checking the right, starting the command and installing the backend run in one unlocked
    // stretch. An error at one step skips the rest, so a failed probe leaves the current detector
    // in place.
    auto installed = without_gil([&]() -> core::Result<void> {
      // Refused before the command is ever started.
      KELNO_TRY_VOID(facade.rights().check(core::Verb::Admin, "*"));
      // The probe runs the command once, with no lock held.
      KELNO_TRY(std::shared_ptr<core::anon::DetectorBackend> backend, store::CommandAnonymize::create(cmd));
      // The right is tested again because the command may have run for a while since the first
      // test, and rights could have changed meanwhile. On refusal the new backend is dropped when
      // its shared pointer goes out of scope.
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Admin, "*"));
      return facade.with_store([&](store::Kelno& s) { store::set_anonymizer(s, std::move(backend)); });
    });
    if (!installed) return std::unexpected(err(installed.error()));
    Py_RETURN_NONE;
  });
}

}  // namespace kelno::py
