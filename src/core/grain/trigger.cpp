/*
 * Writes triggers to record fields, reads them back, and tells whether a trigger has the fields
 * its kind needs. Reading and writing are independent of that test: to_trigger and write_fields
 * accept an incoherent trigger, and incoherence has to be called separately. Values equal to
 * certain defaults are not written, and to_trigger restores them by starting from a new Trigger
 * and overwriting only what it can read. strip_grain_scheme is a helper for callers that need the
 * bare workflow reference, since the record keeps it as given.
 */
#include "core/grain/trigger.hpp"

#include <array>

#include "core/record/grain_body.hpp"
#include "core/text/fill.hpp"
#include "core/text/trim.hpp"

namespace kelno::core {
namespace {

// Each name's index is the value of its enumerator, and both parse_name and as_str rely on it.
// "polling" at index 3 is TriggerKind::Polling; a name inserted in the middle without the same
// change to the enum would shift every later kind.
constexpr std::array<std::string_view, 8> kKindNames{
    "interval", "schedule", "once", "polling", "memory", "webhook", "manual", "composite"};
constexpr std::array<std::string_view, 3> kConcurrencyNames{"forbid", "allow", "replace"};
constexpr std::array<std::string_view, 3> kCatchupNames{"last", "none", "all"};

template <class E, std::size_t N>
std::optional<E> parse_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Absent, empty and white-space-only text all count as missing.
bool blank(const std::optional<std::string>& s) { return !s || trim_white_space(*s).empty(); }

// Only the text is lowered, so the prefix must be passed in lower case; an upper-case letter in it
// could never match.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<TriggerKind> parse_trigger_kind(std::string_view name) {
  return parse_name<TriggerKind>(kKindNames, name);
}
std::optional<TriggerConcurrency> parse_trigger_concurrency(std::string_view name) {
  return parse_name<TriggerConcurrency>(kConcurrencyNames, name);
}
std::optional<TriggerCatchup> parse_trigger_catchup(std::string_view name) {
  return parse_name<TriggerCatchup>(kCatchupNames, name);
}
std::string_view as_str(TriggerKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view as_str(TriggerConcurrency c) {
  return kConcurrencyNames[static_cast<std::size_t>(c)];
}
std::string_view as_str(TriggerCatchup c) { return kCatchupNames[static_cast<std::size_t>(c)]; }

// Reports one problem at a time, in a fixed order: the workflow first, then the needs of the kind.
// Fields that belong to another kind are not reported, so an interval trigger that also carries a
// cron text passes.
std::optional<std::string> Trigger::incoherence() const {
  if (trim_white_space(workflow).empty()) return "a trigger must name the workflow it starts";
  switch (kind) {
    case TriggerKind::Interval:
    case TriggerKind::Polling:
      // Zero is refused like an absent value. A polling trigger with neither interval nor
      // connector gets the interval message first.
      if (!interval_secs || *interval_secs == 0)
        return fill("a {} trigger needs a non-zero interval_secs", {as_str(kind)});
      if (kind == TriggerKind::Polling && blank(connector))
        return "a polling trigger needs a connector name";
      break;
    case TriggerKind::Schedule:
      if (blank(cron)) return "a schedule trigger needs a cron expression";
      break;
    case TriggerKind::Once:
      if (!at_ms) return "a once trigger needs at_ms";
      break;
    case TriggerKind::Memory:
      if (!predicate) return "a memory trigger needs a predicate";
      break;
    case TriggerKind::Composite:
      // Checked before the predicate, so a composite with one member and no predicate reports the
      // member count.
      if (members.size() < 2) return "a composite trigger needs at least two members";
      if (!predicate) return "a composite trigger needs a predicate over its members";
      break;
    case TriggerKind::Webhook:
    case TriggerKind::Manual:
      break;
  }
  return std::nullopt;
}

Result<void> Trigger::write_fields(GrainBody& body) const {
  body.put_text("kind", as_str(kind));
  // As held: the reference is neither trimmed nor stripped in the record.
  body.put_text("workflow", workflow);
  if (connector) body.put_text("connector", *connector);
  if (connector_tool) body.put_text("connector_tool", *connector_tool);
  if (scope) body.put_text("scope", *scope);
  body.put_bool("enabled", enabled);
  // Empty lists and maps write no key, and an absent key reads back as empty, so the two states
  // are one.
  if (!dedup_key.empty()) body.put_text_list("dedup_key", dedup_key);
  if (interval_secs) body.put_u64("interval_secs", *interval_secs);
  if (cron) body.put_text("cron", *cron);
  if (at_ms) body.put_i64("at_ms", *at_ms);
  if (predicate) body.put_json("predicate", *predicate);
  if (!members.empty()) {
    std::vector<std::pair<std::string, MsgValue>> entries;
    entries.reserve(members.size());
    // Member names are data chosen by the trigger's author, not fixed field names, which is why
    // they go through data_keyed_map instead of a record.
    for (const auto& [name, ref] : members) entries.emplace_back(name, body.text(ref));
    body.put("members", body.data_keyed_map(std::move(entries)));
  }
  if (correlate) body.put_text("correlate", *correlate);
  if (context_query) body.put_text("context_query", *context_query);
  if (window_ms) body.put_i64("window_ms", *window_ms);
  // The defaults (forbid, last) are not written.
  if (concurrency != TriggerConcurrency::Forbid) body.put_text("concurrency", as_str(concurrency));
  if (catchup != TriggerCatchup::Last) body.put_text("catchup", as_str(catchup));
  if (config) body.put_json_compacted("config", *config);
  return {};
}

std::string_view strip_grain_scheme(std::string_view reference) {
  std::string_view t = trim_white_space(reference);
  // The prefix is 13 characters long, so > 13 demands at least one character after it; >= 8 does
  // the same for the 7 of "sha256:". " SHA256:ab " gives "ab", while a bare "sha256:" comes back
  // whole. Only one prefix is removed: "sha256:sha256:ab" gives "sha256:ab".
  if (t.size() > 13 && starts_with_ascii_ci(t, "grain:sha256:")) return t.substr(13);
  if (t.size() >= 8 && starts_with_ascii_ci(t, "sha256:")) return t.substr(7);
  return t;
}

}  // namespace kelno::core

namespace kelno::core {

Result<Trigger> to_trigger(const DeserializedGrain& g) {
  if (g.grain_type != GrainType::Trigger)
    return std::unexpected(KelnoError::validation("not a Trigger grain"));
  auto str = [&](std::string_view name) -> std::optional<std::string> {
    auto v = g.get_str(name);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  TriggerKind kind = TriggerKind::Interval;
  // A missing or unknown kind becomes Interval. Such a trigger may then fail incoherence for want
  // of interval_secs.
  if (auto k = g.get_str("kind")) kind = parse_trigger_kind(*k).value_or(TriggerKind::Interval);
  Trigger t(kind, str("workflow").value_or(std::string()));
  t.connector = str("connector");
  t.scope = str("scope");
  t.cron = str("cron");
  t.correlate = str("correlate");
  t.context_query = str("context_query");
  t.connector_tool = str("connector_tool");
  if (auto e = g.get_bool("enabled")) t.enabled = *e;
  // Elements that are not strings are skipped and the order of the rest is kept.
  if (const auto* d = g.find("dedup_key"); d != nullptr && d->is_array())
    for (const auto& e : *d)
      if (e.is_string()) t.dedup_key.push_back(e.get<std::string>());
  // A larger number is left absent instead of being cut: 4294967296 would turn into 0 in 32 bits.
  if (auto n = g.get_u64("interval_secs"); n && *n <= 0xFFFFFFFFull)
    t.interval_secs = static_cast<std::uint32_t>(*n);
  t.at_ms = g.get_i64("at_ms");
  t.window_ms = g.get_i64("window_ms");
  if (const auto* p = g.find("predicate")) t.predicate = *p;
  if (const auto* c = g.find("config")) t.config = *c;
  if (const auto* m = g.find("members"); m != nullptr && m->is_object())
    for (auto it = m->begin(); it != m->end(); ++it)
      if (it->is_string()) t.members.insert_or_assign(it.key(), it->get<std::string>());
  // "forbid" and unknown names need no branch, since both end at the default already set. The same
  // holds for "last" below.
  if (auto c = g.get_str("concurrency")) {
    if (*c == "allow") t.concurrency = TriggerConcurrency::Allow;
    if (*c == "replace") t.concurrency = TriggerConcurrency::Replace;
  }
  if (auto c = g.get_str("catchup")) {
    if (*c == "none") t.catchup = TriggerCatchup::None;
    if (*c == "all") t.catchup = TriggerCatchup::All;
  }
  g.fill_common_scalars(t.common());
  return t;
}

}  // namespace kelno::core
