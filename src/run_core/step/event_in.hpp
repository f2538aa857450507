#pragma once
// The input events of one step. Every outside fact reaches the step machine
// as one of these; the events of a call are applied in list order.
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json/json_value.hpp"
#include "run_core/journal_key.hpp"
#include "run_core/outcome.hpp"

namespace kelno::run_core::step {

struct EventIn {
  struct Start {
    core::Json input;
  };
  struct Clock {
    std::uint64_t clock_ms = 0;
  };
  struct EffectDone {
    JournalKey key;
    EffectOutcome outcome;
  };
  struct AskAnswered {
    std::string tool_call_id;
    EffectOutcome outcome;
  };
  struct Cancel {
    std::string by;
    std::string reason;
  };
  struct Redispatch {
    std::string tool_call_id;
  };
  struct Inbox {
    core::Json message;
  };
  struct Resumed {};
  struct PauseRequested {};
  using Variant =
      std::variant<Start, Clock, EffectDone, AskAnswered, Cancel, Redispatch, Inbox, Resumed, PauseRequested>;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, EventIn> && std::is_constructible_v<Variant, V>)
  EventIn(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  Variant value;
};

}  // namespace kelno::run_core::step
