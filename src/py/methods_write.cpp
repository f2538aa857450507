// The grain write methods: add, add_fact, add_batch, supersede. Each builds
// the fields object with the interpreter lock held, then hands it to one
// facade write with the lock released; the facade checks the right, runs
// the ingress transforms, builds the typed grain and stores it.
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cal/builder/build_grain.hpp"
#include "cal/builder/grain_sink.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "core/json/json_writer.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "py/validated_add.hpp"

namespace kelno::py {
namespace {

// The grain builder files a grain whose namespace is not a text under the
// default namespace, and an empty namespace names nothing: both would store
// the grain somewhere the caller did not ask for, so both are refused.
core::Result<void> require_namespace(const core::Json& fields, std::string_view prefix) {
  auto it = fields.find("namespace");
  if (it != fields.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return {};
  const std::string got = it == fields.end() ? std::string("nothing") : core::write_sorted(*it);
  return std::unexpected(core::KelnoError::validation(
      std::string(prefix) + "the grain's \"namespace\" must be a non-empty text, got " + got +
      " — pass ns= or write the namespace as a string"));
}

// A fields object that names its namespace keeps it; otherwise the call's
// ns, or the session namespace, is stamped in. Either way it must then be a
// non-empty text.
core::Result<void> stamp_namespace(core::Json& fields, const std::optional<std::string>& ns,
                                   const std::string& session, std::string_view prefix = {}) {
  if (!fields.contains("namespace")) fields["namespace"] = resolve_ns(ns, session);
  return require_namespace(fields, prefix);
}

// Triggers are validated as authored (run id, NUL bytes, the kind's fields,
// the envelope, the schedule) before the facade sees them, so a bad trigger
// is reported before the caller's right is. Only the exact name "trigger".
// One check for add and add_batch, so a batch stores nothing add refuses.
core::Result<void> authoring_check(std::string_view grain_type, const core::Json& fields) {
  if (grain_type != "trigger") return {};
  KELNO_TRY_VOID(cal::build_grain_from_json(grain_type, fields, cal::ValidateTriggerOnly{}));
  return {};
}

// A batch's parsed text and its grains, each stamped with its namespace.
// The items' fields are moved out of `parsed`, which keeps the rest of
// each element until both are freed together.
struct BatchInput {
  core::Json parsed;
  std::vector<cal::BatchItem> items;
};

// Reads no Python object, so it runs with the interpreter lock released.
PyResult<BatchInput> batch_items(std::string_view grains_json, const std::optional<std::string>& ns,
                                 const std::string& session) {
  BatchInput input;
  KELNO_TRY(input.parsed, parse_json_array(grains_json));
  core::Json& grains = input.parsed;
  std::vector<cal::BatchItem>& items = input.items;
  items.reserve(grains.size());
  for (std::size_t i = 0; i < grains.size(); ++i) {
    // Taken apart as it is read: the fields move into the item, not copied.
    core::Json& element = grains[i];
    const core::Json* kind = nullptr;
    if (element.is_object()) {
      auto it = element.find("grain_type");
      if (it == element.end()) it = element.find("type");
      if (it != element.end()) kind = &*it;
    }
    if (kind == nullptr || !kind->is_string()) {
      return std::unexpected(err_message("grain " + std::to_string(i) + ": missing 'grain_type'"));
    }
    auto fields = element.find("fields");
    if (fields == element.end() || !fields->is_object()) {
      return std::unexpected(err_message("grain " + std::to_string(i) + ": missing 'fields' object"));
    }
    cal::BatchItem item{kind->get<std::string>(), std::move(*fields)};
    const std::string prefix = "grain " + std::to_string(i) + ": ";
    if (auto stamped = stamp_namespace(item.fields, ns, session, prefix); !stamped) {
      return std::unexpected(err(stamped.error()));
    }
    items.push_back(std::move(item));
  }
  return input;
}

// The stored addresses as a JSON array of hex texts.
std::string hashes_json(const std::vector<core::Hash>& hashes) {
  std::string out;
  // Each address: 64 hex digits, two quotes and a comma.
  out.reserve(2 + 67 * hashes.size());
  core::JsonTextWriter writer(out);
  writer.begin_array();
  for (const core::Hash& hash : hashes) writer.string(hash.to_hex());
  writer.end_array();
  return out;
}

constexpr std::array<std::string_view, 3> kGrainAddNames = {"grain_type", "fields_json", "ns"};
constexpr std::array<std::string_view, 6> kAddFactNames = {"subject",    "relation", "object",
                                                           "confidence", "ns",       "idempotent"};
constexpr std::array<std::string_view, 2> kAddBatchNames = {"grains_json", "ns"};
constexpr std::array<std::string_view, 4> kSupersedeNames = {"old_hash", "grain_type", "fields_json", "ns"};

}  // namespace

core::Result<core::Hash> validated_cal_add(const cal::KelnoFacade& facade, std::string_view grain_type,
                                           const core::Json& fields) {
  KELNO_TRY_VOID(authoring_check(grain_type, fields));
  return facade.cal_add(grain_type, fields);
}

PyObject* kelno_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("add", kGrainAddNames, 2, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string grain_type, text_arg(a[0], "grain_type"));
    KELNO_TRY(std::string fields_json, text_arg(a[1], "fields_json"));
    KELNO_TRY(auto ns, optional_nfc_text_arg(a[2], "ns"));
    KELNO_TRY(core::Json fields, parse_json_object(fields_json));
    if (auto stamped = stamp_namespace(fields, ns, handle->ns); !stamped) return std::unexpected(err(stamped.error()));
    const cal::KelnoFacade& facade = *handle->facade;
    auto added = without_gil([&] { return validated_cal_add(facade, grain_type, fields); });
    if (!added) return std::unexpected(err(added.error()));
    return py_hash(*added);
  });
}

PyObject* kelno_add_fact(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("add_fact", kAddFactNames, 3, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string subject, text_arg(a[0], "subject"));
    KELNO_TRY(std::string relation, text_arg(a[1], "relation"));
    KELNO_TRY(std::string object, text_arg(a[2], "object"));
    double confidence = 0.9;
    if (a[3] != nullptr) {
      KELNO_TRY(confidence, float_arg(a[3], "confidence"));
    }
    KELNO_TRY(auto ns, optional_nfc_text_arg(a[4], "ns"));
    KELNO_TRY(bool idempotent, bool_arg(a[5], "idempotent", false));

    core::Json fields = core::Json::object();
    fields["subject"] = std::move(subject);
    fields["relation"] = std::move(relation);
    fields["object"] = std::move(object);
    // A confidence that is not finite is out of range like 1.5 is; storing
    // the default instead would record a value the caller never gave.
    if (!std::isfinite(confidence)) {
      return std::unexpected(err(core::KelnoError::validation(
          "confidence must be between 0.0 and 1.0, got " + std::string(std::isnan(confidence) ? "NaN"
                                                                        : confidence > 0  ? "inf"
                                                                                          : "-inf"))));
    }
    fields["confidence"] = confidence;
    fields["namespace"] = resolve_ns(ns, handle->ns);
    if (auto named = require_namespace(fields, {}); !named) return std::unexpected(err(named.error()));

    const cal::KelnoFacade& facade = *handle->facade;
    auto added = without_gil([&]() -> core::Result<core::Hash> {
      if (!idempotent) return facade.cal_add("fact", fields);
      KELNO_TRY(auto outcome, facade.cal_add_if_novel("fact", fields));
      return outcome.first;
    });
    if (!added) return std::unexpected(err(added.error()));
    return py_hash(*added);
  });
}

PyObject* kelno_add_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("add_batch", kAddBatchNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string_view grains_json, text_view_arg(a[0], "grains_json"));
    KELNO_TRY(auto ns, optional_nfc_text_arg(a[1], "ns"));
    const std::string session = handle->ns;
    const cal::KelnoFacade& facade = *handle->facade;
    // A batch's text is megabytes: it is read, taken apart and answered
    // with the interpreter lock released, so the host's other threads run
    // meanwhile. Only the finished answer becomes a Python object.
    auto added = without_gil([&]() -> PyResult<std::string> {
      KELNO_TRY(BatchInput input, batch_items(grains_json, ns, session));
      for (const cal::BatchItem& item : input.items) {
        if (auto checked = authoring_check(item.grain_type, item.fields); !checked) {
          return std::unexpected(err(checked.error()));
        }
      }
      // Thousands of small allocations, freed while the write's commit
      // waits for the disk rather than after it.
      const std::function<void()> release = [&] {
        core::Json().swap(input.parsed);
        std::vector<cal::BatchItem>().swap(input.items);
      };
      auto hashes = facade.cal_add_batch(input.items, release);
      if (!hashes) return std::unexpected(err(hashes.error()));
      return hashes_json(*hashes);
    });
    if (!added) return std::unexpected(std::move(added).error());
    return py_str(*added);
  });
}

PyObject* kelno_supersede(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("supersede", kSupersedeNames, 3, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string old_hex, text_arg(a[0], "old_hash"));
    KELNO_TRY(std::string grain_type, text_arg(a[1], "grain_type"));
    KELNO_TRY(std::string fields_json, text_arg(a[2], "fields_json"));
    KELNO_TRY(auto ns, optional_nfc_text_arg(a[3], "ns"));
    // The address is checked before the fields are looked at.
    auto old_hash = core::Hash::from_hex(old_hex);
    if (!old_hash) return std::unexpected(err(old_hash.error()));
    KELNO_TRY(core::Json fields, parse_json_object(fields_json));
    if (auto stamped = stamp_namespace(fields, ns, handle->ns); !stamped) return std::unexpected(err(stamped.error()));

    const cal::KelnoFacade& facade = *handle->facade;
    auto added = without_gil([&] { return facade.cal_supersede(*old_hash, grain_type, fields); });
    if (!added) return std::unexpected(err(added.error()));
    return py_hash(*added);
  });
}

}  // namespace kelno::py
