/*
 * Turns a list of grain results into ordered groups, counts and SUM/MIN/MAX/AVG values. Grouping
 * only permutes the list; counting and aggregating then walk it through collect_groups and wrap
 * each group in a synthetic grain result, so group rows can be formatted like ordinary grains. For
 * an aggregate, the field value of each grain goes into an Aggregator, which picks the answer in
 * finish. Values that take no part are tallied, and the tallies of several groups are added up for
 * one warning per call.
 */
#include "cal/payload/aggregate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <variant>

#include "cal/cal_warning.hpp"
#include "cal/payload/pipeline.hpp"

namespace kelno::cal::shaping {
namespace {

using Int128 = __int128;

constexpr Int128 kInt128Max = static_cast<Int128>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr Int128 kInt128Min = -kInt128Max - 1;

// None, an exact integer, or a float.
using AggNumber = std::variant<std::monostate, Int128, double>;

struct AggTally {
  std::uint64_t skipped = 0;
  std::uint64_t missing = 0;
};

// Both limits are tested by subtraction before the addition, since signed overflow is undefined
// behaviour. With a = max - 1 and b = 5 the first test sees a > max - 5 and returns max.
Int128 saturating_add(Int128 a, Int128 b) {
  if (b > 0 && a > kInt128Max - b) return kInt128Max;
  if (b < 0 && a < kInt128Min - b) return kInt128Min;
  return a + b;
}

double as_double(const AggNumber& n) {
  if (const auto* i = std::get_if<Int128>(&n)) return static_cast<double>(*i);
  return std::get<double>(n);
}

// Two integers exactly, any other pair as doubles.
int compare_numbers(const AggNumber& a, const AggNumber& b) {
  const auto* ia = std::get_if<Int128>(&a);
  const auto* ib = std::get_if<Int128>(&b);
  // Exact comparison matters above 2^53, where neighbours such as 2^53 and 2^53 + 1 become the
  // same double.
  if (ia && ib) return *ia < *ib ? -1 : (*ib < *ia ? 1 : 0);
  const double x = as_double(a);
  const double y = as_double(b);
  return x < y ? -1 : (y < x ? 1 : 0);
}

// A signed 64-bit integer when it fits, else unsigned 64-bit, else a float.
core::Json integer_json(Int128 v) {
  if (v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(v);
  }
  // v > 0 keeps out integers below the signed range, which the cast would wrap to large positive
  // numbers. So 2^63 comes out unsigned, while 2^64 and -2^63 - 1 become floats.
  if (v > 0 && v <= static_cast<Int128>(std::numeric_limits<std::uint64_t>::max())) {
    return static_cast<std::uint64_t>(v);
  }
  return static_cast<double>(v);
}

core::Json finite_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Accumulates one group, or the whole list, for all four functions at once; only finish looks at
// the function. min and max stay none until the first usable number arrives.
struct Aggregator {
  AggNumber min;
  AggNumber max;
  Int128 int_sum = 0;
  double float_sum = 0.0;
  bool saw_float = false;
  std::uint64_t counted = 0;
  AggTally tally;

  void note(const AggNumber& x) {
    // The none test must come first, as compare_numbers cannot take none. Strict comparison keeps
    // the first of equal values, so 1 followed by 1.0 leaves the integer 1 in both min and max.
    if (std::holds_alternative<std::monostate>(min) || compare_numbers(x, min) < 0) min = x;
    if (std::holds_alternative<std::monostate>(max) || compare_numbers(x, max) > 0) max = x;
  }

  void add(const std::optional<core::Json>& v) {
    if (!v || v->is_null()) {
      ++tally.missing;
    } else if (v->is_number_unsigned()) {
      // The unsigned case stands before is_number_integer, which is true for unsigned values too;
      // read as int64_t, 2^63 would turn negative.
      const Int128 i = static_cast<Int128>(v->get<std::uint64_t>());
      int_sum = saturating_add(int_sum, i);
      ++counted;
      note(i);
    } else if (v->is_number_integer()) {
      const Int128 i = static_cast<Int128>(v->get<std::int64_t>());
      int_sum = saturating_add(int_sum, i);
      ++counted;
      note(i);
    } else if (v->is_number_float()) {
      const double d = v->get<double>();
      // A single NaN or infinity would spoil float_sum for good, so it is turned away before it
      // reaches the sum, the count or note.
      if (!std::isfinite(d)) {
        ++tally.skipped;
        return;
      }
      float_sum += d;
      saw_float = true;
      ++counted;
      note(d);
    } else {
      ++tally.skipped;
    }
  }

  core::Json finish(AggregateFn fn) const {
    auto number_json = [](const AggNumber& n) -> core::Json {
      if (std::holds_alternative<std::monostate>(n)) return nullptr;
      if (const auto* i = std::get_if<Int128>(&n)) return integer_json(*i);
      return std::get<double>(n);
    };
    switch (fn) {
      case AggregateFn::Sum:
        // saw_float decides the result type, not the value of float_sum: 1, 2.0 and -2.0 give the
        // float 1.0 although the floats cancel out. With nothing counted the sum is the integer 0,
        // not null.
        if (saw_float) return finite_or_null(static_cast<double>(int_sum) + float_sum);
        return integer_json(int_sum);
      case AggregateFn::Avg:
        if (counted == 0) return nullptr;
        return finite_or_null((static_cast<double>(int_sum) + float_sum) / static_cast<double>(counted));
      case AggregateFn::Min: return number_json(min);
      case AggregateFn::Max: return number_json(max);
    }
    return nullptr;
  }
};

void warn_tally(const AggTally& tally, AggregateFn fn, const std::string& field, std::uint64_t total,
                std::vector<std::string>& warnings) {
  if (tally.skipped + tally.missing == 0) return;
  const std::string label = std::string(aggregate_upper_name(fn)) + " " + field;
  warnings.push_back(CalWarning::aggregate_partial(label, total, tally.skipped, tally.missing).to_string());
}

// Creation time for ordering groups: "created_at" when it is a number;
// none sorts before every timestamp.
std::optional<double> created_at_of(const CalGrainResult& g) {
  if (!g.fields.is_object()) return std::nullopt;
  auto it = g.fields.find("created_at");
  if (it == g.fields.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Strict "earlier than"; NaN and equal times are never earlier.
bool earlier(const std::optional<double>& a, const std::optional<double>& b) {
  // b is tested first so that two absent times give false; calling each earlier than the other
  // would break the ordering std::stable_sort relies on.
  if (!b) return false;
  if (!a) return true;
  return *a < *b;
}

core::Json group_row_fields(const GrainGroup& group, const std::vector<std::string>& fields,
                            const core::Json* value) {
  core::Json f = core::Json::object();
  f["key"] = group.key;
  f["count"] = static_cast<std::uint64_t>(group.grains.size());
  if (value) f["value"] = *value;
  // Reads the first grain, so with several fields the group must not be empty; any member would
  // do, because all share the group key.
  if (fields.size() > 1) f["keys"] = group_key_parts(*group.grains.front(), fields);
  return f;
}

CalGrainResult group_row(core::Json fields) {
  CalGrainResult row;
  row.hash = "";
  row.grain_type = "group";
  row.score = 0.0;
  row.fields = std::move(fields);
  row.is_deterministic = true;
  return row;
}

std::string join_fields(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i];
  }
  return out;
}

// Numbers of a JSON aggregate value, for ordering group rows.
AggNumber json_number(const core::Json& v) {
  if (v.is_number_unsigned()) return static_cast<Int128>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<Int128>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::monostate{};
}

}  // namespace

std::string_view aggregate_upper_name(AggregateFn function) {
  switch (function) {
    case AggregateFn::Sum: return "SUM";
    case AggregateFn::Min: return "MIN";
    case AggregateFn::Max: return "MAX";
    case AggregateFn::Avg: return "AVG";
  }
  return "SUM";
}

std::vector<CalGrainResult> group_grains_by_field(std::vector<CalGrainResult> grains,
                                                  const std::vector<std::string>& fields,
                                                  std::vector<std::string>& warnings) {
  // any_of over an empty list is false, so without this test an empty input would raise a warning
  // for each field.
  if (!grains.empty()) {
    for (const auto& f : fields) {
      const bool carried = std::any_of(grains.begin(), grains.end(),
                                       [&](const CalGrainResult& g) { return pipeline_value(g, f).has_value(); });
      if (!carried) {
        warnings.push_back(
            CalWarning(CalWarningKind::GroupKeyAbsent, {std::to_string(grains.size()), f}).to_string());
      }
    }
  }
  // Key -> input positions; std::map keeps the keys in byte order.
  std::map<std::string, std::vector<std::size_t>> by_key;
  for (std::size_t i = 0; i < grains.size(); ++i) by_key[group_key_of(grains[i], fields)].push_back(i);

  struct Bucket {
    bool empty_key;
    std::vector<std::size_t> members;
  };
  std::vector<Bucket> buckets;
  buckets.reserve(by_key.size());
  for (auto& [key, members] : by_key) {
    // Sorts positions, not grains. The earliest member, or one without a time, ends up in front,
    // and the bucket sort below reads that one as the group's time.
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return earlier(created_at_of(grains[a]), created_at_of(grains[b]));
    });
    buckets.push_back(Bucket{key.empty(), std::move(members)});
  }
  // No bucket is empty, as by_key gets an entry only together with a position. Equal times keep
  // the byte order of the keys. If A has times 30 and 10 and B has 20, the result is A10, A30,
  // B20.
  std::stable_sort(buckets.begin(), buckets.end(), [&](const Bucket& a, const Bucket& b) {
    return earlier(created_at_of(grains[a.members.front()]), created_at_of(grains[b.members.front()]));
  });
  // Must follow the time sort, which would undo it; being stable, it keeps the time order of the
  // other groups.
  std::stable_partition(buckets.begin(), buckets.end(), [](const Bucket& b) { return !b.empty_key; });

  std::vector<CalGrainResult> out;
  out.reserve(grains.size());
  for (const auto& b : buckets) {
    // Moving is left to the end because the comparators above still read grains. Each position
    // stands in exactly one bucket, so no grain is moved twice.
    for (std::size_t i : b.members) out.push_back(std::move(grains[i]));
  }
  return out;
}

CalResultPayload count_by_fields(const std::vector<CalGrainResult>& grains,
                                 const std::optional<std::vector<std::string>>& group_fields) {
  if (!group_fields) return payload::Count{static_cast<std::uint64_t>(grains.size())};
  auto groups = collect_groups(grains, *group_fields);
  std::stable_sort(groups.begin(), groups.end(), [](const GrainGroup& a, const GrainGroup& b) {
    // Keys break ties: groups b, c, a with sizes 2, 3, 2 come out as c, a, b.
    if (a.grains.size() != b.grains.size()) return a.grains.size() > b.grains.size();
    return a.key < b.key;
  });
  payload::GroupCounts out;
  out.field = join_fields(*group_fields);
  for (const auto& g : groups) out.groups.push_back(group_row(group_row_fields(g, *group_fields, nullptr)));
  out.total_available = out.groups.size();
  return out;
}

CalResultPayload aggregate_by_fields(const std::vector<CalGrainResult>& grains, AggregateFn function,
                                     const std::string& field,
                                     const std::optional<std::vector<std::string>>& group_fields,
                                     std::vector<std::string>& warnings) {
  const auto total = static_cast<std::uint64_t>(grains.size());
  if (!group_fields) {
    Aggregator agg;
    for (const auto& g : grains) agg.add(pipeline_value(g, field));
    warn_tally(agg.tally, function, field, total, warnings);
    return payload::Aggregate{function, field, agg.finish(function), agg.counted, agg.tally.skipped,
                              agg.tally.missing};
  }
  struct Row {
    GrainGroup group;
    core::Json value;
  };
  std::vector<Row> rows;
  AggTally sum;
  for (auto& g : collect_groups(grains, *group_fields)) {
    Aggregator agg;
    for (const auto* grain : g.grains) agg.add(pipeline_value(*grain, field));
    sum.skipped += agg.tally.skipped;
    sum.missing += agg.tally.missing;
    core::Json value = agg.finish(function);
    rows.push_back(Row{std::move(g), std::move(value)});
  }
  const bool ascending = function == AggregateFn::Min;
  std::stable_sort(rows.begin(), rows.end(), [ascending](const Row& a, const Row& b) {
    const AggNumber x = json_number(a.value);
    const AggNumber y = json_number(b.value);
    const bool xn = std::holds_alternative<std::monostate>(x);
    const bool yn = std::holds_alternative<std::monostate>(y);
    // When just one side is null, a goes first exactly if b is that side. For MAX, the values 5,
    // null, 9 come out as 9, 5, null.
    if (xn != yn) return yn;  // null rows last
    if (!xn) {
      const int c = compare_numbers(x, y);
      if (c != 0) return ascending ? c < 0 : c > 0;
    }
    return a.group.key < b.group.key;
  });
  payload::GroupAggregates out;
  out.field = join_fields(*group_fields);
  out.function = function;
  out.path = field;
  for (const auto& r : rows) out.groups.push_back(group_row(group_row_fields(r.group, *group_fields, &r.value)));
  out.total_available = out.groups.size();
  warn_tally(sum, function, field, total, warnings);
  return out;
}

}  // namespace kelno::cal::shaping
