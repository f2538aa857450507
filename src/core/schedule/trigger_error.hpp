#pragma once
// The trigger evaluator's error vocabulary, TRG-E001 to TRG-E012. It lives in
// core because the authoring check of schedules runs in the grain builder,
// below the trigger layer; the trigger layer raises the same values.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelno::core::schedule {

// Declaration order is the order of the code table in trigger_error.cpp.
enum class TriggerErrorKind : std::uint8_t {
  Malformed,             // detail
  WorkflowUnresolved,    // workflow text, detail
  NoConnector,           // trigger, connector name
  ConnectorFailed,       // trigger, detail
  ClaimLost,             // trigger
  ScheduleUnusable,      // schedule text (shown quoted), detail
  UnknownTarget,         // target
  UndeclaredMember,      // trigger, member
  HostNotAllowed,        // trigger, host
  Store,                 // display text of a store error
  BlobContract,          // trigger, detail
  ConnectorCodeRefused,  // trigger, detail
};

class TriggerError {
 public:
  TriggerError(TriggerErrorKind kind, std::string first, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  static TriggerError malformed(std::string detail) {
    return {TriggerErrorKind::Malformed, std::move(detail)};
  }
  static TriggerError workflow_unresolved(std::string workflow, std::string detail) {
    return {TriggerErrorKind::WorkflowUnresolved, std::move(workflow), std::move(detail)};
  }
  static TriggerError schedule_unusable(std::string schedule, std::string detail) {
    return {TriggerErrorKind::ScheduleUnusable, std::move(schedule), std::move(detail)};
  }
  static TriggerError undeclared_member(std::string trigger, std::string member) {
    return {TriggerErrorKind::UndeclaredMember, std::move(trigger), std::move(member)};
  }

  TriggerErrorKind kind() const { return kind_; }
  // "TRG-E001" … "TRG-E012".
  std::string_view code() const;
  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }
  // Code, colon, blank, message.
  std::string to_string() const;

  friend bool operator==(const TriggerError&, const TriggerError&) = default;

 private:
  TriggerErrorKind kind_;
  std::string first_;
  std::string second_;
};

// A text in double quotes with the escapes people expect of a quoted string:
// backslash before `"` and `\`, \t \r \n, and other non-printable characters
// as \u{hex}. Ill-formed UTF-8 bytes are shown as \u{FFFD}.
std::string quote_text(std::string_view text);

}  // namespace kelno::core::schedule
