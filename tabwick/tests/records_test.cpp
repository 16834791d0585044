// The two records of the host's channels: every decoder text with its position, and the
// encoder's key order.
#include <string>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "main.h"

namespace {

using tabwick::Message;
using tabwick::ToolRequest;

// "<type> <data>" for a decoded message, or "error: <text>".
std::string message(std::string_view body) {
  // The data object is wrapped in a json::Value and printed by json::to_string, so each expected
  // string shows the writer's output: keys come out in sorted order whatever order the body gave
  // them, as the cases show.
  Message m;
  json::ReadError error;
  if (!tabwick::decode_message(body, m, error)) return "error: " + error.text();
  return m.type + " " + json::to_string(json::Value(m.data));
}

// A missing "params" and an explicit "params":null both print as "null", so the expected strings
// cannot tell those two cases apart.
std::string tool_request(std::string_view body) {
  ToolRequest r;
  json::ReadError error;
  if (!tabwick::decode_tool_request(body, r, error)) return "error: " + error.text();
  return r.method + " " + json::to_string(r.params);
}

// nested_arrays(3) gives "[[[]]]", 2*depth bytes in all, and each '[' adds one nesting level.
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The cases show the following. Whitespace around and inside the object is accepted. A repeated
// key other than "type" keeps its last value. An escaped spelling of "type" still counts as the
// key. A "type" inside a nested object stays in data. An empty type string is accepted.
TEST(MessageDecoder, Accepts) {
  struct Case {
    std::string_view body, decoded;
  } cases[] = {
      {R"({"type":"ping"})", "ping {}"},
      {" \r\n\t{ \"type\" : \"ping\" } \n", "ping {}"},
      {R"({"type":"get_status","x":[1,{"b":null}]})", R"(get_status {"x":[1,{"b":null}]})"},
      {R"({"type":"tool_response","x":1,"x":2})", R"(tool_response {"x":2})"},
      {R"({"type":"tool_response", "z" : 1.50, "a":"\u00e9"})",
       "tool_response {\"a\":\"\xc3\xa9\",\"z\":1.5}"},
      {R"({"b":1,"type":"notification","a":2})", R"(notification {"a":2,"b":1})"},
      {R"({"typ\u0065":"ping"})", "ping {}"},
      {R"({"x":{"type":1},"type":"a"})", R"(a {"x":{"type":1}})"},
      {R"({"type":""})", " {}"},
  };
  // Streaming the body after the assertion names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(message(c.body), c.decoded) << c.body;
}

// Positions: line from 1; column of the last byte taken, the offending byte included.
TEST(MessageDecoder, Refuses) {
  struct Case {
    std::string_view body, text;
  } cases[] = {
      {R"({"a":1})", "missing field `type` at line 1 column 7"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"ping","type":5})", "duplicate field `type` at line 1 column 22"},
      {"[1,2]", "invalid type: sequence, expected struct Message at line 1 column 1"},
      {"null", "invalid type: null, expected struct Message at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Message at line 1 column 1"},
      {R"("ping")", R"(invalid type: string "ping", expected struct Message at line 1 column 6)"},
      {R"({"type":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"type":["ping"]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
      {R"({"type":"ping"}{})", "trailing characters at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"type":"ping")", "EOF while parsing an object at line 1 column 14"},
      {R"({"type":"ping",})", "trailing comma at line 1 column 16"},
      {"{\n  \"type\": \"a\",\n  \"x\": nul,\n}", "expected ident at line 3 column 11"},
      {"\xef\xbb\xbf{\"type\":\"ping\"}", "expected value at line 1 column 1"},
  };
  // The cases show the following. An empty body reports column 0. A body of only whitespace
  // reports the position after the newline. A leading UTF-8 byte-order mark is refused as a bad
  // value at column 1.
  for (const Case& c : cases) EXPECT_EQ(message(c.body), "error: " + std::string(c.text)) << c.body;
}

TEST(MessageDecoder, DepthCountsTheMessageObject) {
  // The message is level 1, so a value may nest 127 levels.
  std::string ok = R"({"type":"t","x":)" + nested_arrays(127) + "}";
  EXPECT_EQ(message(ok), "t {\"x\":" + nested_arrays(127) + "}");
  // The prefix {"type":"t","x": is 16 bytes. The 128th '[' sits at column 16+128=144, and that is
  // where the depth, counting the message object, first exceeds the limit.
  std::string deep = R"({"type":"t","x":)" + nested_arrays(128) + "}";
  EXPECT_EQ(message(deep), "error: recursion limit exceeded at line 1 column 144");
}

TEST(MessageEncoder, TypeFirstThenDataInKeyOrder) {
  // The second case inserts params before method, yet the output has method first. So after
  // "type", data keys are written in sorted order, not in insertion order. The third case shows
  // that quotes and newlines are escaped in both the type and the values.
  EXPECT_EQ(tabwick::encode_message(Message{"mcp_connected", {}}), R"({"type":"mcp_connected"})");
  EXPECT_EQ(
      tabwick::encode_message(Message{"tool_request", {{"params", nullptr}, {"method", "m"}}}),
      R"({"type":"tool_request","method":"m","params":null})");
  EXPECT_EQ(tabwick::encode_message(Message{"a\"b", {{"z", 1.5}, {"a", json::Array{1, "\n"}}}}),
            R"({"type":"a\"b","a":[1,"\n"],"z":1.5})");
}

// A request is accepted either as an object or as a two-element array [method, params]. Unknown
// keys are ignored, and a "method" key nested inside another value is not taken as the request's
// method.
TEST(ToolRequestDecoder, Accepts) {
  struct Case {
    std::string_view body, decoded;
  } cases[] = {
      {R"({"method":"m","params":{"a":1}})", R"(m {"a":1})"},
      {R"({"method":"m"})", "m null"},
      {R"({"method":"m","params":null})", "m null"},
      {R"(["m",null])", "m null"},
      {R"( [ "m" , [1,"x"] ] )", R"(m [1,"x"])"},
      {R"({"params":[1],"extra":5,"method":"m"})", "m [1]"},
      {R"({"method":"\u00e9","x":{"method":1}})", "\xc3\xa9 null"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_request(c.body), c.decoded) << c.body;
}

TEST(ToolRequestDecoder, Refuses) {
  // This is the shared middle part of the error text that an array body of the wrong length
  // produces.
  constexpr std::string_view kLength = ", expected struct ToolRequest with 2 elements";
  struct Case {
    std::string_view body;
    std::string text;
  } cases[] = {
      {"{}", "missing field `method` at line 1 column 2"},
      {R"({"params":1})", "missing field `method` at line 1 column 12"},
      {R"({"method":"a","method":"b"})", "duplicate field `method` at line 1 column 23"},
      {R"({"method":"a","params":1,"params":2})", "duplicate field `params` at line 1 column 34"},
      {"[]", "invalid length 0" + std::string(kLength) + " at line 1 column 2"},
      {R"(["m"])", "invalid length 1" + std::string(kLength) + " at line 1 column 5"},
      {R"(["m",null,3])", "trailing characters at line 1 column 10"},
      {"5", "invalid type: integer `5`, expected struct ToolRequest at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected struct ToolRequest at line 1 column 4"},
      {R"("m")", R"(invalid type: string "m", expected struct ToolRequest at line 1 column 3)"},
      {R"({"method":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"method":{}})", "invalid type: map, expected a string at line 1 column 11"},
      {"[5,null]", "invalid type: integer `5`, expected a string at line 1 column 2"},
      {R"({"method":"m"} x)", "trailing characters at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"method":"m","extra":[1,}})", "expected value at line 1 column 26"},
      {R"(["m",)", "EOF while parsing a list at line 1 column 5"},
  };
  // Here c.text is a std::string, unlike in the message cases, because some expected texts are
  // built by concatenation at run time.
  for (const Case& c : cases) EXPECT_EQ(tool_request(c.body), "error: " + c.text) << c.body;
}

TEST(ToolRequestDecoder, DepthCountsTheOuterValue) {
  std::string ok = R"({"method":"m","params":)" + nested_arrays(127) + "}";
  EXPECT_EQ(tool_request(ok), "m " + nested_arrays(127));
  // The prefix {"method":"m","params": is 23 bytes, so the 128th '[' is at column 23+128=151.
  EXPECT_EQ(tool_request(R"({"method":"m","params":)" + nested_arrays(128) + "}"),
            "error: recursion limit exceeded at line 1 column 151");
  // The outer array counts as a level too. The prefix ["m", is 5 bytes, so the 128th '[' is at
  // column 5+128=133.
  EXPECT_EQ(tool_request(R"(["m",)" + nested_arrays(128) + "]"),
            "error: recursion limit exceeded at line 1 column 133");
}

}  // namespace
