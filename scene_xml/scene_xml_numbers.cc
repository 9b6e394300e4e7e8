#include "scene_xml/scene_xml_numbers.hh"

#include <glib.h>
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cstring>
#include <limits>

namespace libscene::detail {
namespace {

const char *skip_space(const char *p, const char *end) {
  while (p < end && is_c_space(*p)) ++p;
  return p;
}

// The optional sign of the strto* functions; from_chars itself takes only a '-'.
const char *take_sign(const char *p, const char *end, bool &negative) {
  negative = p < end && *p == '-';
  return p < end && (*p == '-' || *p == '+') ? p + 1 : p;
}

// The decimal digits at p as an unsigned 64-bit magnitude; saturated marks a value beyond it.
uint64_t read_magnitude(const char *p, const char *end, bool &saturated) {
  uint64_t value = 0;
  saturated = false;
  const char *digits_end = p;
  while (digits_end < end && is_digit(*digits_end)) ++digits_end;
  if (digits_end == p) return 0;
  saturated = std::from_chars(p, digits_end, value).ec == std::errc::result_out_of_range;
  return value;
}

// A plain decimal after white space or a '+' (read_xml_plain_double takes the usual ones), as
// exact_decimal reads it; an exponent or more digits go to from_chars.
bool read_plain_decimal(const char *p, const char *end, double &value) {
  const DecimalDigits d = scan_decimal(p, end);
  if (!exact_decimal(d) || (d.end < end && (*d.end == 'e' || *d.end == 'E'))) return false;
  value = decimal_value(d);
  return true;
}

// The rare texts that from_chars does not read as strtod does (hexadecimal numbers, values
// beyond the range of a double) go to strtod itself, pinned to the C locale so that a decimal
// comma set by the program does not change what a number is. strtod wants a NUL at the end, so
// the text is copied, to the stack when it is short.
double strtod_c(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  if (c_locale == nullptr) return 0.0;
  char local[128];
  char *copy =
      text.size() < sizeof local ? local : static_cast<char *>(g_try_malloc(text.size() + 1));
  if (copy == nullptr) return 0.0;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  const double value = strtod_l(copy, nullptr, c_locale);
  if (copy != local) g_free(copy);
  return value;
}

}  // namespace

int32_t read_xml_int(std::string_view text) noexcept {
  const char *const end = text.data() + text.size();
  bool negative = false, saturated = false;
  const uint64_t magnitude =
      read_magnitude(take_sign(skip_space(text.data(), end), end, negative), end, saturated);
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  if (negative) {
    return saturated || magnitude > kMax + 1
               ? INT32_MIN
               : static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  }
  return saturated || magnitude > kMax ? INT32_MAX : static_cast<int32_t>(magnitude);
}

uint64_t read_xml_time(std::string_view text) noexcept {
  const char *const end = text.data() + text.size();
  bool negative = false, saturated = false;
  const uint64_t magnitude =
      read_magnitude(take_sign(skip_space(text.data(), end), end, negative), end, saturated);
  if (saturated) return UINT64_MAX;
  return negative ? 0 - magnitude : magnitude;
}

double read_xml_double(std::string_view text) noexcept {
  const char *const end = text.data() + text.size();
  bool negative = false;
  const char *p = take_sign(skip_space(text.data(), end), end, negative);
  // After the sign comes a digit, a point or a letter of "inf" or "nan"; a second sign, which
  // from_chars would take, makes no number.
  if (p < end && (*p == '-' || *p == '+')) return 0.0;
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return strtod_c(text);
  double value = 0.0;
  if (read_plain_decimal(p, end, value)) return negative ? -value : value;
  const auto result = std::from_chars(p, end, value);
  if (result.ec == std::errc::result_out_of_range) return strtod_c(text);
  if (result.ec != std::errc()) return 0.0;
  return negative ? -value : value;
}

}  // namespace libscene::detail
