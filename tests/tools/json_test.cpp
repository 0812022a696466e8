// The tools' JSON writer: what it writes must parse as the same text, whatever the bytes.
#include <gtest/gtest.h>

#include <cmath>

#include "json.h"

namespace {

using quern::tools::Json;
using quern::tools::json_string;

TEST(JsonString, EscapesWhatJsonCannotCarryAndKeepsUtf8) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x94", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x94\""},
      // Bytes that are no UTF-8: a lone continuation, an overlong form, a surrogate, a cut
      // sequence, a byte that never starts one.
      {"\x80", R"("\u0080")"},
      {"\xc0\x80", R"("\u00c0\u0080")"},
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
      {"\xe2\x82", R"("\u00e2\u0082")"},
      {"\xf5\x80\x80\x80", R"("\u00f5\u0080\u0080\u0080")"},
      {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(Json, NestsObjectsAndArraysWithCommasBetweenMembers) {
  Json j;
  j.object().field("name", "eth0").field("mtu", 1500).field("up", true).key("gateway").null();
  j.key("bytes").array().value(1u).value(-2).end();
  j.key("empty").array().end().key("rx").object().field("bytes", 18446744073709551615ull).end();
  j.key("list").array().object().field("a", 1).end().object().end().end();
  j.field("speed", 2.5).field("whole", 4.0).field("nan", std::nan(""));
  j.end();
  EXPECT_EQ(j.str(),
            R"({"name":"eth0","mtu":1500,"up":true,"gateway":null,"bytes":[1,-2],"empty":[],)"
            R"("rx":{"bytes":18446744073709551615},"list":[{"a":1},{}],"speed":2.5,"whole":4,"nan":null})");
}

TEST(Json, KeysAreEscapedLikeValues) {
  Json j;
  j.object().field("a\"b", "\x01").end();
  EXPECT_EQ(j.str(), R"({"a\"b":"\u0001"})");
}

}  // namespace
