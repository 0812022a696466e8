/*
 * Builds JSON text by appending to one string. Keys, values and opening brackets first pass
 * through before_value, which decides from the open_ stack and after_key_ whether a comma is due,
 * so callers write no separators. Nesting is not checked: the caller closes what it opens and
 * follows each key with a value.
 */
#include "json.h"

#include <cmath>
#include <cstdio>

namespace quern::tools {

namespace {

// Length of the UTF-8 sequence at s[i], 0 when the bytes there are not one.
size_t utf8_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // 0xC0, 0xC1 and bytes above 0xF4 cannot begin valid UTF-8, and a lone continuation byte such as
  // 0x80 also gives 0.
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  unsigned char c1 = b(i + 1);
  if (n == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return 0;  // overlong, surrogate
  if (n == 4 && ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))) return 0;  // overlong, too high
  return n;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  char u[8];
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (size_t n = utf8_length(text, i)) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        std::snprintf(u, sizeof u, "\\u%04x", c);
        out += u;
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

void Json::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Each member but the first gets a comma. A value after its key has already returned above, so
  // in {"a":1,"b":2} the second comma decision falls on "b" and none on 2.
  if (!open_.empty()) {
    if (!open_.back().first) out_ += ',';
    open_.back().first = false;
  }
}

Json& Json::object() {
  before_value();
  out_ += '{';
  open_.push_back({'}', true});
  return *this;
}

Json& Json::array() {
  before_value();
  out_ += '[';
  open_.push_back({']', true});
  return *this;
}

Json& Json::end() {
  if (open_.empty()) return *this;
  out_ += open_.back().close;
  open_.pop_back();
  return *this;
}

Json& Json::key(std::string_view name) {
  before_value();
  out_ += json_string(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Json& Json::value(std::string_view text) {
  before_value();
  out_ += json_string(text);
  return *this;
}

Json& Json::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Json& Json::value(double v) {
  // null() makes its own before_value call, so this test comes before anything is written;
  // otherwise the comma state would advance twice.
  if (!std::isfinite(v)) return null();
  char b[32];
  std::snprintf(b, sizeof b, "%.15g", v);
  return number(b);
}

Json& Json::null() {
  before_value();
  out_ += "null";
  return *this;
}

Json& Json::number(const std::string& digits) {
  before_value();
  out_ += digits;
  return *this;
}

}  // namespace quern::tools
