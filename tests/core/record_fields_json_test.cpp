// The field map streamed from a record as JSON text must be byte for byte
// what the decoded grain's fields are written as, and must refuse exactly
// the records the decoder refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "core/json/json_writer.hpp"
#include "core/record/grain_reader.hpp"
#include "record_test_util.hpp"
#include "test_data_dir.hpp"

namespace kelno::core {
namespace {

using testing::from_hex;
using testing::kFactHeader;
using testing::record;

const std::string kFieldsFixture = std::string(KELNO_TEST_DATA_DIR) + "/core/fixtures/grain_records.txt";

// The decoder's answer as text: its fields gathered into one value tree and
// written in the value form; "refused" when it fails.
std::string through_tree(const std::vector<std::uint8_t>& bytes) {
  auto grain = deserialize_blob(std::span<const std::uint8_t>(bytes));
  if (!grain) return "refused";
  Json object = Json::object();
  for (const auto& [name, value] : grain->fields) object[name] = value;
  return write_sorted(object);
}

std::string streamed(const std::vector<std::uint8_t>& bytes) {
  std::string out = "prefix";
  if (!append_fields_json(out, std::span<const std::uint8_t>(bytes))) {
    return out == "prefix" ? "refused" : "refused, but wrote " + out;
  }
  return out.starts_with("prefix") ? out.substr(6) : "lost the prefix: " + out;
}

void expect_same(const std::vector<std::uint8_t>& bytes) {
  EXPECT_EQ(streamed(bytes), through_tree(bytes)) << testing::to_hex(bytes);
}

std::vector<std::vector<std::uint8_t>> fixture_records() {
  std::ifstream in(kFieldsFixture);
  std::vector<std::vector<std::uint8_t>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, address, hex;
    fields >> name >> address >> hex;
    out.push_back(from_hex(hex));
  }
  return out;
}

TEST(RecordFieldsJsonTest, EveryKindOfStoredRecordReadsAsItsDecodedFields) {
  const auto records = fixture_records();
  ASSERT_FALSE(records.empty());
  for (const auto& bytes : records) {
    ASSERT_NE(through_tree(bytes), "refused");
    expect_same(bytes);
  }
}

TEST(RecordFieldsJsonTest, HandMadeBodiesAndDefects) {
  const std::vector<std::string> bodies = {
      "80",
      // bin, a string that is not UTF-8, float32, int8, uint64 max, int16 5
      "86 a1 62 c4 02 de ad a1 73 a2 ff fe a1 66 ca 3f c0 00 00 a1 69 d0 fe"
      " a1 75 cf ff ff ff ff ff ff ff ff a1 6b d1 00 05",
      // keys expanded by place: related_to, edges, content_refs, context
      "88 a1 74 a4 66 61 63 74 a3 64 64 6b 01 a5 6e 6f 64 65 73 01"
      " a2 72 74 91 83 a2 72 6c 01 a1 68 02 a1 77 03"
      " a5 65 64 67 65 73 91 81 a3 6d 78 63 01"
      " a2 63 72 91 81 a1 75 01"
      " a2 65 72 91 81 a2 76 69 01"
      " a3 63 74 78 83 a2 69 62 01 a1 73 02 a1 7a 81 a2 69 62 03",
      // a short and a full key naming one field: the later wins, either way round
      "82 a3 64 64 6b 01 a9 64 65 64 75 70 5f 6b 65 79 02",
      "82 a9 64 65 64 75 70 5f 6b 65 79 02 a3 64 64 6b 01",
      // repeated keys in a nested map; a key that is not UTF-8 reads as ""
      "81 a1 7a 83 a1 62 01 a1 61 02 a1 62 03",
      "82 a1 ff 01 a0 02",
      // negative fixint, int64 min, float64 with an exponent, escapes in texts
      "83 a1 6e e0 a1 6d d3 80 00 00 00 00 00 00 00 a1 66 cb 3e 45 79 8e e2 30 8c 3a",
      "81 a1 71 a6 22 5c 0a 01 7f 2f",
      // str8 and a key needing escapes
      "81 a2 22 5c d9 03 61 62 63",
      // defects the decoder refuses
      "91 80",
      "07",
      "80 00",
      "81 01 02",
      "81 a1 61 81 c4 01 00 02",
      "81 a1 61 d4 01 00",
      "81 a1 61 c7 01 05 00",
      "81 a1 61 cb 7f f8 00 00 00 00 00 00",
      "81 a1 61 ca 7f 80 00 00",
      "81 a1 61 91 ca ff 80 00 00",
      "a5 61 62",
      "c1",
  };
  for (const std::string& body : bodies) expect_same(record(kFactHeader, body));
  for (const char* header : {"84 00 01 00 00 00 00 00 00", "02 00 01 00 00 00 00 00 00",
                             "01 00 00 00 00 00 00 00 00", "01 00 0d 00 00 00 00 00 00"}) {
    expect_same(record(header, "81 a1 61 01"));
  }
  expect_same(from_hex("01 00 01 00 00 00 00 00 00"));
}

TEST(RecordFieldsJsonTest, LargeMapsWithRepeatedKeys) {
  for (int n : {31, 33, 200}) {
    // map16 of n entries "k<i mod 13>": i, in reverse key order.
    std::vector<std::uint8_t> bytes = from_hex(kFactHeader);
    bytes.insert(bytes.end(), {0xDE, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)});
    for (int i = n - 1; i >= 0; --i) {
      const std::string key = "k" + std::to_string(i % 13);
      bytes.push_back(static_cast<std::uint8_t>(0xA0 | key.size()));
      bytes.insert(bytes.end(), key.begin(), key.end());
      bytes.insert(bytes.end(), {0xCD, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF)});
    }
    SCOPED_TRACE(n);
    expect_same(bytes);
  }
}

// Random bodies: keys drawn from short keys, full names and plain texts (so
// that expansions collide and repeat), values of every encoding, nested a
// few levels, now and then a defect.
class BodyGen {
 public:
  explicit BodyGen(std::uint32_t seed) : rng_(seed) {}

  std::vector<std::uint8_t> record() {
    std::vector<std::uint8_t> out = from_hex(kFactHeader);
    const int n = pick(0, 9);
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
    for (int i = 0; i < n; ++i) {
      key(out, true);
      value(out, 0);
    }
    return out;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  void text(std::vector<std::uint8_t>& out, std::string_view s) {
    if (s.size() < 32 && pick(0, 3) > 0) {
      out.push_back(static_cast<std::uint8_t>(0xA0 | s.size()));
    } else {
      out.push_back(0xD9);
      out.push_back(static_cast<std::uint8_t>(s.size()));
    }
    out.insert(out.end(), s.begin(), s.end());
  }

  void key(std::vector<std::uint8_t>& out, bool top) {
    static const std::vector<std::string> kTop = {
        "c", "confidence", "ca", "s", "subject", "o", "t", "ddk", "dedup_key", "ctx", "context",
        "cctx", "tcfg", "rt", "related_to", "edges", "cr", "er", "nodes", "zeta", "\xC3\xA9", "\xFF", ""};
    static const std::vector<std::string> kNested = {"h", "rl", "w", "u", "m", "mt", "mxc", "ib", "s",
                                                     "a", "B", "\xC3\xA0", "int:x", "\xFE", ""};
    const auto& pool = top ? kTop : kNested;
    text(out, pool[static_cast<std::size_t>(pick(0, static_cast<int>(pool.size()) - 1))]);
  }

  void be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  void value(std::vector<std::uint8_t>& out, int depth) {
    const int kind = pick(0, depth < 3 ? 17 : 13);
    std::uniform_int_distribution<std::uint64_t> any;
    switch (kind) {
      case 0: out.push_back(static_cast<std::uint8_t>(pick(0, 0x7F))); break;
      case 1: out.push_back(static_cast<std::uint8_t>(pick(0xE0, 0xFF))); break;
      case 2: out.push_back(static_cast<std::uint8_t>(0xC0 + pick(0, 1) * 2 + pick(0, 1))); break;
      case 3: {
        const int w = pick(0, 3);
        out.push_back(static_cast<std::uint8_t>(0xCC + w));
        be(out, any(rng_), 1 << w);
        break;
      }
      case 4: {
        const int w = pick(0, 3);
        out.push_back(static_cast<std::uint8_t>(0xD0 + w));
        be(out, any(rng_), 1 << w);
        break;
      }
      case 5: {
        // Mostly finite; a NaN or infinity now and then is refused.
        const float f = pick(0, 20) == 0 ? INFINITY : std::uniform_real_distribution<float>(-1e6F, 1e6F)(rng_);
        out.push_back(0xCA);
        be(out, std::bit_cast<std::uint32_t>(f), 4);
        break;
      }
      case 6: {
        const double d = pick(0, 20) == 0 ? NAN : std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_), pick(-80, 80));
        out.push_back(0xCB);
        be(out, std::bit_cast<std::uint64_t>(d), 8);
        break;
      }
      case 7: text(out, "plain"); break;
      case 8: text(out, "quote \" back \\ nl \n tab \t bell \x07 \xC3\xA9 \xE2\x82\xAC /"); break;
      case 9: text(out, "bad \xC3 utf"); break;
      case 10: text(out, std::string(static_cast<std::size_t>(pick(0, 60)), 'x')); break;
      case 11: {
        const int n = pick(0, 4);
        out.push_back(0xC4);
        out.push_back(static_cast<std::uint8_t>(n));
        for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(pick(0, 255)));
        break;
      }
      case 12:
        if (pick(0, 10) == 0) {
          out.insert(out.end(), {0xD4, 0x01, 0x00});  // an extension: refused
        } else {
          out.push_back(0xC0);
        }
        break;
      case 13: text(out, ""); break;
      case 14:
      case 15: {
        const int n = pick(0, 4);
        out.push_back(static_cast<std::uint8_t>(0x90 | n));
        for (int i = 0; i < n; ++i) value(out, depth + 1);
        break;
      }
      default: {
        const int n = pick(0, 5);
        if (pick(0, 3) == 0) {
          out.push_back(0xDE);
          be(out, static_cast<std::uint64_t>(n), 2);
        } else {
          out.push_back(static_cast<std::uint8_t>(0x80 | n));
        }
        for (int i = 0; i < n; ++i) {
          key(out, false);
          value(out, depth + 1);
        }
        break;
      }
    }
  }

  std::mt19937 rng_;
};

TEST(RecordFieldsJsonTest, RandomBodiesReadAsTheirDecodedFields) {
  BodyGen gen(20261215);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    const auto bytes = gen.record();
    if (through_tree(bytes) != "refused") ++accepted;
    expect_same(bytes);
    if (HasFailure()) return;
  }
  EXPECT_GT(accepted, 1000);
}

TEST(RecordFieldsJsonTest, DamagedRecordsAreRefusedOrReadAlike) {
  std::mt19937 rng(7);
  for (const auto& original : fixture_records()) {
    for (int i = 0; i < 60; ++i) {
      auto bytes = original;
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng);
      bytes[at] = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng));
      expect_same(bytes);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kelno::core
