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
#include "core/json/json_reader.hpp"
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

// A batch's text read an element at a time, each taken apart into its
// item as soon as it is read. What it refuses, and which refusal it
// reports, is what reading the whole text first and then checking every
// element, then authoring every item, gives: a syntax error anywhere, else
// the first element that is no item, else the first item authoring
// refuses. Reads no Python object: it runs on a thread of the write's
// while the interpreter lock is released, over the caller's text, which
// lives and stays as it is for the whole call.
class TextBatchReader final : public cal::BatchReader {
 public:
  TextBatchReader(std::string_view text, const std::optional<std::string>& ns, const std::string& session)
      : cursor_(text), ns_(ns), session_(session) {}

  core::Result<bool> read(std::vector<cal::BatchItem>& out) override {
    if (!begun_) {
      begun_ = true;
      auto kind = cursor_.peek_kind();
      if (!kind) return refuse(err(kind.error()));
      if (*kind != core::JsonKind::Array) return refuse(err(cursor_.invalid_type_here("a sequence")));
      if (auto opened = cursor_.begin_array(); !opened) return refuse(err(opened.error()));
    }
    for (std::size_t taken = 0; taken < kItemsPerRead;) {
      auto more = cursor_.next_element();
      if (!more) return refuse(err(more.error()));
      if (!*more) return end_of_text();
      auto element = cursor_.read_value();
      if (!element) return refuse(err(element.error()));
      const std::size_t i = index_++;
      // Past a refused element the rest is only read, for a syntax error.
      if (malformed_) continue;
      auto item = item_of(*element, i);
      if (!item) {
        malformed_ = std::move(item).error();
        continue;
      }
      if (unauthored_) continue;
      if (auto checked = authoring_check(item->grain_type, item->fields); !checked) {
        unauthored_ = err(checked.error());
        continue;
      }
      out.push_back(std::move(*item));
      ++taken;
    }
    return true;
  }

  // The reader's own refusal, once it has refused.
  std::optional<Failure> refusal;

 private:
  // Enough that the write's first look-ups wait for little of the text.
  static constexpr std::size_t kItemsPerRead = 512;

  core::Result<bool> refuse(Failure failure) {
    refusal = std::move(failure);
    return std::unexpected(core::KelnoError::validation("the batch's text was refused"));
  }

  core::Result<bool> end_of_text() {
    if (auto end = cursor_.finish(); !end) return refuse(err(end.error()));
    if (malformed_) return refuse(std::move(*malformed_));
    if (unauthored_) return refuse(std::move(*unauthored_));
    return false;
  }

  // Taken apart as it is read: the fields move into the item, not copied.
  PyResult<cal::BatchItem> item_of(core::Json& element, std::size_t i) const {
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
    if (auto stamped = stamp_namespace(item.fields, ns_, session_, prefix); !stamped) {
      return std::unexpected(err(stamped.error()));
    }
    return item;
  }

  core::JsonCursor cursor_;
  const std::optional<std::string>& ns_;
  const std::string& session_;
  bool begun_ = false;
  std::size_t index_ = 0;
  // The first element that is no item, and the first item authoring
  // refuses.
  std::optional<Failure> malformed_;
  std::optional<Failure> unauthored_;
};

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

// From this many bytes a batch's text is read on a thread of its own: a
// few hundred items, whose reading outlasts starting the thread.
constexpr std::size_t kReadBesideFrom = 64 * 1024;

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
    // meanwhile; it is read beside the write, which takes each few hundred
    // grains as they are built. Only the finished answer becomes a Python
    // object.
    auto added = without_gil([&]() -> PyResult<std::string> {
      TextBatchReader reader(grains_json, ns, session);
      auto hashes = facade.cal_add_batch_read(reader, grains_json.size() >= kReadBesideFrom);
      if (reader.refusal) return std::unexpected(std::move(*reader.refusal));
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
