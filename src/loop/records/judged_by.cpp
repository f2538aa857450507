/*
 * Moves the record of a judging model between its JSON form and memory, and compares two such
 * records. Reading goes through one table of fields, in which each key is tied to a member and to
 * the reader for its value. Writing builds the object by hand, so a new member needs an entry in
 * the table, a key in the writer and a term in the comparison.
 */
#include "loop/records/judged_by.hpp"

#include <array>

namespace kelno::loop {
namespace {

JsonResult<std::map<std::string, double>> read_answers(const BufferedJson& value) {
  return rec::read_text_map<read_f64>(value);
}

// Plain == is false for NaN against NaN, so without the second half a record holding a NaN answer
// would not even equal itself.
bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

JsonResult<JudgedBy> JudgedBy::from_json(const BufferedJson& value) {
  using J = JudgedBy;
  static constexpr std::array fields = {
      rec::field<&J::backend, rec::read_string>("backend"),
      rec::field<&J::provider, rec::read_string>("provider"),
      rec::field<&J::model, rec::read_string>("model"),
      rec::field<&J::calibrated, rec::read_bool>("calibrated"),
      rec::field<&J::latency_ms, rec::read_u64>("latency_ms"),
      rec::field<&J::stage, rec::read_string>("stage"),
      rec::field<&J::answers, read_answers>("answers", rec::Missing::Default),
  };
  return rec::read_struct(value, "JudgedBy", fields);
}

Json JudgedBy::to_json() const {
  Json answers_json = Json::object();
  for (const auto& [k, v] : answers) answers_json[k] = float_value(v);
  return Json{{"backend", backend},       {"provider", provider}, {"model", model},
              {"calibrated", calibrated}, {"latency_ms", latency_ms}, {"stage", stage},
              {"answers", std::move(answers_json)}};
}

bool operator==(const JudgedBy& a, const JudgedBy& b) {
  if (a.backend != b.backend || a.provider != b.provider || a.model != b.model || a.calibrated != b.calibrated ||
      a.latency_ms != b.latency_ms || a.stage != b.stage || a.answers.size() != b.answers.size())
    return false;
  // The sizes are known to be equal here, so j cannot run past its end. Both maps iterate in key
  // order, so equal maps line up pair by pair and the first mismatch settles it.
  for (auto i = a.answers.begin(), j = b.answers.begin(); i != a.answers.end(); ++i, ++j)
    if (i->first != j->first || !same_number(i->second, j->second)) return false;
  return true;
}

JsonResult<std::optional<JudgedBy>> read_opt_judged_by(const BufferedJson& value) {
  return rec::read_optional<JudgedBy::from_json>(value);
}

}  // namespace kelno::loop
