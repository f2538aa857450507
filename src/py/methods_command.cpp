// The command backends: an embedder and a reranker that are host-configured
// programs, started once per embedding or rerank through the library's
// subprocess runner (argument vector, no shell, allow-listed environment).
// Like every backend they are host configuration and never stored in the
// memory; installing an embedder may stamp the file's provenance.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "py/args.hpp"
#include "py/borrow.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_embed.hpp"
#include "store/kelno.hpp"
#include "store/recall/backend_install.hpp"
#include "store/recall/command_embed.hpp"
#include "store/recall/command_rerank.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 2> kCommandNames = {"cmd", "model"};

}  // namespace

PyObject* kelno_set_embedder_command(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("set_embedder_command", kCommandNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string cmd, text_arg(a[0], "cmd"));
    KELNO_TRY(std::optional<std::string> model, optional_text_arg(a[1], "model"));
    const std::shared_ptr<EmbedSlot> slot = handle->embed_slot;
    const cal::KelnoFacade& facade = *handle->facade;
    auto installed = without_gil([&]() -> core::Result<void> {
      // Refused before the command is ever started.
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Admin, "*"));
      // The probe runs the command once; no lock is held meanwhile.
      KELNO_TRY(std::shared_ptr<store::EmbedBackend> backend, store::CommandEmbed::create(cmd, std::move(model), facade.command_deadline()));
      return install_embedder(facade, slot, std::move(backend));
    });
    if (!installed) return std::unexpected(err(installed.error()));
    Py_RETURN_NONE;
  });
}

PyObject* kelno_set_reranker_command(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("set_reranker_command", kCommandNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string cmd, text_arg(a[0], "cmd"));
    KELNO_TRY(std::optional<std::string> model, optional_text_arg(a[1], "model"));
    const cal::KelnoFacade& facade = *handle->facade;
    HostDecide& decide = handle->host_decide;
    auto installed = without_gil([&]() -> core::Result<void> {
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Admin, "*"));
      KELNO_TRY(std::shared_ptr<store::RerankBackend> backend, store::CommandRerank::create(cmd, std::move(model), facade.command_deadline()));
      std::lock_guard lock(decide.mu);
      KELNO_TRY_VOID(facade.check_verb(core::Verb::Admin, "*"));
      facade.with_store([&](store::Kelno& s) {
        store::set_reranker(s, std::move(backend));
        return 0;
      });
      // From now on the decision methods leave the slot alone.
      decide.rerank_cmd_installed = true;
      decide.decision_rerank_installed = false;
      return {};
    });
    if (!installed) return std::unexpected(err(installed.error()));
    Py_RETURN_NONE;
  });
}

}  // namespace kelno::py
