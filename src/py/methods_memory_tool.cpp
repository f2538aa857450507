// Kelno.memory_tool: the file-like memory-tool commands over the memory.
// The right tested depends on the command, so the document is read first
// (a text that is not JSON is refused before any right is looked at); the
// right is checked on the namespace with the interpreter lock released, and
// the whole command then runs on the locked store, so its head read and its
// version write see no interleaved change.
#include <array>
#include <string>
#include <string_view>

#include "cal/facade/destruction_audit.hpp"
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
#include "store/edges/memory_tool.hpp"
#include "store/governance/audit_subject.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 2> kMemoryToolNames = {"command_json", "ns"};

// view reads; create, str_replace, insert and rename write; delete deletes,
// and so does rename, which erases the old path's versions (checked apart).
// Anything else (another text, compared exactly, a missing or non-text
// "command", a document that is not an object) needs admin.
core::Verb memory_tool_verb(const core::Json& document) {
  if (!document.is_object()) return core::Verb::Admin;
  auto it = document.find("command");
  if (it == document.end() || !it->is_string()) return core::Verb::Admin;
  const std::string& command = it->get_ref<const std::string&>();
  if (command == "view") return core::Verb::Read;
  if (command == "create" || command == "str_replace" || command == "insert" || command == "rename") {
    return core::Verb::Write;
  }
  if (command == "delete") return core::Verb::Delete;
  return core::Verb::Admin;
}

bool is_rename(const core::Json& document) {
  if (!document.is_object()) return false;
  auto it = document.find("command");
  return it != document.end() && it->is_string() && it->get_ref<const std::string&>() == "rename";
}

}  // namespace

PyObject* kelno_memory_tool(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(auto a, bind_args("memory_tool", kMemoryToolNames, 1, args, kwargs));
    KELNO_TRY(std::string command_json, text_arg(a[0], "command_json"));
    KELNO_TRY(auto ns_arg, optional_nfc_text_arg(a[1], "ns"));
    // A member given twice keeps its last value, as in any JSON value; the
    // right and the command are both read from this one document.
    auto document = core::parse_json(command_json, core::DuplicateKeys::KeepLast);
    if (!document) return std::unexpected(err(document.error()));
    const std::string ns = resolve_ns(ns_arg, handle->ns);
    const core::Verb verb = memory_tool_verb(*document);
    const cal::KelnoFacade& facade = *handle->facade;
    auto result = without_gil([&]() -> core::Result<std::string> {
      KELNO_TRY_VOID(facade.check_verb(verb, ns));
      if (is_rename(*document)) KELNO_TRY_VOID(facade.check_verb(core::Verb::Delete, ns));
      const std::string actor = facade.session_principal();
      return facade.with_store([&](store::Kelno& s) {
        // Each erased version is audited like a delete by address.
        store::MemoryTool::VersionAudit audit = [actor, ref = std::string(store::audit_subject_ref(s.anon()))](
                                                    const core::Hash& version) {
          return cal::destruction_audit(actor, "delete", "hash:" + version.to_hex(), std::nullopt, ref)(
              1, std::nullopt, std::span<const core::Hash>(&version, 1));
        };
        return store::MemoryTool(s, ns, std::move(audit)).execute(*document);
      });
    });
    if (!result) return std::unexpected(err(result.error()));
    return py_str(*result);
  });
}

}  // namespace kelno::py
