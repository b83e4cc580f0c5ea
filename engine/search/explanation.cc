#include "engine/search/explanation.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "engine/unicode/utf8.h"

namespace trovix::search {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// A JSON string literal. Messages embed terms and document ids, which are
// arbitrary bytes: bytes that are not UTF-8 become U+FFFD so that the text
// stays valid JSON. <, > and & are escaped so the text can be embedded in
// HTML unchanged.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unicode::Rune r = unicode::DecodeRune(
        reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
    if (!unicode::IsValid(r)) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const uint32_t cp = r.code_point;
    const size_t n = r.width;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        AppendUnicodeEscape(out, cp);
        break;
      default:
        if (cp < 0x20) {
          AppendUnicodeEscape(out, cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

// The shortest text that reads back as `v`: plain decimals for magnitudes in
// [1e-6, 1e21), exponent form outside (with at least two exponent digits
// trimmed to what is needed, e.g. 1e-07 -> 1e-7).
void AppendJSONNumber(std::string& out, double v) {
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view text(buf, r.ptr - buf);
    size_t e = text.find('e');
    out.append(text.substr(0, e + 2));  // mantissa, 'e' and the sign
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr - buf);
}

// Writes `e` at nesting depth `depth`; false when a value cannot be written.
bool AppendExplanation(std::string& out, const Explanation& e, int depth,
                       std::string* error) {
  if (!std::isfinite(e.Value)) {
    *error =
        fmt::format("json: unsupported value: {}", std::isnan(e.Value) ? "NaN"
                                                   : e.Value > 0       ? "+Inf"
                                                                 : "-Inf");
    return false;
  }
  std::string pad(2 * (depth + 1), ' ');
  out += "{\n";
  out += pad;
  out += "\"value\": ";
  AppendJSONNumber(out, e.Value);
  out += ",\n";
  out += pad;
  out += "\"message\": ";
  AppendJSONString(out, e.Message);
  if (!e.Children.empty()) {
    out += ",\n";
    out += pad;
    out += "\"children\": [";
    bool first = true;
    for (const ExplanationPtr& child : e.Children) {
      out += first ? "\n" : ",\n";
      first = false;
      out.append(2 * (depth + 2), ' ');
      if (child == nullptr) {
        out += "null";
      } else if (!AppendExplanation(out, *child, depth + 2, error)) {
        return false;
      }
    }
    out += '\n';
    out += pad;
    out += ']';
  }
  out += '\n';
  out.append(2 * depth, ' ');
  out += '}';
  return true;
}

}  // namespace

std::string Explanation::String() const {
  std::string out;
  std::string error;
  if (!AppendExplanation(out, *this, 0, &error)) {
    return "error serializing explanation to json: " + error;
  }
  return out;
}

size_t Explanation::Size() const {
  size_t n = sizeof(Explanation) + Message.size() +
             Children.capacity() * sizeof(ExplanationPtr);
  for (const ExplanationPtr& c : Children) {
    if (c) n += c->Size();
  }
  return n;
}

ExplanationPtr NewExplanation(double value, std::string message,
                              std::vector<ExplanationPtr> children) {
  auto e = std::make_shared<Explanation>();
  e->Value = value;
  e->Message = std::move(message);
  e->Children = std::move(children);
  return e;
}

}  // namespace trovix::search
