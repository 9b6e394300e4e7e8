#include "fuzz/reference/numbers.hh"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace libscene::reference {
namespace {

// What isspace accepts in the C locale, which is what the strto* functions skip.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char *skip_space(const char *p) {
  while (is_space(*p)) ++p;
  return p;
}

// The optional sign of the strto* functions; from_chars itself takes only a '-'.
const char *take_sign(const char *p, bool &negative) {
  negative = *p == '-';
  return *p == '-' || *p == '+' ? p + 1 : p;
}

// The decimal digits at p as an unsigned 64-bit magnitude; saturated marks a value beyond it.
uint64_t read_magnitude(const char *p, bool &saturated) {
  uint64_t value = 0;
  saturated = false;
  if (!is_digit(*p)) return 0;
  const char *end = p;
  while (is_digit(*end)) ++end;
  saturated = std::from_chars(p, end, value).ec == std::errc::result_out_of_range;
  return value;
}

// Most texts are short plain decimals such as "-12.375". With at most 15 digits, the digits as
// an integer and the power of ten are both exact doubles, and one division rounds the quotient
// correctly: the value strtod gives. An exponent or more digits go to from_chars.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
constexpr int kMaxPlainDigits = 15;

bool read_plain_decimal(const char *p, double &value) {
  uint64_t digits = 0;
  int count = 0, fraction = 0;
  for (; is_digit(*p); ++p, ++count) digits = digits * 10 + static_cast<uint64_t>(*p - '0');
  if (*p == '.') {
    for (++p; is_digit(*p); ++p, ++count, ++fraction) {
      digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    }
  }
  // Past 19 digits the integer wraps, but then count says so and it is not used.
  if (count == 0 || count > kMaxPlainDigits || *p == 'e' || *p == 'E') return false;
  value = static_cast<double>(digits) / kPowersOfTen[fraction];
  return true;
}

// The rare texts that from_chars does not read as strtod does (hexadecimal numbers, values
// beyond the range of a double) go to strtod itself, pinned to the C locale so that a decimal
// comma set by the program does not change what a number is.
double strtod_c(const char *text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return 0.0;
  return strtod_l(text, nullptr, c_locale);
}

int32_t limited(double value) {
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The decimal digits of a whole number, most significant first, times two.
void double_digits(std::string &digits) {
  int carry = 0;
  for (size_t i = digits.size(); i-- > 0;) {
    const int d = (digits[i] - '0') * 2 + carry;
    digits[i] = static_cast<char>('0' + d % 10);
    carry = d / 10;
  }
  if (carry != 0) digits.insert(digits.begin(), '1');
}

}  // namespace

// The digits of the mantissa as one whole number m and the power of ten e that they take:
// m x 10^e x 2^(F+1) is twice the scaled value; doubling m's decimal digits F + 1 times and then
// moving the point by e gives its whole part, and the rounded value is (whole part + 1) / 2.
int32_t read_xml_fixed(const char *text, uint32_t frac_bits) noexcept {
  bool negative = false;
  const char *p = take_sign(skip_space(text), negative);
  if (*p == '-' || *p == '+') return 0;
  const auto by_double = [&] {
    const double value = read_xml_double(text);
    if (std::isnan(value)) return 0;
    return limited(std::round(std::ldexp(value, static_cast<int>(frac_bits % 32))));
  };
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return by_double();
  std::string digits;
  long long exponent = 0;
  for (; is_digit(*p); ++p) digits += *p;
  if (*p == '.')
    for (++p; is_digit(*p); ++p, --exponent) digits += *p;
  if (digits.empty()) return by_double();
  if ((*p == 'e' || *p == 'E') &&
      (is_digit(p[1]) || ((p[1] == '-' || p[1] == '+') && is_digit(p[2])))) {
    bool exponent_negative = false;
    long long value = 0;
    for (const char *q = take_sign(p + 1, exponent_negative); is_digit(*q); ++q)
      value = std::min(value * 10 + (*q - '0'), 10000000LL);
    exponent += exponent_negative ? -value : value;
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return 0;
  // Far beyond 2^31 either way (or far below a step): no doubling needed to tell.
  if (exponent + static_cast<long long>(digits.size()) > 12) return negative ? INT32_MIN : INT32_MAX;
  if (exponent + static_cast<long long>(digits.size()) < -12) return 0;
  for (uint32_t i = 0; i <= frac_bits % 32; ++i) double_digits(digits);
  if (exponent > 0) digits.append(static_cast<size_t>(exponent), '0');
  const long long whole_digits = static_cast<long long>(digits.size()) + std::min(exponent, 0LL);
  const std::string whole = whole_digits > 0 ? digits.substr(0, whole_digits) : "0";
  if (whole.size() > 15) return negative ? INT32_MIN : INT32_MAX;
  const double magnitude = static_cast<double>((std::stoll(whole) + 1) / 2);
  return limited(negative ? -magnitude : magnitude);
}

int32_t read_xml_int(const char *text) noexcept {
  bool negative = false, saturated = false;
  const uint64_t magnitude = read_magnitude(take_sign(skip_space(text), negative), saturated);
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  if (negative) {
    return saturated || magnitude > kMax + 1 ? INT32_MIN
                                             : static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  }
  return saturated || magnitude > kMax ? INT32_MAX : static_cast<int32_t>(magnitude);
}

uint64_t read_xml_time(const char *text) noexcept {
  bool negative = false, saturated = false;
  const uint64_t magnitude = read_magnitude(take_sign(skip_space(text), negative), saturated);
  if (saturated) return UINT64_MAX;
  return negative ? 0 - magnitude : magnitude;
}

double read_xml_double(const char *text) noexcept {
  bool negative = false;
  const char *p = take_sign(skip_space(text), negative);
  // After the sign comes a digit, a point or a letter of "inf" or "nan"; a second sign, which
  // from_chars would take, makes no number.
  if (*p == '-' || *p == '+') return 0.0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return strtod_c(text);
  double value = 0.0;
  if (read_plain_decimal(p, value)) return negative ? -value : value;
  const auto result = std::from_chars(p, p + std::strlen(p), value);
  if (result.ec == std::errc::result_out_of_range) return strtod_c(text);
  if (result.ec != std::errc()) return 0.0;
  return negative ? -value : value;
}

size_t write_xml_unsigned(char *text, uint64_t value) noexcept {
  char digits[20];
  char *first = digits + sizeof digits;
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const auto length = static_cast<size_t>(digits + sizeof digits - first);
  std::memcpy(text, first, length);
  text[length] = '\0';
  return length;
}

bool read_xml_likelihood(const char *text, float *likelihood) noexcept {
  const auto xml_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const char *p = text;
  while (xml_space(*p)) ++p;
  const char *const start = p;
  if (*p == '-') ++p;
  size_t digits = 0;
  for (; digit(*p); ++p) ++digits;
  if (*p == '.') {
    for (++p; digit(*p); ++p) ++digits;
  }
  if (digits == 0) return false;
  if (*p == 'e' || *p == 'E') {
    const char *q = p + 1;
    if (*q == '-' || *q == '+') ++q;
    if (!digit(*q)) return false;
    for (p = q; digit(*p); ++p) {
    }
  }
  const char *const stop = p;
  while (xml_space(*p)) ++p;
  if (*p != '\0') return false;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return false;
  const std::string number(start, stop);
  const float value = strtof_l(number.c_str(), nullptr, c_locale);
  if (!(value >= 0.0f && value <= 1.0f)) return false;
  *likelihood = value + 0.0f;
  return true;
}

}  // namespace libscene::reference
