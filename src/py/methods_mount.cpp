// Kelno.mount: attaches another memory read-only under an alias, so that
// CAL on this handle reads it as "<alias>.<namespace>".
#include <array>
#include <string>
#include <string_view>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 2> kMountNames = {"alias", "target"};
constexpr std::string_view kSharedFacadeMount =
    "mount: this handle is shared with a call still in flight (a run or trigger evaluator) \u2014 mount right "
    "after opening";

}  // namespace

PyObject* kelno_mount(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto handle, borrow_handle(self, BorrowKind::Exclusive));
    KELNO_TRY(auto a, bind_args("mount", kMountNames, 2, args, kwargs));
    KELNO_TRY(std::string alias, text_arg(a[0], "alias"));
    KELNO_TRY(std::string target, text_arg(a[1], "target"));
    if (auto allowed = handle->facade->rights().check(core::Verb::Admin, "*"); !allowed) {
      return std::unexpected(err(allowed.error()));
    }
    const std::string own_path = handle->path;
    // The mounts map has no lock of its own: it may change only while no
    // run or trigger evaluator holds the facade.
    if (handle->facade.use_count() != 1) return std::unexpected(err_message(std::string(kSharedFacadeMount)));
    cal::KelnoFacade& facade = *handle->facade;
    auto mounted = without_gil([&] { return facade.mount_read_only(alias, target, own_path); });
    if (!mounted) return std::unexpected(err(mounted.error()));
    Py_RETURN_NONE;
  });
}

}  // namespace kelno::py
