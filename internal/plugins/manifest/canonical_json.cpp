/*
 * Turns a JSON value into one fixed text: freeJSON starts an empty string, and appendFree walks
 * the value, calling itself for members and elements and appending to that same string. Integers
 * and floats alike go through ecmaNumber, which takes the shortest digits of a double and places
 * the point or the exponent itself.
 */
#include "internal/plugins/manifest/canonical_json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/text.h"

namespace cv::plugins::manifest {
namespace {

void appendFree(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // nlohmann keeps object members sorted by key in byte order.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, it.key());
        out += ':';
        appendFree(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        appendFree(out, v[i]);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      appendJSONString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers beyond 2^53 are rounded on the way: 9007199254740993 is written as
      // 9007199254740992.
      out += ecmaNumber(v.get<double>());
      return;
    default:
      out += "null";
      return;
  }
}

}  // namespace


std::string ecmaNumber(double d) {
  // -0 equals 0, so its sign is dropped here; JSON has no NaN or infinity, and they become 0 too.
  if (d == 0 || !std::isfinite(d)) return "0";
  // The shortest digits that read back as d, and their decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars accepts no plus sign.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // 1234.5 arrives as "1.2345e+03": digits 12345, k = 5, exp = 3 and n = 4, so the point goes
  // after the fourth digit.
  int k = static_cast<int>(digits.size());
  int n = exp + 1;  // d = 0.digits × 10^n
  std::string out = negative ? "-" : "";
  if (k <= n && n <= 21) {
    out += digits + std::string(n - k, '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, n) + "." + digits.substr(n);
  } else if (-6 < n && n <= 0) {
    // 1e-6 has n = -5 and gets five zeros, 0.000001; 1e-7 has n = -6 and falls to the exponent
    // form.
    out += "0." + std::string(-n, '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += n - 1 >= 0 ? "e+" : "e-";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::string freeJSON(const nlohmann::json& v) {
  std::string out;
  appendFree(out, v);
  return out;
}

}  // namespace cv::plugins::manifest
