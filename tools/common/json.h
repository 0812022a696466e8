// A small JSON writer for the tools' answers: objects, arrays, strings, numbers, booleans and null,
// written in order into one string. Strings are escaped; bytes that are not UTF-8 are written as
// the code points of the same value (\u0080 to \u00ff), so every answer parses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quern::tools {

class Json {
 public:
  Json& object();
  Json& array();
  Json& end();  // closes the innermost object or array

  // The name of the next member of an object.
  Json& key(std::string_view name);
  Json& value(std::string_view text);
  Json& value(const char* text) { return value(std::string_view(text)); }
  Json& value(const std::string& text) { return value(std::string_view(text)); }
  Json& value(bool b);
  Json& value(int v) { return number(std::to_string(v)); }
  Json& value(long v) { return number(std::to_string(v)); }
  Json& value(long long v) { return number(std::to_string(v)); }
  Json& value(unsigned v) { return number(std::to_string(v)); }
  Json& value(unsigned long v) { return number(std::to_string(v)); }
  Json& value(unsigned long long v) { return number(std::to_string(v)); }
  // A finite number in its shortest form; null for infinities and NaN.
  Json& value(double v);
  Json& null();

  // A member: key(name).value(v).
  template <typename T>
  Json& field(std::string_view name, const T& v) {
    return key(name).value(v);
  }

  // The text so far (whole once every object and array is closed).
  const std::string& str() const { return out_; }

 private:
  Json& number(const std::string& digits);
  void before_value();
  std::string out_;
  struct Open {
    char close;
    bool first;  // no member yet
  };
  std::vector<Open> open_;
  bool after_key_ = false;
};

// A JSON string literal of `text`, quotes included.
std::string json_string(std::string_view text);

}  // namespace quern::tools
