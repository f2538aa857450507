/*
 * Pins the exact text that the float formatters, the string escaper and the JSON writers produce,
 * and checks that the reader accepts that text and gives the same values back. Expected results
 * are mostly literals compared byte for byte, so a changed digit, escape or key order fails here.
 * The string escaper is also compared with a slow reference that handles one character at a time,
 * over random texts. The tests share only the two constants for NaN and infinity and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/json/float_format.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct FloatCase {
  double value;
  const char* json;     // stored and hashed form
  const char* plain;    // printed form
  const char* debug;    // diagnostic form
  const char* message;  // found-value form in reader messages
};

// The rows sit on both sides of each switch to exponent form. 1e15 is still written out in the
// stored form and 1e16 is not; 0.00001 is still written out in the stored and message forms, while
// the debug form already gives 1e-5. Only the stored form puts a plus sign in a positive exponent
// and turns non-finite values into null.
TEST(JsonFloatFormat, LayoutsAgreeWithTheirThresholds) {
  const FloatCase cases[] = {
      {5.0, "5.0", "5", "5.0", "5.0"},
      {0.25, "0.25", "0.25", "0.25", "0.25"},
      {-2.5, "-2.5", "-2.5", "-2.5", "-2.5"},
      {0.0, "0.0", "0", "0.0", "0.0"},
      {-0.0, "-0.0", "-0", "-0.0", "-0.0"},
      {1e15, "1000000000000000.0", "1000000000000000", "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e+16", "10000000000000000", "1e16", "1e16"},
      {1.5e16, "1.5e+16", "15000000000000000", "1.5e16", "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e+17", "123456789012345680", "1.2345678901234568e17",
       "1.2345678901234568e17"},
      {1e21, "1e+21", "1000000000000000000000", "1e21", "1e21"},
      {0.00001, "0.00001", "0.00001", "1e-5", "0.00001"},
      {0.0001, "0.0001", "0.0001", "0.0001", "0.0001"},
      {0.000001, "1e-6", "0.000001", "1e-6", "1e-6"},
      {1.5e-7, "1.5e-7", "0.00000015", "1.5e-7", "1.5e-7"},
      {-1.5e-7, "-1.5e-7", "-0.00000015", "-1.5e-7", "-1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004",
       "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308", nullptr, "1.7976931348623157e308",
       "1.7976931348623157e308"},
      {5e-324, "5e-324", nullptr, "5e-324", "5e-324"},
      {kNaN, "null", "NaN", "NaN", "NaN"},
      {kInf, "null", "inf", "inf", "inf"},
      {-kInf, "null", "-inf", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    // The stored form labels a failing row. The NaN and both infinity rows all show "null" here,
    // so tell them apart by the other texts in the failure.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(format_json_float(c.value), c.json);
    // A null plain text marks the two extremes whose plain form runs to hundreds of characters;
    // the next test checks those by length and digits.
    if (c.plain != nullptr) {
      EXPECT_EQ(format_float_plain(c.value), c.plain);
    }
    EXPECT_EQ(format_float_debug(c.value), c.debug);
    EXPECT_EQ(format_float_message(c.value), c.message);
  }
}

TEST(JsonFloatFormat, PlainFormOfExtremesHasNoExponent) {
  const std::string max = format_float_plain(1.7976931348623157e308);
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  // After the 17 shortest round-trip digits come 292 zeros (309 - 17). The exact binary value
  // would go on with other digits, so this pins zero padding.
  EXPECT_EQ(max.find_first_not_of('0', 17), std::string::npos);
  const std::string tiny = format_float_plain(5e-324);
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  // "0.", then 323 zeros, then the single digit 5 in the 324th decimal place: 326 characters.
  EXPECT_EQ(tiny.size(), 2u + 323u + 1u);
  EXPECT_EQ(tiny.back(), '5');
}

TEST(JsonFloatFormat, JsonLayoutReadsBackToTheSameDouble) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the value under test is really
  // 9007199254740992. The last two entries are the smallest normal and the smallest subnormal
  // double.
  const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-300, 9007199254740993.0, 1e-5, 123.456e20,
                           std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min()};
  for (const double v : values) {
    auto back = parse_json(format_json_float(v));
    ASSERT_TRUE(back.has_value()) << format_json_float(v);
    EXPECT_EQ(back->get<double>(), v) << format_json_float(v);
  }
}

TEST(JsonStringEscape, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string text;
    const char* written;
  };
  const Case cases[] = {
      {"a\tb\"c\x01", R"("a\tb\"c\u0001")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x1f\x0b", R"("\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(JsonStringEscape, IllFormedUtf8IsReplacedSoOutputStaysJson) {
  std::string out;
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape. The final 0xC3 opens a two-byte sequence that never ends.
  append_json_string(out, "a\xFF" "b\xC3");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  EXPECT_TRUE(parse_json(out).has_value());
}

// One byte or one code point at a time, as the escape rules read.
std::string escaped_one_at_a_time(std::string_view text) {
  std::string out = "\"";
  // The loop header does not advance pos: decode_utf8 moves it for bytes from 0x80 up, and the
  // ASCII path steps by one.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      const std::size_t start = pos;
      const char32_t cp = decode_utf8(text, pos);
      // 0xFFFD comes back both for ill-formed input and for a real U+FFFD in the text. Both are
      // written as the same three bytes, so they need no telling apart. How many replacements a
      // broken sequence yields depends on how far decode_utf8 moved pos.
      out.append(cp == 0xFFFD ? std::string_view("\xEF\xBF\xBD") : text.substr(start, pos - start));
      continue;
    }
    ++pos;
    const char* named = byte == '"' ? "\\\"" : byte == '\\' ? "\\\\" : byte == 0x08 ? "\\b" : byte == 0x09 ? "\\t"
                      : byte == 0x0A ? "\\n" : byte == 0x0C ? "\\f" : byte == 0x0D ? "\\r" : nullptr;
    if (named != nullptr) {
      out.append(named);
    } else if (byte < 0x20) {
      // Backslash, u, four digits and the terminator take 7 of the 8 bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", byte);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  out.push_back('"');
  return out;
}

TEST(JsonStringEscape, LongPlainRunsAndEveryOtherByteAgreeWithTheRules) {
  // Texts built from pieces that land anywhere in an 8-byte stride: plain
  // runs, escapes, well-formed and ill-formed UTF-8, U+FFFD itself.
  const std::vector<std::string> pieces = {"a", "plain text ", "0123456789abcdef", "\"", "\\", "\n", "\x1f",
                                           std::string(1, '\0'), "\x7f", " ", "~", "\xC3\xA9", "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xFF", "\xC3", "\xE2\x82",
                                           "\xED\xA0\x80", "\x80"};
  std::mt19937 rng(99);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 24)(rng);
    // Neighbouring pieces can join into something new: "\xC3" followed by "\x80" is a well-formed
    // U+00C0, though each alone is ill-formed.
    for (int k = 0; k < n; ++k) text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    // Starting from a non-empty string shows that the escaper appends and leaves earlier content
    // alone.
    std::string out = "x";
    append_json_string(out, text);
    ASSERT_EQ(out, "x" + escaped_one_at_a_time(text)) << testing::PrintToString(text);
  }
}

TEST(JsonWriter, SortedFormOrdersKeysByBytes) {
  Json v = Json::object();
  v["value"] = 1;
  v["kind"] = "comparison";
  v["field"] = "a";
  v["comparator"] = "eq";
  v["ab"] = 1;
  v["a"] = 2;
  v["B"] = 3;
  v["\xC3\xA9"] = 4;  // non-ASCII sorts after every ASCII key
  v["z"] = 5;
  // Bytes must compare as unsigned: 'B' (0x42) comes before 'a' (0x61), and 0xC3 after 'z' (0x7A).
  // Signed comparison would put 0xC3 first.
  EXPECT_EQ(write_sorted(v),
            "{\"B\":3,\"a\":2,\"ab\":1,\"comparator\":\"eq\",\"field\":\"a\",\"kind\":\"comparison\","
            "\"value\":1,\"z\":5,\"\xC3\xA9\":4}");
}

TEST(JsonWriter, OrderedFormKeepsInsertionOrderAndSortedFormResortsIt) {
  OrderedJson cond = OrderedJson::object();
  cond["kind"] = "comparison";
  cond["field"] = "confidence";
  cond["comparator"] = "gte";
  OrderedJson value = OrderedJson::object();
  value["kind"] = "number";
  value["value"] = 0.5;
  cond["value"] = value;
  EXPECT_EQ(write_ordered(cond),
            R"({"kind":"comparison","field":"confidence","comparator":"gte","value":{"kind":"number","value":0.5}})");
  // The nested object's keys are already in byte order, so it reads the same in both forms; only
  // the outer keys move.
  EXPECT_EQ(write_sorted(cond),
            R"({"comparator":"gte","field":"confidence","kind":"comparison","value":{"kind":"number","value":0.5}})");
}

TEST(JsonWriter, ScalarsAndNesting) {
  Json v = Json::array();
  v.push_back(nullptr);
  v.push_back(true);
  v.push_back(false);
  // The integer limits must keep every digit, which a detour through double would lose.
  v.push_back(std::numeric_limits<std::int64_t>::min());
  v.push_back(std::numeric_limits<std::uint64_t>::max());
  v.push_back(5.0);
  v.push_back(kNaN);
  v.push_back(Json::array());
  v.push_back(Json::object());
  EXPECT_EQ(write_sorted(v), "[null,true,false,-9223372036854775808,18446744073709551615,5.0,null,[],{}]");
}

TEST(JsonWriter, SortedTextReadsBackToTheSameText) {
  // The text is already in the writer's own spelling, with sorted keys, no spaces and 1e+16 rather
  // than 1e16. That is why both the sorted and the ordered writer can return it unchanged.
  const std::string text =
      "{\"a\":[1,-2,18446744073709551615,2.5,1e+16,1e-6,-0.0,true,null],"
      "\"b\":{\"\\u0001\\t\\\"\":\"\xC3\xA9/\x7f\"},\"c\":\"\"}";
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  EXPECT_EQ(write_sorted(*parsed), text);
  auto ordered = parse_ordered_json(text);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(write_ordered(*ordered), text);
}

TEST(JsonTextWriter, StreamsARecordInDeclarationOrder) {
  std::string out = "prefix:";
  JsonTextWriter w(out);
  // These keys come out as alpha, zeta through sorted(), while keys given to key() keep the order
  // of the calls.
  Json fields = {{"zeta", 1}, {"alpha", "x"}};
  w.begin_object()
      .key("type").string("exists")
      .key("exists").boolean(false)
      .key("score").floating(1.0)
      .key("count").unsigned_integer(3)
      .key("delta").integer(-4)
      .key("fields").sorted(fields)
      .key("list").begin_array().null().floating(kInf).begin_object().end_object().end_array()
      .key("empty").begin_array().end_array()
      .end_object();
  // Checked once the outermost object is closed, with no container left open.
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(out,
            R"(prefix:{"type":"exists","exists":false,"score":1.0,"count":3,"delta":-4,)"
            R"("fields":{"alpha":"x","zeta":1},"list":[null,null,{}],"empty":[]})");
}

}  // namespace
}  // namespace kelno::core
