#pragma once
// The stamp of the decision model that judged a finding: which backend,
// provider and model answered, whether the answer was calibrated, how long
// it took, the loop stage that asked, and the answers by key.
#include <cstdint>
#include <map>
#include <string>

#include "loop/records/values.hpp"

namespace kelno::loop {

struct JudgedBy {
  std::string backend;
  std::string provider;
  std::string model;
  bool calibrated = false;
  std::uint64_t latency_ms = 0;
  std::string stage;
  std::map<std::string, double> answers;  // a non-finite answer is written as null

  // An object (or positional array; `answers` may be left off) with every
  // key but `answers` required; "struct JudgedBy" names it in type errors.
  static JsonResult<JudgedBy> from_json(const BufferedJson& value);
  // The stored form, keys in byte order.
  Json to_json() const;
};

// Equal when every field is, a NaN answer equal to a NaN answer.
bool operator==(const JudgedBy& a, const JudgedBy& b);

JsonResult<std::optional<JudgedBy>> read_opt_judged_by(const BufferedJson& value);

}  // namespace kelno::loop
