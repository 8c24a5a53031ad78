// The JSON layer: reading (kinds, errors with positions, depth), writing, equality, debug forms.
#include <gtest/gtest.h>

#include <string>

#include "hl/models/debug_text.h"
#include "hl/models/json.h"

namespace hl::models {
namespace {

// One spelling to read and the exact text expected when the value is written again.
struct RoundTrip {
  const char* in;
  const char* out;
};

TEST(JsonTest, ReadsAndWritesBackCompactly) {
  // The pairs sit on the edges of the number rules. 1e15 is written out in digits while 1e16 takes
  // an exponent; 0.00001 stays plain while 0.000001 becomes 1e-6. 18446744073709551615 is 2^64 - 1
  // and stays an integer, and one more turns into a float. 1e-400 underflows quietly to 0.0.
  const RoundTrip cases[] = {
      {"1", "1"},
      {"-0", "-0.0"},  // a negative zero is a float
      {"1.0", "1.0"},
      {"3.0e0", "3.0"},
      {"1e20", "1e20"},
      {"1e16", "1e16"},
      {"1e15", "1000000000000000.0"},
      {"0.1", "0.1"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"-2.5E+3", "-2500.0"},
      {"123456789012345678901234", "1.2345678901234569e23"},  // too large for 64 bits: a float
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1e-400", "0.0"},
      {R"( {"b" : 1 , "a":[true,false,null] } )", R"({"a":[true,false,null],"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // a name given twice keeps its last value
      {R"({"c":1,"b":2,"a":3,"b":4,"d":{"z":0,"y":1}})", R"({"a":3,"b":4,"c":1,"d":{"y":1,"z":0}})"},
      {R"("\u0000\u001f\b\f\n\r\t\"\\\/\u00e9\ud83d\ude00")", "\"\\u0000\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\u00e9\U0001F600\""},
      {"\"\x7f\"", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    // Comparing text and not values keeps 1 apart from 1.0 and also pins the member order and the
    // escapes.
    EXPECT_EQ(to_json_text(*v), c.out) << c.in;
  }
}

TEST(JsonTest, NumberKinds) {
  EXPECT_TRUE(parse_json("5")->is_number_unsigned());
  EXPECT_TRUE(parse_json("-5")->is_number_integer());
  EXPECT_TRUE(parse_json("5.0")->is_number_float());
  // Negative zero compares equal to zero, so only the sign bit can show that the sign survived.
  EXPECT_TRUE(std::signbit(parse_json("-0")->get<double>()));
}

// An input that must be refused, with the full message including its position, and the category
// reported beside it.
struct Failure {
  const char* in;
  const char* text;
  JsonErrorCategory category;
};

TEST(JsonTest, RefusesMalformedTextWithPosition) {
  using C = JsonErrorCategory;
  const Failure cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", C::Eof},
      {" ", "EOF while parsing a value at line 1 column 1", C::Eof},
      {"[1,2,]", "trailing comma at line 1 column 6", C::Syntax},
      {R"({"a":1,})", "trailing comma at line 1 column 8", C::Syntax},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", C::Syntax},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", C::Syntax},
      {R"({"a" 1})", "expected `:` at line 1 column 6", C::Syntax},
      {"{1:2}", "key must be a string at line 1 column 2", C::Syntax},
      {"[1]x", "trailing characters at line 1 column 4", C::Syntax},
      {"01", "invalid number at line 1 column 2", C::Syntax},
      {"1.", "EOF while parsing a value at line 1 column 2", C::Eof},
      {"1.x", "invalid number at line 1 column 3", C::Syntax},
      {"1ex", "invalid number at line 1 column 3", C::Syntax},
      {"-", "EOF while parsing a value at line 1 column 1", C::Eof},
      {"-x", "invalid number at line 1 column 2", C::Syntax},
      {"1e400", "number out of range at line 1 column 5", C::Syntax},
      {"[-1e400]", "number out of range at line 1 column 7", C::Syntax},
      {"nul", "EOF while parsing a value at line 1 column 3", C::Eof},
      {"nulx", "expected ident at line 1 column 4", C::Syntax},
      {"x", "expected value at line 1 column 1", C::Syntax},
      {"[", "EOF while parsing a list at line 1 column 1", C::Eof},
      {"{", "EOF while parsing an object at line 1 column 1", C::Eof},
      {"\"abc", "EOF while parsing a string at line 1 column 4", C::Eof},
      {"\"a\\x\"", "invalid escape at line 1 column 4", C::Syntax},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7", C::Syntax},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8", C::Syntax},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7", C::Syntax},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13", C::Syntax},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", C::Syntax},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2", C::Syntax},
      {"\"a\xc3\\n\"", "invalid unicode code point at line 1 column 3", C::Syntax},  // cut by an escape
      // Columns count bytes from the last line break; a break inside a string is a control
      // character standing at column 0 of the next line.
      {"[\n  1,\n  x]", "expected value at line 3 column 3", C::Syntax},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0", C::Syntax},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().text(), c.text) << c.in;
    EXPECT_EQ(v.error().category, c.category) << c.in;
    // Running out of input counts as a syntax error too, though it has a category of its own. A
    // well-formed value of the wrong kind does not, as the ObjectReader test shows.
    EXPECT_TRUE(v.error().is_syntax()) << c.in;
  }
}

// Compact flat objects, the form of stored event data, have a reading of their own; they
// read to the same value as the same object with a blank in front, which the reader takes the
// general way, and their faults are the general reader's.
TEST(JsonTest, CompactFlatObjectsReadLikeAnyOtherSpelling) {
  // The integers run from short ones over 18 and 19 digits to the limits: 2^64 - 1 and -2^63 must
  // stay integers, 2^64 must become a float. Other cases hold what a quick reading could get
  // wrong, such as names out of order, repeated names, escapes, nested values, and blanks before
  // the closing brace.
  const char* cases[] = {
      "{}",
      R"({"app":"code","title":"main.cpp - project"})",
      R"({"a":0,"b":7,"c":-7,"d":999999999999999999,"e":-999999999999999999})",
      R"({"a":1234567890123456789,"b":-1234567890123456789,"c":18446744073709551615,"d":-9223372036854775808})",
      R"({"a":18446744073709551616,"b":-0,"c":1.5,"d":1e3,"e":2E-2})",
      R"({"a":true,"b":false,"c":null})",
      R"({"b":1,"a":2})",                                  // names out of order
      R"({"a":1,"a":"x"})",                                // a name given twice keeps its last value
      "{\"t\":\"caf\\u00e9 \\\"q\\\"\",\"u\":\"\xc3\xa9t\xc3\xa9 \xe2\x80\x94 ok\"}",  // escapes, raw UTF-8
      R"({"a":{"b":[1,{"c":null}]},"d":[]})",
      R"({"":"","a name longer than sixteen bytes":"a value longer than sixteen bytes, 0123456789"})",
      R"({"a":"b"  })",
  };
  for (const char* c : cases) {
    auto compact = parse_json(c);
    auto spaced = parse_json(std::string(" ") + c);
    auto object = parse_json_object(c);
    ASSERT_TRUE(compact && spaced && object) << c;
    // json_equal is exact about number kinds, so an integer that one route read as a float would
    // fail here.
    EXPECT_TRUE(json_equal(*compact, *spaced)) << c;
    EXPECT_TRUE(json_equal(*object, *spaced)) << c;
    // The text catches what json_equal lets pass: 0.0 and -0.0 are equal to it but are written
    // differently.
    EXPECT_EQ(to_json_text(*compact), to_json_text(*spaced)) << c;
  }
  using C = JsonErrorCategory;
  // The columns must match those of the general reader. In {"a":01} the value starts at column 6
  // and the surplus digit stands at column 7, which is the column reported.
  const Failure failures[] = {
      {R"({"a":01})", "invalid number at line 1 column 7", C::Syntax},
      {R"({"a":-})", "invalid number at line 1 column 7", C::Syntax},
      {"{\"a\":\"x\ty\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8",
       C::Syntax},
      {"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 7", C::Syntax},
      {"{\"a\":\"\xc3\"}", "invalid unicode code point at line 1 column 7", C::Syntax},
      {R"({"a":1,})", "trailing comma at line 1 column 8", C::Syntax},
      {R"({"a":tru})", "expected ident at line 1 column 9", C::Syntax},
      {R"({"a":1}x)", "trailing characters at line 1 column 8", C::Syntax},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6", C::Eof},
  };
  for (const auto& f : failures) {
    auto v = parse_json(f.in);
    ASSERT_FALSE(v) << f.in;
    EXPECT_EQ(v.error().text(), f.text) << f.in;
    EXPECT_EQ(v.error().category, f.category) << f.in;
  }
}

// Objects built in code keep the same member order and the map's rules as read ones.
TEST(JsonTest, ObjectsKeepMembersInNameOrder) {
  Json j = Json::object();
  j["m"] = 1;
  j["b"] = 2;
  j["z"] = 3;
  // A braced list of name and value pairs becomes an object; y is given first but x is written
  // first.
  j["a"] = Json{{"y", 1}, {"x", 2}};
  EXPECT_FALSE(j.emplace("b", 9).second);  // an existing member stays
  EXPECT_TRUE(j.emplace("c", 4).second);
  EXPECT_EQ(j.erase("z"), 1u);
  EXPECT_EQ(j.erase("none"), 0u);
  EXPECT_EQ(to_json_text(j), R"({"a":{"x":2,"y":1},"b":2,"c":4,"m":1})");
  EXPECT_TRUE(j.contains("m") && !j.contains("z"));
  EXPECT_EQ(j.at("c"), 4);
  // The copy is independent: setting b in it must leave the 2 in j alone.
  Json copy = j;
  copy["b"] = 5;
  EXPECT_TRUE(json_equal(j["b"], Json(2)));
  EXPECT_EQ(to_json_text(copy), R"({"a":{"x":2,"y":1},"b":5,"c":4,"m":1})");
  std::string names;
  // Iteration follows name order as well, and the erased z no longer turns up.
  for (const auto& [name, value] : j.items()) names += name;
  EXPECT_EQ(names, "abcm");
}

TEST(JsonTest, NestingOf128LevelsIsRefused) {
  // Builds that many arrays inside one another, so the depth equals the number of opening
  // brackets.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(127)));
  auto deep = parse_json(nested(128));
  ASSERT_FALSE(deep);
  // Level 128 is refused at its opening bracket, hence column 128; the closing brackets are never
  // reached.
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(100000, '[')));
  // Arrays and objects share one count: 63 arrays, one object and 63 more arrays make 127 levels,
  // the deepest that is still read.
  EXPECT_TRUE(parse_json(std::string(63, '[') + "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}" + std::string(63, ']')));
}

TEST(JsonTest, ObjectReader) {
  EXPECT_TRUE(parse_json_object(R"({"a":1})"));
  // This is valid JSON of the wrong kind, so the error points at the opening bracket and is not a
  // syntax error.
  auto v = parse_json_object("[1]");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "invalid type: sequence, expected a map at line 1 column 1");
  EXPECT_FALSE(v.error().is_syntax());
}

TEST(JsonTest, EqualityIsKindExact) {
  struct Case {
    Json a, b;
    bool equal;
  };
  // Objects are compared by their members, not by the order given. The last pair matters because
  // every member of the smaller object is also in the larger one, so a check that walked just one
  // side would call them equal.
  const Case cases[] = {
      {Json(1u), Json(1.0), false},
      {Json(1u), Json(1), true},  // a non-negative signed integer is of the unsigned kind
      {Json(-1), Json(-1.0), false},
      {Json(0.0), Json(-0.0), true},
      {Json(nullptr), Json(nullptr), true},
      {Json(nullptr), Json(false), false},
      {Json("a"), Json("a"), true},
      {Json("a"), Json("b"), false},
      {Json::array({1, 2}), Json::array({1, 2}), true},
      {Json::array({1, 2}), Json::array({2, 1}), false},
      {Json::array({1}), Json::array({1, 1}), false},
      {*parse_json(R"({"a":1,"b":[1.5]})"), *parse_json(R"({"b":[1.5],"a":1})"), true},
      {*parse_json(R"({"a":1})"), *parse_json(R"({"a":1.0})"), false},
      {*parse_json(R"({"a":1})"), *parse_json(R"({"b":1})"), false},
      {*parse_json(R"({"a":1})"), *parse_json(R"({"a":1,"b":1})"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    // Swapping the operands shows that the answer does not depend on which side has the extra
    // member or the other number kind.
    EXPECT_EQ(json_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST(JsonTest, WriterForms) {
  std::string out;
  // JSON has no spelling for infinity or NaN, so both are written as null. The writer adds to the
  // end of the string, which is why one buffer can collect four results.
  append_json_f64(out, std::numeric_limits<double>::infinity());
  out.push_back(' ');
  append_json_f64(out, std::nan(""));
  out.push_back(' ');
  append_json_f64(out, 5e-324);
  out.push_back(' ');
  // The largest finite double; 5e-324 above is the smallest positive one. Both must keep their
  // shortest digits.
  append_json_f64(out, 1.7976931348623157e308);
  EXPECT_EQ(out, "null null 5e-324 1.7976931348623157e308");
  EXPECT_EQ(to_json_text(Json(-7)), "-7");
  EXPECT_EQ(to_json_text(Json::object()), "{}");
  EXPECT_EQ(to_json_text(Json::array()), "[]");
  // Members in byte order: upper case before lower case, multi-byte characters last.
  EXPECT_EQ(to_json_text(*parse_json("{\"\u00e9\":1,\"b\":2,\"B\":3}")), "{\"B\":3,\"b\":2,\"\u00e9\":1}");
}

TEST(JsonTest, DebugForms) {
  EXPECT_EQ(debug_quoted("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
  // The length is given because the text starts with a NUL, which would otherwise end it at once.
  // The single quote needs no escape inside double quotes.
  EXPECT_EQ(debug_quoted(std::string("\0\x01\x7f'", 4)), R"("\0\u{1}\u{7f}'")");
  // The accented letter is kept as it is, but the zero-width space is escaped because it could not
  // be seen.
  EXPECT_EQ(debug_quoted("\u00e9\u200b"), "\"\u00e9\\u{200b}\"");
  // A byte that is not valid UTF-8 is shown as the replacement character.
  EXPECT_EQ(debug_quoted("\xff"), "\"\uFFFD\"");

  // Unlike the JSON writer, this form uses no exponent here and drops the fraction of whole
  // numbers: 3.0 gives 3, where JSON text has 3.0. The sign of negative zero is kept.
  const std::pair<double, const char*> floats[] = {
      {1e20, "100000000000000000000"}, {0.25, "0.25"}, {3.0, "3"},   {-0.0, "-0"},
      {1.5e-7, "0.00000015"},          {1e10, "10000000000"}, {-2.5, "-2.5"},
  };
  for (auto [v, text] : floats) EXPECT_EQ(display_f64(v), text);

  std::string out;
  // Inside the debug form a float keeps its fraction, so 1 and 1.0 can be told apart.
  append_json_debug(out, *parse_json(R"({"a":[1,-2,1.0,"x",null,true,{}]})"));
  EXPECT_EQ(out, R"(Object {"a": Array [Number(1), Number(-2), Number(1.0), String("x"), Null, Bool(true), Object {}]})");
}

}  // namespace
}  // namespace hl::models
