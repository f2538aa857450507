#pragma once
// A detector backend that is a host-supplied program (a named-entity
// recogniser, a model-based detector). One child per request, no shell:
//
//   probe   stdin  {"kelno_anonymize":1,"op":"probe"}
//           stdout any JSON; an object may name "id" (text) and "kind"
//                  ("ner" or "llm"); everything else is ignored
//   detect  stdin  {"kelno_anonymize":1,"op":"detect","text":…}
//           stdout {"detections":[…]}, each an object or a 3–5 element
//                  array (start, end, category[, confidence[, detector]])
//
// The child inherits the host's environment minus every registered secret
// name, its standard error goes to the host's, its output is kept up to
// 64 MiB and it is killed after 300 s. The probe runs once, when the
// backend is built, so a broken command is refused at setup rather than
// failing every covered read later. Holds no mutable state.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/anon/scan.hpp"
#include "core/json/json_value.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

class CommandAnonymize final : public core::anon::DetectorBackend {
 public:
  // Splits `command` at white space and probes it. Defaults: the program
  // word as id, kind "ner".
  static core::Result<std::unique_ptr<CommandAnonymize>> create(std::string_view command);

  // One child with `request` (compact JSON) on standard input; its standard
  // output.
  static core::Result<std::string> run(const std::vector<std::string>& argv, const core::Json& request);

  std::string_view kind() const override { return kind_; }
  std::string_view id() const override { return id_; }
  // Detections in the order of the reply; an unnamed detector becomes the
  // backend's id. Offsets are checked by the scan, not here.
  core::Result<std::vector<core::anon::Detection>> detect(std::string_view text) override;

 private:
  CommandAnonymize(std::vector<std::string> argv, std::string id, std::string kind)
      : argv_(std::move(argv)), id_(std::move(id)), kind_(std::move(kind)) {}

  std::vector<std::string> argv_;
  std::string id_;
  std::string kind_;
};

// The detections of a detect reply, in the order of the reply: JSON, then
// its "detections" member read by the detection reader (of a repeated
// member the last one counts). The refusal's message names what is wrong.
core::Result<std::vector<core::anon::Detection>> read_detect_reply(std::string_view reply, std::string_view id);

// Installs `backend` under its kind; one of the same kind is replaced.
void set_anonymizer(Kelno& store, std::shared_ptr<core::anon::DetectorBackend> backend);

}  // namespace kelno::store
