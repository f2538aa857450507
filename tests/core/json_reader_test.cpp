/*
 * Pins the JSON reader at three levels: whole documents parsed into a tree, a buffered form that
 * keeps duplicates and member order, and a cursor that a record reader drives value by value.
 * Error texts are compared whole, so wording, line and column are all part of what the tests hold
 * fixed. The last tests cover the typed field helpers and the messages they build, which carry a
 * position only once one has been added.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/json/buffered_json.hpp"
#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"

namespace kelno::core {
namespace {

// Gives a fixed word on success, so a text that should have been refused shows up as a plain
// mismatch and error() is never called on a good result.
std::string parse_error(std::string_view text) {
  auto r = parse_json(text);
  if (r.has_value()) return "parsed";
  return r.error().to_string();
}

TEST(JsonReaderSyntax, MessagesCarryLineAndColumn) {
  // The column counts the bytes of the current line read so far, normally including the offending
  // one: in "[1,]" the bracket is byte 4. At the end of input it is the number of bytes on the
  // line, so empty text gives column 0.
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-123456789e301", "number out of range at line 1 column 14"},
      {"0.01e311", "number out of range at line 1 column 8"},
      // An exponent at the edge of 64 bits: the check of its sign must not
      // overflow.
      {"1e9223372036854775807", "number out of range at line 1 column 21"},
      {"1e0000000000000000000009223372036854775807", "number out of range at line 1 column 42"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},      // overlong
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[1,\r\n 2,\r\n]", "trailing comma at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonReaderSyntax, NestingBudgetAllows127OpenContainers) {
  // The limit is on containers open at once, not on their total: 127 may be open, and the 128th
  // bracket is refused at its own column.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // Each level is 5 bytes long, so the 128th brace is byte 127 * 5 + 1 = 636, which equals 128 * 5
  // - 4. The text is never closed, so the limit must be reported on opening, before the end of
  // input is met.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column " + std::to_string(128 * 5 - 4));
}

TEST(JsonReaderValues, NumbersKeepTheirClass) {
  // The values sit on both sides of each integer limit. 18446744073709551615 is the largest
  // unsigned 64-bit value and stays an integer; one more becomes a float. The same happens one
  // below the smallest signed value. A fraction or an exponent makes a float even for a whole
  // number such as 2e1.
  const auto whole = parse_json(
      "[0,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,"
      "-0,1.0,2e1,1000e-330,-1e-400,0.000000000000000000000000000000000000000000000000000000000000000000001]");
  // The streamed error() runs only if the assertion fails, so it isn't called on a good result.
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  const Json& a = *whole;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_EQ(a[2].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(a[3].is_number_integer());
  EXPECT_EQ(a[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());  // negative zero is not a negative integer
  // The sign has to be tested by itself, because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(a[5].get<double>()));
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_EQ(a[7].get<double>(), 20.0);
  // Too small a number is not an error, unlike too large a one: 1000e-330 is below the smallest
  // double and becomes zero, and -1e-400 becomes zero with its sign kept.
  EXPECT_EQ(a[8].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(a[9].get<double>()));
  EXPECT_EQ(a[10].get<double>(), 1e-69);
}

TEST(JsonReaderValues, StringEscapesDecode) {
  const auto v = parse_json(R"(["\"\\\/\b\f\n\r\t","\u00e9\u20ac","\ud83d\ude00","a\u0000b"])");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  // U+00E9 takes two bytes in UTF-8 and U+20AC three. The surrogate pair in the next element joins
  // into U+1F600, which takes four, rather than two separately encoded halves.
  EXPECT_EQ((*v)[1], "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ((*v)[2], "\xF0\x9F\x98\x80");
  // The length is given because a plain literal would end at the zero byte and compare only "a".
  EXPECT_EQ((*v)[3].get<std::string>(), std::string("a\0b", 3));
}

// Strings made of random pieces (plain runs of every length, escapes,
// multi-byte characters), each piece known raw and decoded, so the value
// and the place of a planted defect are known without reading the text:
// a control byte, a byte that starts no UTF-8 sequence, or a missing closing
// quote, at any offset, since plain bytes are read several at a time.
TEST(JsonReaderValues, RandomStringsReadAsTheirPiecesSay) {
  struct Piece {
    std::string raw, decoded;
  };
  const std::vector<Piece> fixed = {{"\\\"", "\""},    {"\\\\", "\\"},        {"\\n", "\n"},
                                    {"\\u00e9", "\xC3\xA9"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
                                    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, {"~", "~"}, {" ", " "}};
  // The seed is constant, so each run builds the same strings and a failure can be repeated.
  std::mt19937 rng(20261231);
  // Leaves out the double quote and the backslash, which would end the string or start an escape
  // and so make the raw and decoded text differ.
  const std::string plain = "abcXYZ019 !#$%&'()*+,-./:;<=>?@[]^_`{|}~";
  for (int round = 0; round < 4000; ++round) {
    std::string raw = "\"";
    std::string decoded;
    const int pieces = static_cast<int>(rng() % 12);
    for (int p = 0; p < pieces; ++p) {
      if (rng() % 3 == 0) {
        const Piece& piece = fixed[rng() % fixed.size()];
        raw += piece.raw;
        decoded += piece.decoded;
      } else {
        // Runs of 0 to 19 bytes, so escapes and defects fall at many different offsets from the
        // start of the string.
        const std::size_t n = rng() % 20;
        for (std::size_t i = 0; i < n; ++i) {
          const char c = plain[rng() % plain.size()];
          raw += c;
          decoded += c;
        }
      }
    }
    // 0 leaves the string whole, 1 plants a control byte, 2 a byte that is not UTF-8, and 3 leaves
    // off the closing quote.
    const int defect = static_cast<int>(rng() % 4);
    std::string expected;
    if (defect == 0) {
      raw += '"';
    } else if (defect == 3) {
      expected = "EOF while parsing a string at line 1 column " + std::to_string(raw.size());
    } else {
      // Planted where the text so far ends, then more plain text and the quote.
      const char bad = defect == 1 ? static_cast<char>(1 + rng() % 9) : '\xFF';
      raw += bad;
      // The size is taken after the bad byte is added and before the tail, so the column is that
      // of the bad byte itself.
      expected = (defect == 1 ? std::string("control character (\\u0000-\\u001F) found while parsing a string")
                              : std::string("invalid unicode code point")) +
                 " at line 1 column " + std::to_string(raw.size());
      raw += "tail of plain text\"";
    }
    SCOPED_TRACE(raw);
    auto v = parse_json(raw);
    // An empty expectation means that no defect was planted.
    if (expected.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().to_string();
      EXPECT_EQ(v->get<std::string>(), decoded);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().to_string(), expected);
    }
  }
}

TEST(JsonReaderDuplicates, RefusedByDefaultOrLastWins) {
  const std::string text = R"({"a":1,"b":{"c":1,"c":2}})";
  auto refused = parse_json(text);
  ASSERT_FALSE(refused.has_value());
  // Column 22 is the colon after the second "c": the key and its colon are read before the
  // duplicate is reported. The check also reaches into nested objects.
  EXPECT_EQ(refused.error().to_string(), "duplicate field `c` at line 1 column 22");
  auto kept = parse_json(text, DuplicateKeys::KeepLast);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)["b"]["c"], 2);
  auto ordered = parse_ordered_json(R"({"z":1,"a":2,"z":3})", DuplicateKeys::KeepLast);
  ASSERT_TRUE(ordered.has_value());
  // The repeated key keeps its first place in the order and takes the last value.
  EXPECT_EQ(ordered->begin().key(), "z");
  EXPECT_EQ((*ordered)["z"], 3);
}

TEST(JsonReaderBuffered, CaptureKeepsDocumentOrderDuplicatesAndNumberClasses) {
  auto v = parse_buffered(R"({"b":1,"a":-2,"b":2.5,"n":null,"l":[true,"x"]})");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const auto* members = v->if_object();
  ASSERT_NE(members, nullptr);
  // Both "b" members are kept, so the count is five and not four.
  ASSERT_EQ(members->size(), 5u);
  EXPECT_EQ((*members)[0].first, "b");
  // The accessors return a pointer that is null for another number class, so 1 must be held as
  // unsigned, -2 as signed and 2.5 as a float.
  EXPECT_EQ(*(*members)[0].second.if_unsigned(), 1u);
  EXPECT_EQ(*(*members)[1].second.if_signed(), -2);
  EXPECT_EQ(*(*members)[2].second.if_float(), 2.5);
  EXPECT_TRUE((*members)[3].second.is_null());
  // The capture accepts duplicates, and the lookup refuses them only for the key asked for: "a" is
  // still found although "b" repeats. An absent key is a success holding a null pointer, not an
  // error.
  EXPECT_EQ(find_unique_member(*members, "b").error().to_string(), "duplicate field `b`");
  EXPECT_EQ(*find_unique_member(*members, "a").value(), BufferedJson::integer(-2));
  EXPECT_EQ(find_unique_member(*members, "zz").value(), nullptr);
  EXPECT_EQ(check_no_duplicate_members(*members).error().to_string(), "duplicate field `b`");
  // Turning the capture into a tree lets the last duplicate win, so "b" is 2.5.
  EXPECT_EQ(v->to_json(), Json::parse(R"({"a":-2,"b":2.5,"n":null,"l":[true,"x"]})"));

  // A parsed tree's capture visits keys in byte order.
  const auto from_tree = BufferedJson::from_json(Json::parse(R"({"z":1,"a":[2],"m":-1})"));
  const auto& tree_members = *from_tree.if_object();
  EXPECT_EQ(tree_members[0].first, "a");
  EXPECT_EQ(tree_members[2].first, "z");
  // The keys are sorted a, m, z, so index 1 is "m" with its negative number.
  EXPECT_NE(tree_members[1].second.if_signed(), nullptr);
}

// A record reader that consumes a list in place and reports positions.
JsonResult<std::vector<std::string>> read_names(JsonCursor& cursor) {
  std::vector<std::string> names;
  // The cursor must be taken through the text in order: open the array, ask for an element, open
  // the object, ask for a key, then consume that key's value before asking for the next. The first
  // error ends the reading and is handed up unchanged.
  if (auto r = cursor.begin_array(); !r) return std::unexpected(r.error());
  while (true) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // The argument is the wording used after "expected" when the element is not an object.
    if (auto r = cursor.begin_object("struct QueryParam"); !r) return std::unexpected(r.error());
    // Declared anew for each object, and optional so that an absent name differs from an empty
    // one.
    std::optional<std::string> name;
    while (true) {
      auto key = cursor.next_key();
      // Two layers are tested in turn: the outer one is empty on a read error, the inner one once
      // the object has ended.
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == "name") {
        // Checked before the value is read, so the position is just after the key's colon. The
        // message has no position of its own; locate adds the cursor's.
        if (name) return std::unexpected(cursor.locate(duplicate_field("name")));
        auto s = cursor.read_string();
        if (!s) return std::unexpected(s.error());
        name = std::move(*s);
      } else if (auto skip = cursor.skip_value(); !skip) {
        return std::unexpected(skip.error());
      }
    }
    // Can only be decided after the closing brace, so that is the place reported: column 24 for
    // the "default" case below.
    if (!name) return std::unexpected(cursor.locate(missing_field("name")));
    names.push_back(std::move(*name));
  }
  return names;
}

std::string read_record(std::string_view text) {
  // Returns the names, each followed by a semicolon, or the text of the first error. An empty
  // result stands for an empty list as well as for a record with no "params".
  JsonCursor cursor(text);
  if (auto r = cursor.begin_object(); !r) return r.error().to_string();
  std::string out;
  while (true) {
    auto key = cursor.next_key();
    if (!key) return key.error().to_string();
    if (!*key) break;
    if (**key == "params") {
      // The same cursor is passed on, so columns and nesting depth keep counting from the start of
      // the record.
      auto names = read_names(cursor);
      if (!names) return names.error().to_string();
      for (const auto& n : *names) out += n + ";";
    } else if (auto skip = cursor.skip_value(); !skip) {
      return skip.error().to_string();
    }
  }
  // Without this call the x after {"params":[]} would go unnoticed, since the loop stops at the
  // closing brace.
  if (auto end = cursor.finish(); !end) return end.error().to_string();
  return out;
}

TEST(JsonCursor, ReadsAValueInPlaceInsideARecord) {
  struct Case {
    const char* text;
    const char* result;
  };
  // A scalar of the wrong type is read first and reported at its last byte: null ends at column
  // 14. A list found where a string belongs is reported before its bracket is taken, hence column
  // 19 and not 20.
  const Case cases[] = {
      {R"({"q":1,"params":[{"name":"a"},{"x":[{}],"name":"b"}],"t":"z"})", "a;b;"},
      {R"({"params":[]})", ""},
      {R"({"params":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"params":[{"default":1}]})", "missing field `name` at line 1 column 24"},
      {R"({"params":[{"name":5}]})", "invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"params":[{"name":"a\tb","name":"c"}]})", "duplicate field `name` at line 1 column 33"},
      {R"({"params":[{"name":[1]}]})", "invalid type: sequence, expected a string at line 1 column 19"},
      {R"({"params":["x"]})", "invalid type: string \"x\", expected struct QueryParam at line 1 column 14"},
      {R"({"params":[{"name":"a"},]})", "trailing comma at line 1 column 25"},
      {R"({"params":[{"name":"a"}] extra)", "expected `,` or `}` at line 1 column 26"},
      {R"({"params":[]} x)", "trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_record(c.text), c.result) << c.text;
}

TEST(JsonCursor, SharesOneNestingBudgetAcrossTheRecord) {
  // The record's own brace counts too: 125 brackets make 126 open containers, while 127 make 128.
  // The refused bracket follows 5 bytes of record text, so it is byte 5 + 127 = 132.
  const std::string inner = std::string(125, '[') + std::string(125, ']');
  EXPECT_EQ(read_record(R"({"x":)" + inner + "}"), "");
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(read_record(R"({"x":)" + too_deep + "}"), "recursion limit exceeded at line 1 column 132");
}

TEST(JsonCursor, TypedReadsAndNull) {
  JsonCursor cursor(R"( null true -7 "s" 2.5 )");
  EXPECT_EQ(cursor.read_null_if_present().value(), true);
  // When the next value is not null, nothing is consumed, so the read_bool that follows still
  // finds true.
  EXPECT_EQ(cursor.read_null_if_present().value(), false);
  EXPECT_EQ(cursor.read_bool().value(), true);
  // std::get throws if the variant holds another type, so this also pins that a negative whole
  // number arrives as a signed integer.
  EXPECT_EQ(std::get<std::int64_t>(cursor.read_number().value()), -7);
  EXPECT_EQ(cursor.read_bool().error().to_string(),
            "invalid type: string \"s\", expected a boolean at line 1 column 17");
}

TEST(JsonExtract, DescriptionsOfFoundValues) {
  struct Case {
    Json value;
    const char* found;
  };
  // A whole float keeps its ".0", which tells 3.0 apart from the integer 3. Arrays and objects are
  // named by kind, without their content.
  const Case cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {5, "integer `5`"},
      {-5, "integer `-5`"},
      {18446744073709551615u, "integer `18446744073709551615`"},
      {1.5, "floating point `1.5`"},
      {3.0, "floating point `3.0`"},
      {1e16, "floating point `1e16`"},
      {"x", "string \"x\""},
      {"a\"b\\c\td\re\nf", R"(string "a\"b\\c\td\re\nf")"},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_json(c.value), c.found);
    // The buffered form must give the same wording as the tree, so messages don't depend on which
    // one was read.
    EXPECT_EQ(describe_json(BufferedJson::from_json(c.value)), c.found);
  }
}

TEST(JsonExtract, QuotedTextEscapesWhatIsNotPrintable) {
  struct Case {
    std::string text;
    const char* quoted;
  };
  // The zero byte needs an explicit length. The literal before "b" is split because b is a hex
  // digit and would otherwise be taken into the escape. Printable non-ASCII text stays as it is,
  // while controls, format characters, combining marks and unusual spaces are written as code
  // points.
  const Case cases[] = {
      {std::string("n\0l", 3), R"("n\0l")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"it's", R"("it's")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"a\xE2\x80\x8B" "b", R"("a\u{200b}b")"},   // zero-width space (format)
      {"e\xCC\x81", R"("e\u{301}")"},              // combining acute
      {"\xC2\xA0", R"("\u{a0}")"},                  // no-break space
      {"\xE2\x80\xA8", R"("\u{2028}")"},            // line separator
  };
  for (const auto& c : cases) EXPECT_EQ(describe_json_string(c.text), std::string("string ") + c.quoted);
}

TEST(JsonExtract, MessagePatterns) {
  EXPECT_EQ(missing_field("kind").to_string(), "missing field `kind`");
  EXPECT_EQ(duplicate_field("value").to_string(), "duplicate field `value`");
  // The wording depends on the number of choices: one stands alone, two are joined by "or", and
  // the six below are introduced by "one of".
  EXPECT_EQ(unknown_variant("x", {"a"}).to_string(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"a", "b"}).to_string(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("text", {"string", "number", "boolean", "array", "hash", "parameter"}).to_string(),
            "unknown variant `text`, expected one of `string`, `number`, `boolean`, `array`, `hash`, "
            "`parameter`");
  EXPECT_EQ(invalid_type("null", "f64").to_string(), "invalid type: null, expected f64");
  EXPECT_EQ(invalid_value("integer `9`", "variant index 0 <= i < 6").to_string(),
            "invalid value: integer `9`, expected variant index 0 <= i < 6");
  EXPECT_EQ(invalid_length(0, "struct variant Value::Hash with 1 element").to_string(),
            "invalid length 0, expected struct variant Value::Hash with 1 element");
  EXPECT_EQ(JsonError("m", JsonPosition{3, 9}).to_string(), "m at line 3 column 9");
  EXPECT_EQ(missing_field("a").with_position_if_missing({2, 1}).to_string(), "missing field `a` at line 2 column 1");
  // A position that is already set stays, so the place recorded first wins over one added further
  // out.
  EXPECT_EQ(JsonError("m", JsonPosition{1, 1}).with_position_if_missing({5, 5}).to_string(),
            "m at line 1 column 1");
}

TEST(JsonExtract, TypedFields) {
  const Json obj = Json::parse(R"({"s":"x","n":5,"neg":-1,"big":5000000000,"f":1.5,"b":true,"l":[],"z":null})");
  EXPECT_EQ(require_field(obj, "missing").error().to_string(), "missing field `missing`");
  // The first star unwraps the result and the second follows the pointer to the field.
  EXPECT_EQ(expect_string(**require_field(obj, "s")).value(), "x");
  EXPECT_EQ(expect_string(obj["n"]).error().to_string(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(expect_string(obj["z"], "a hash").error().to_string(), "invalid type: null, expected a hash");
  // A field holding null gives a pointer to that null, while an absent field gives a null pointer.
  EXPECT_EQ(find_field(obj, "z")->is_null(), true);
  EXPECT_EQ(find_field(obj, "nope"), nullptr);
  EXPECT_EQ(expect_bool(obj["n"]).error().to_string(), "invalid type: integer `5`, expected a boolean");
  // Whole numbers are accepted where a float is wanted and converted.
  EXPECT_EQ(expect_f64(obj["n"]).value(), 5.0);
  EXPECT_EQ(expect_f64(obj["neg"]).value(), -1.0);
  EXPECT_EQ(expect_f64(obj["s"]).error().to_string(), "invalid type: string \"x\", expected f64");
  // An integer that doesn't fit is an "invalid value", while another kind of value is an "invalid
  // type". 5000000000 exceeds the u32 limit of 4294967295 and -1 is below the range of u64, but
  // 1.5 is of the wrong type.
  EXPECT_EQ(expect_u32(obj["big"]).error().to_string(), "invalid value: integer `5000000000`, expected u32");
  EXPECT_EQ(expect_u64(obj["neg"]).error().to_string(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(expect_u64(obj["f"]).error().to_string(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(expect_i32(obj["big"]).error().to_string(), "invalid value: integer `5000000000`, expected i32");
  EXPECT_EQ(expect_i64(obj["big"]).value(), 5000000000);
  EXPECT_EQ(expect_array(obj["f"]).error().to_string(), "invalid type: floating point `1.5`, expected a sequence");
  EXPECT_EQ(expect_object(obj["l"], "struct QueryParam").error().to_string(),
            "invalid type: sequence, expected struct QueryParam");

  const BufferedJson big = BufferedJson::unsigned_integer(18446744073709551615u);
  // The value is above the largest signed 64-bit integer, so it is refused here, yet it converts
  // to a double, rounded to the same value as the literal on the next line.
  EXPECT_EQ(expect_i64(big).error().to_string(), "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(expect_f64(big).value(), 18446744073709551615.0);
  EXPECT_EQ(expect_bool(BufferedJson::integer(1)).error().to_string(),
            "invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace kelno::core
