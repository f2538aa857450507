/*
 * Runs an external program as a detector: each request is one child that gets JSON on standard
 * input and answers on standard output. Building a backend splits the command, sends one probe and
 * settles id and kind from the reply; each later detection starts a new child with the same
 * argument list and reads its reply in two steps, syntax and then shape. A child that cannot be
 * run or fails gives a storage error, a UTF-8 reply with unusable content a validation error.
 */
#include "store/governance/command_anonymize.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/anon/detection.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/kelno_error.hpp"
#include "core/process/spawn.hpp"
#include "core/text/unicode.hpp"
#include "store/kelno.hpp"
#include "store/recall/command_line.hpp"

namespace kelno::store {
namespace {

using core::KelnoError;
using core::Result;
using core::anon::Detection;

constexpr std::uint64_t kOutputCap = 64ULL * 1024 * 1024;
constexpr std::chrono::seconds kDeadline{300};

core::Json request(std::string_view op) {
  core::Json r = core::Json::object();
  r["kelno_anonymize"] = 1;
  r["op"] = std::string(op);
  return r;
}

// The "detections" of a reply that is already known to be JSON. A reply
// that is not an object, or has no such member, reads as null. Of a
// repeated member the last one counts.
core::JsonResult<std::vector<Detection>> reply_detections(std::string_view reply) {
  core::JsonCursor c(reply);
  std::optional<std::vector<Detection>> found;
  KELNO_TRY(const core::JsonKind kind, c.peek_kind());
  if (kind == core::JsonKind::Object) {
    KELNO_TRY_VOID(c.begin_object());
    while (true) {
      KELNO_TRY(std::optional<std::string> key, c.next_key());
      if (!key) break;
      if (*key != "detections") {
        KELNO_TRY_VOID(c.skip_value());
        continue;
      }
      // Each repeated list is still read in full, so a malformed earlier one fails the reply even
      // if a later one is well formed. Two good lists of 2 and 5 entries give the 5.
      KELNO_TRY(std::vector<Detection> list, core::anon::read_detections(c));
      found = std::move(list);
    }
  }
  // A missing member is an error, while an empty list is a valid answer with no detections.
  if (!found) return std::unexpected(core::invalid_type("null", "a sequence"));
  return std::move(*found);
}

}  // namespace

// Needs a non-empty argument list, since front() and begin() + 1 rely on a first word; create
// refuses an empty one beforehand. For the words ner and -q the program is ner and the child's
// only argument is -q.
Result<std::string> CommandAnonymize::run(const std::vector<std::string>& argv, const core::Json& request) {
  const std::string& program = argv.front();
  const core::proc::SpawnPolicy policy{
      .env = core::proc::deny_secrets(),
      .cwd = std::nullopt,
      .timeout = kDeadline,
      .max_output_bytes = kOutputCap,
      .inherit_stderr = true,
  };
  auto out = core::proc::run(core::proc::Command{program, {argv.begin() + 1, argv.end()}}, core::write_sorted(request),
                             {}, policy);
  if (!out) return std::unexpected(KelnoError::storage("spawn anonymizer " + program + ": " + out.error().message()));
  // Comes before any use of the output, so what a failed child managed to print is not parsed.
  if (auto verdict = out->failure("anonymizer " + program)) return std::unexpected(KelnoError::storage(*verdict));
  if (!core::is_valid_utf8(out->stdout_bytes))
    return std::unexpected(KelnoError::storage("anonymizer stdout not UTF-8: invalid utf-8 sequence"));
  return std::move(out->stdout_bytes);
}

Result<std::unique_ptr<CommandAnonymize>> CommandAnonymize::create(std::string_view command) {
  std::vector<std::string> argv = split_command(command);
  if (argv.empty()) return std::unexpected(KelnoError::validation("empty anonymizer command"));
  std::string id = argv.front();
  std::string kind = "ner";
  KELNO_TRY(std::string reply, run(argv, request("probe")));
  auto parsed = core::parse_json(reply, core::DuplicateKeys::KeepLast);
  if (!parsed) {
    return std::unexpected(KelnoError::validation(
        "anonymizer probe returned invalid JSON (" + parsed.error().to_string() +
        ") \u2014 refusing the backend at setup rather than failing closed on every covered read"));
  }
  // Valid JSON that is not an object, such as true, keeps both defaults, and so does a member that
  // is not text. A text kind outside the two known ones is refused, because set_anonymizer files
  // the backend under its kind.
  if (parsed->is_object()) {
    if (const auto it = parsed->find("id"); it != parsed->end() && it->is_string()) id = it->get<std::string>();
    if (const auto it = parsed->find("kind"); it != parsed->end() && it->is_string()) {
      kind = it->get<std::string>();
      if (kind != "ner" && kind != "llm") {
        return std::unexpected(KelnoError::validation("anonymizer probe declared unknown kind " +
                                                      core::quote_debug(kind) + " (expected ner or llm)"));
      }
    }
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<CommandAnonymize>(new CommandAnonymize(std::move(argv), std::move(id), std::move(kind)));
}

Result<std::vector<Detection>> CommandAnonymize::detect(std::string_view text) {
  core::Json r = request("detect");
  r["text"] = std::string(text);
  KELNO_TRY(std::string reply, run(argv_, r));
  KELNO_TRY(std::vector<Detection> detections, read_detect_reply(reply, id_));
  for (Detection& d : detections) {
    if (d.detector.empty()) d.detector = id_;
  }
  return detections;
}

Result<std::vector<Detection>> read_detect_reply(std::string_view reply, std::string_view id) {
  // This pass comes first so that reply_detections can take valid JSON for granted and its errors
  // concern the shape alone.
  if (auto syntax = core::parse_buffered(reply); !syntax) {
    return std::unexpected(KelnoError::validation("anonymizer " + std::string(id) +
                                                  " returned invalid JSON: " + syntax.error().to_string()));
  }
  auto detections = reply_detections(reply);
  if (!detections) {
    // The reader's message alone: the offending value is named, its place
    // in the reply is not needed.
    return std::unexpected(KelnoError::validation("anonymizer " + std::string(id) +
                                                  " detections malformed: " + detections.error().message()));
  }
  return std::move(*detections);
}

void set_anonymizer(Kelno& store, std::shared_ptr<core::anon::DetectorBackend> backend) {
  // Copied, because the view from kind() may point into the backend, which is moved away on the
  // next line.
  std::string kind(backend->kind());
  store.anon().detectors.insert_or_assign(std::move(kind), std::move(backend));
}

}  // namespace kelno::store
