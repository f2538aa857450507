// The written form of an anonymization policy. Its bytes are stored and
// hashed into mapping ids: members in declaration order, optional members
// only when non-empty, true or present, min_confidence in its shortest
// 32-bit digits.
#include "core/anon/anon_policy.hpp"
#include "core/anon/anon_json.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::core::anon {
namespace {

// An empty list is written as `[]`, which the members that are present in every policy rely on.
void write_strings(JsonTextWriter& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const std::string& s : items) w.string(s);
  w.end_array();
}

}  // namespace

// The maps iterate in key order, so categories added as "b" then "a" are written as "a" then "b"
// and give the same bytes. Vectors keep their own order, so reordering terms, rules or detectors
// changes the output and whatever is hashed from it.
std::string AnonPolicy::to_json() const {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.key("mode").string(mode);
  w.key("categories").begin_object();
  for (const auto& [category, action] : categories) w.key(category).string(action);
  w.end_object();
  w.key("default_action").string(default_action);
  w.key("custom_terms");
  write_strings(w, custom_terms);
  if (!term_sets.empty()) {
    w.key("term_sets").begin_object();
    for (const auto& [name, terms] : term_sets) {
      w.key(name);
      write_strings(w, terms);
    }
    w.end_object();
  }
  if (!co_occurrence.empty()) {
    w.key("co_occurrence").begin_array();
    for (const CoOccurrence& rule : co_occurrence) {
      w.begin_object();
      w.key("when").string(rule.when);
      w.key("near").string(rule.near);
      // Written even when it equals the default of 120, so a rule read without a distance comes
      // back with one.
      w.key("within_chars").unsigned_integer(rule.within_chars);
      w.key("as_category").string(rule.as_category);
      w.end_object();
    }
    w.end_array();
  }
  w.key("scope").string(scope);
  w.key("placeholder").string(placeholder);
  // Plain widening of 0.7F to double would print digits such as 0.699999988; the shortest form
  // gives 0.7.
  w.key("min_confidence").floating(widen_shortest(min_confidence));
  w.key("detectors");
  write_strings(w, detectors);
  // False is left out, not written as false, and reading restores it from the default.
  if (vault) w.key("vault").boolean(true);
  if (vault_ttl_days) w.key("vault_ttl_days").floating(*vault_ttl_days);
  // Presence decides, not content: an empty reason that was set is still written.
  if (because) w.key("because").string(*because);
  if (!known.empty()) {
    w.key("known").begin_array();
    for (const KnownIdentity& identity : known) {
      w.begin_object();
      w.key("value").string(identity.value);
      w.key("category").string(identity.category);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return out;
}

}  // namespace kelno::core::anon
