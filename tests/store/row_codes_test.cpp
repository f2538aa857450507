// The coarse codes bound the exact kernel's similarity (1 - distance) of
// every regular row, on data where the bound is easy to break: rows nearly
// parallel to the query, rows that differ in one unit of the last place,
// very small and very large lengths, and widths where the query codes must
// shrink to keep the integer lanes from overflowing.
#include "store/vector/row_codes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "store/vector/cosine_kernel.hpp"

namespace kelno::store {
namespace {

double kernel_similarity(const std::vector<float>& row, const std::vector<float>& query) {
  return 1.0 - cosine_from_parts(lane_dot(row.data(), query.data(), row.size()), lane_norm2(row.data(), row.size()),
                                 lane_norm2(query.data(), query.size()));
}

// Rows and queries around one direction, so that similarities crowd near 1
// where a loose bound would show.
std::vector<float> near(const std::vector<float>& base, float spread, float scale, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(base.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = (base[i] + spread * normal(rng)) * scale;
  return v;
}

TEST(RowCodes, BoundsHoldTheExactSimilarity) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  for (std::size_t dim : {1U, 3U, 16U, 17U, 384U, 1000U, 70000U}) {
    // Parts of at least a half keep every length inside the covered range.
    std::vector<float> base(dim);
    for (float& x : base) x = normal(rng) + std::copysign(0.5F, normal(rng));
    RowCodes codes(dim);
    std::vector<std::vector<float>> rows;
    const std::size_t count = dim > 10000 ? 8 : 200;
    for (std::size_t r = 0; r < count; ++r) {
      const float spread = r % 4 == 0 ? 1.0F : (r % 4 == 1 ? 1e-3F : 1e-6F);
      const float scale = r % 3 == 0 ? 1e-13F : (r % 3 == 1 ? 1.0F : 1e11F);
      rows.push_back(near(base, spread, scale, rng));
    }
    // Parts of one size and a sign pattern round to codes almost without a
    // residue: there only the slack for the float sums holds the bound.
    std::vector<float> signs(dim);
    for (std::size_t i = 0; i < dim; ++i) signs[i] = (i * 7 + dim) % 3 == 0 ? -0.3F : 0.3F;
    rows.push_back(signs);
    for (float s : {1.0F, 1.0001F, 3.0F}) {
      rows.push_back(signs);
      for (std::size_t i = 0; i < dim; i += 2) rows.back()[i] *= s;
    }
    // One unit of the last place apart.
    rows.push_back(base);
    rows.push_back(base);
    rows.back()[0] = std::nextafter(rows.back()[0], 10.0F);
    for (const auto& row : rows) codes.append(row);
    ASSERT_EQ(codes.rows(), rows.size());

    for (int q = 0; q < 7; ++q) {
      const std::vector<float> query =
          q == 0 ? base : (q == 6 ? signs : near(base, q % 2 == 0 ? 1e-4F : 0.5F, q < 3 ? 1.0F : 1e-12F, rng));
      const auto code = codes.encode(query);
      ASSERT_TRUE(code.has_value()) << dim;
      std::size_t tight = 0;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        ASSERT_TRUE(codes.regular(r)) << dim << " row " << r;
        const double exact = kernel_similarity(rows[r], query);
        const SimilarityBounds b = codes.bounds(*code, r);
        EXPECT_LE(b.low, exact) << dim << " row " << r << " query " << q;
        EXPECT_GE(b.high, exact) << dim << " row " << r << " query " << q;
        if (b.high - b.low < 0.05) ++tight;
      }
      // A bound that holds by being wide would make the first pass useless.
      EXPECT_EQ(tight, rows.size()) << dim;
    }
    // Four at a time gives the single-row bounds.
    const auto code = codes.encode(base);
    const std::size_t four[4] = {0, 5, rows.size() - 1, 5};
    SimilarityBounds out[4];
    codes.bounds4(*code, four, out);
    for (int i = 0; i < 4; ++i) {
      const SimilarityBounds one = codes.bounds(*code, four[i]);
      EXPECT_EQ(out[i].low, one.low);
      EXPECT_EQ(out[i].high, one.high);
    }
  }
}

TEST(RowCodes, RowsAndQueriesOutsideTheBoundAreLeftToTheExactScan) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> v;
    bool regular;
  };
  const std::vector<Case> cases = {
      {"plain", {1, 2, 3}, true},
      {"zero", {0, 0, 0}, false},
      {"infinite", {1, inf, 0}, false},
      {"not a number", {nan, 1, 0}, false},
      {"too short", {1e-20F, 0, 0}, false},
      {"too long", {1e20F, 1, 0}, false},
      {"shortest covered", {1e-15F, 1e-15F, 0}, true},
      {"subnormal parts", {1e-14F, 1e-40F, 0}, true},
  };
  RowCodes codes(3);
  for (const Case& c : cases) codes.append(c.v);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(codes.regular(i), cases[i].regular) << cases[i].name;
    EXPECT_EQ(codes.encode(cases[i].v).has_value(), cases[i].regular) << cases[i].name;
  }
  EXPECT_FALSE(codes.encode(std::vector<float>{1, 2}).has_value()) << "another width";
}

TEST(RowCodes, KernelsAgree) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> byte(-127, 127);
  std::uniform_int_distribution<int> word(-32767, 32767);
  // Strides of an odd number of sixteen-value blocks end in a half block of
  // the widest kernel; at 1,536 values of one sign the sum passes 32 bits.
  for (std::size_t stride : {16U, 48U, 64U, 400U, 1536U}) {
    std::vector<std::int8_t> a(stride), b(stride);
    std::vector<std::int16_t> q(stride);
    const bool one_sign = stride == 1536;
    for (std::size_t i = 0; i < stride; ++i) {
      a[i] = static_cast<std::int8_t>(byte(rng));
      b[i] = static_cast<std::int8_t>(i % 2 == 0 || one_sign ? 127 : -127);
      q[i] = static_cast<std::int16_t>(one_sign ? 32767 : i % 3 == 0 ? word(rng) : (i % 2 == 0 ? 32767 : -32767));
    }
    std::int64_t plain = 0;
    std::int64_t extreme = 0;
    for (std::size_t i = 0; i < stride; ++i) {
      plain += std::int64_t{a[i]} * q[i];
      extreme += std::int64_t{b[i]} * q[i];
    }
    if (one_sign) {
      ASSERT_GT(extreme, std::int64_t{std::numeric_limits<std::int32_t>::max()});
    }
    EXPECT_EQ(code_dot(a.data(), q.data(), stride), plain) << stride;
    const std::int8_t* rows[4] = {a.data(), b.data(), b.data(), a.data()};
    std::int64_t four[4];
    code_dot4(rows, q.data(), stride, four);
    EXPECT_EQ(four[0], plain);
    EXPECT_EQ(four[1], extreme);
    EXPECT_EQ(four[2], extreme);
    EXPECT_EQ(four[3], plain);
  }
}

}  // namespace
}  // namespace kelno::store
