// RFC 8949 section 8 diagnostic notation.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "velk/cbor/value.h"

namespace velk::cbor {
namespace {

void put_integer(Integer v, std::string& out) {
  if (v == 0) {
    out += '0';
    return;
  }
  const bool neg = v < 0;
  // Adding 1 before negating, and again as unsigned, avoids overflow even for the lowest __int128:
  // -5 becomes 4, then 5.
  unsigned __int128 mag = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1
                              : static_cast<unsigned __int128>(v);
  // A 128-bit magnitude has at most 39 digits. They are produced lowest first and copied out in
  // reverse.
  char digits[48];
  size_t n = 0;
  while (mag) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  }
  if (neg) out += '-';
  while (n) out += digits[--n];
}

void put_float(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // Plain decimals for everyday magnitudes, exponent form beyond them; both
  // with the fewest digits that read back to the same double.
  const double mag = std::fabs(d);
  // Zero needs its own test because it is below the lower bound; fixed form then gives 0.0 or
  // -0.0. 1e20 is written out in full, while 1e21 becomes 1.0e+21.
  const bool fixed = mag == 0 || (mag >= 1e-5 && mag < 1e21);
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string s(buf, res.ptr);
  size_t e = s.find('e');
  if (e != std::string::npos) {  // 1e-08 -> 1e-8
    // Skips the 'e' and the sign that to_chars writes after it. The loop leaves at least one
    // exponent digit, and erasing behind e keeps that index valid for the insertion below.
    size_t digits = e + 2;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
  }
  // Keep floats visibly floats: 1.0, 1.0e+300.
  if (s.find('.') == std::string::npos) s.insert(e == std::string::npos ? s.size() : e, ".0");
  out += s;
}

void put_text(const std::string& s, std::string& out) {
  out += '"';
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and get escaped as control
  // characters; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Nested values append to the same string, so the brackets and separators around them depend on
// call order.
void put(const Value& v, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (v.kind()) {
    case Value::Kind::Integer: put_integer(v.as_integer(), out); break;
    case Value::Kind::Bytes:
      out += "h'";
      for (uint8_t b : v.as_bytes()) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      out += '\'';
      break;
    case Value::Kind::Float: put_float(v.as_float(), out); break;
    case Value::Kind::Text: put_text(v.as_text(), out); break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Tag:
      out += std::to_string(v.as_tag().number());
      out += '(';
      put(v.as_tag().inner(), out);
      out += ')';
      break;
    case Value::Kind::Array: {
      out += '[';
      // Empty until the first element is written, so there is no leading comma and an empty array
      // prints as [].
      const char* sep = "";
      for (const auto& e : v.as_array()) {
        out += sep;
        put(e, out);
        sep = ", ";
      }
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      out += '{';
      const char* sep = "";
      for (const auto& [k, e] : v.as_map()) {
        out += sep;
        put(k, out);
        out += ": ";
        put(e, out);
        sep = ", ";
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string diagnostic(const Value& v) {
  std::string out;
  put(v, out);
  return out;
}

}  // namespace velk::cbor
