// The CAL methods: cal, cal_prepare and set_max_limit. Statements run on
// the handle's executor against its facade, with the interpreter lock
// released; the facade checks the bound principal's rights per operation.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "cal/exec/executor.hpp"
#include "loop_adapter/loop_governance.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 1> kQueryNames = {"query"};
constexpr std::array<std::string_view, 1> kMaxLimitNames = {"max_limit"};
// The two limits split the range: 1 to 1000 is accepted on any handle, 1001 to 100000 just on a
// read-only one, and 0 or 100001 is refused on both.
constexpr std::uint64_t kMaxLimitCeiling = 100000;
constexpr std::uint64_t kWritableMaxLimit = 1000;

// The length is passed, so a NUL byte inside the text does not cut it short. Bytes that are not
// valid UTF-8, or a lack of memory, give null with a Python exception set, so callers must test
// the result.
PyObject* to_str(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

// default_limit stays 50 whatever max_limit is given. Executors made through handle_executor share
// these settings and differ in max_limit alone.
cal::CalExecutorConfig handle_executor_config(std::uint64_t max_limit) {
  cal::CalExecutorConfig config;
  config.max_limit = max_limit;
  config.default_limit = 50;
  config.tier1_enabled = true;
  config.allow_destructive = true;
  return config;
}

// Building and wiring happen in one place: the governance object made for actor has to be attached
// to each new executor, and going through here means a replacement made by set_max_limit keeps it.
std::shared_ptr<cal::CalExecutor> handle_executor(std::uint64_t max_limit, const std::string& actor) {
  auto executor = std::make_shared<cal::CalExecutor>(handle_executor_config(max_limit));
  executor->with_governance(std::make_shared<loop_adapter::LoopGovernance>(actor));
  return executor;
}

PyObject* kelno_cal(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    auto borrow = borrow_handle(self);
    // Failures from the binding helpers are already in the Python-side form and pass through as
    // they are; errors from the executor are core errors and need err.
    if (!borrow) return std::unexpected(borrow.error());
    auto bound = bind_args("cal", kQueryNames, 1, args, kwargs);
    if (!bound) return std::unexpected(bound.error());
    auto query = text_arg((*bound)[0], "query");
    if (!query) return std::unexpected(query.error());
    // Copying the shared pointer keeps this executor alive through the unlocked stretch by its own
    // reference. The facade is just referenced, so it depends on the borrow lasting to the end of
    // the call.
    std::shared_ptr<cal::CalExecutor> executor = (*borrow)->executor;
    const auto& facade = (*borrow)->facade;
    auto result = without_gil([&] { return executor->execute(*query, *facade); });
    if (!result) return std::unexpected(err(result.error()));
    PyObject* out = to_str(core::write_sorted(result->payload_json()));
    if (out == nullptr) return python_error_set();
    return out;
  });
}

PyObject* kelno_cal_prepare(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    auto borrow = borrow_handle(self);
    if (!borrow) return std::unexpected(borrow.error());
    auto bound = bind_args("cal_prepare", kQueryNames, 1, args, kwargs);
    if (!bound) return std::unexpected(bound.error());
    auto query = text_arg((*bound)[0], "query");
    if (!query) return std::unexpected(query.error());
    std::shared_ptr<cal::CalExecutor> executor = (*borrow)->executor;
    // Parses through the executor's plan cache without executing the statement or using the
    // facade. The number returned is the cache's length afterwards, so "cached" is a count and not
    // a yes or no: with three plans held, the answer starts with {"cached":3.
    auto prepared = without_gil([&]() -> cal::CalResult<std::size_t> {
      auto parsed = executor->parse_cached(*query);
      if (!parsed) return std::unexpected(std::move(parsed).error());
      return executor->plan_cache_len();
    });
    if (!prepared) return std::unexpected(err(prepared.error()));
    // Fixed member order: cached, then statement.
    std::string out = "{\"cached\":";
    core::append_json_uint(out, *prepared);
    out += ",\"statement\":";
    // The query is echoed as an escaped JSON string, so one that holds a double quote still gives
    // valid JSON.
    core::append_json_string(out, *query);
    out += "}";
    PyObject* text = to_str(out);
    if (text == nullptr) return python_error_set();
    return text;
  });
}

PyObject* kelno_set_max_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    // Exclusive, because the handle's executor is replaced below, while cal and cal_prepare just
    // read it. The replacement comes after all the checks, so a refused value leaves the old
    // executor and its cached plans in use.
    auto borrow = borrow_handle(self, BorrowKind::Exclusive);
    if (!borrow) return std::unexpected(borrow.error());
    auto bound = bind_args("set_max_limit", kMaxLimitNames, 1, args, kwargs);
    if (!bound) return std::unexpected(bound.error());
    auto value = uint64_arg((*bound)[0], "max_limit");
    if (!value) return std::unexpected(value.error());
    const std::uint64_t max_limit = *value;
    if (max_limit == 0 || max_limit > kMaxLimitCeiling) {
      return std::unexpected(err(core::KelnoError::validation("max_limit must be between 1 and " +
                                                              std::to_string(kMaxLimitCeiling))));
    }
    if (max_limit > kWritableMaxLimit) {
      const auto& facade = (*borrow)->facade;
      const bool read_only = without_gil([&] { return facade->is_read_only(); });
      if (!read_only) {
        return std::unexpected(err(core::KelnoError::validation(
            "max_limit above " + std::to_string(kWritableMaxLimit) +
            " needs a handle opened read_only=True: a scan that wide is an analysis read, and only a handle that "
            "can never write is declared for it")));
      }
    }
    // A new executor: its plan cache starts empty.
    (*borrow)->executor = handle_executor(max_limit, (*borrow)->actor);
    Py_RETURN_NONE;
  });
}

}  // namespace kelno::py
