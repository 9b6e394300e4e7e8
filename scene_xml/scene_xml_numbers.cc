#include "scene_xml/scene_xml_numbers.hh"

#include <glib.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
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

// A plain decimal after white space or a '+' (read_xml_scaled takes the usual ones), as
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

// The digits of a decimal text of any length: those before the point, then those after it, as
// one run.
struct DigitRun {
  const char *whole;
  size_t whole_count;
  const char *fraction;
  size_t fraction_count;

  size_t size() const { return whole_count + fraction_count; }
  uint64_t at(size_t i) const {
    return static_cast<uint64_t>((i < whole_count ? whole[i] : fraction[i - whole_count]) - '0');
  }
};

int64_t limit(uint64_t magnitude, bool negative) {
  const auto limited =
      static_cast<int64_t>(magnitude < uint64_t(kXmlScaledLimit) ? magnitude : kXmlScaledLimit);
  return negative ? -limited : limited;
}

// The scaled value of digits x 10^exponent: of twice the value, the integer part is the whole
// part shifted, plus the fraction's digits times 2^shift carried from the last digit to the
// first (a carry stays below 2^shift, so each step fits 64 bits).
int64_t scale_exactly(const DigitRun &d, int64_t exponent, unsigned shift, bool negative) {
  const size_t n = d.size();
  size_t first = 0;
  while (first < n && d.at(first) == 0) ++first;
  if (first == n) return 0;
  // The significant digits' count before the point; past 11, the value is above 2^33.
  const int64_t point =
      static_cast<int64_t>(d.whole_count) + exponent - static_cast<int64_t>(first);
  if (point > 11) return limit(UINT64_MAX, negative);
  uint64_t whole = 0;
  for (int64_t i = 0; i < point; ++i) {
    const size_t at = first + static_cast<size_t>(i);
    whole = whole * 10 + (at < n ? d.at(at) : 0);
  }
  const uint64_t scale = uint64_t{1} << shift;
  uint64_t carry = 0;
  const size_t fraction_first = first + static_cast<size_t>(point > 0 ? point : 0);
  for (size_t i = n; i > fraction_first; --i) carry = (d.at(i - 1) * scale + carry) / 10;
  for (int64_t i = point; i < 0 && carry != 0; ++i) carry /= 10;  // zeros after the point
  const unsigned __int128 twice = (static_cast<unsigned __int128>(whole) << shift) + carry;
  const unsigned __int128 magnitude = (twice + 1) >> 1;
  return limit(magnitude < kXmlScaledLimit ? static_cast<uint64_t>(magnitude) : UINT64_MAX,
               negative);
}

// A double scaled (exactly, by a power of two) and rounded, halves away from zero.
int64_t scale_double(double value, unsigned frac_bits) {
  if (std::isnan(value)) return 0;
  const double scaled = std::round(std::ldexp(value, static_cast<int>(frac_bits)));
  if (scaled >= static_cast<double>(kXmlScaledLimit)) return kXmlScaledLimit;
  if (scaled <= -static_cast<double>(kXmlScaledLimit)) return -kXmlScaledLimit;
  return static_cast<int64_t>(scaled);
}

}  // namespace

int64_t read_xml_scaled_slow(std::string_view text, uint32_t frac_bits) noexcept {
  const char *const end = text.data() + text.size();
  bool negative = false;
  const char *p = take_sign(skip_space(text.data(), end), end, negative);
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
    return scale_double(read_xml_double(text), frac_bits & 31);
  DigitRun digits{p, 0, p, 0};
  while (p < end && is_digit(*p)) ++p;
  digits.whole_count = static_cast<size_t>(p - digits.whole);
  if (p < end && *p == '.') {
    digits.fraction = ++p;
    while (p < end && is_digit(*p)) ++p;
    digits.fraction_count = static_cast<size_t>(p - digits.fraction);
  }
  // No digit: an infinity, a NaN, or no number at all (a second sign included).
  if (digits.size() == 0) return scale_double(read_xml_double(text), frac_bits & 31);
  // An exponent needs a digit after its 'e' and sign; beyond a million either way it makes no
  // difference.
  int64_t exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    const char *q = p + 1;
    bool exponent_negative = false;
    q = take_sign(q, end, exponent_negative);
    for (; q < end && is_digit(*q); ++q)
      exponent = std::min<int64_t>(exponent * 10 + (*q - '0'), 1000000);
    if (exponent_negative) exponent = -exponent;
  }
  return scale_exactly(digits, exponent, (frac_bits & 31) + 1, negative);
}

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

namespace libscene::detail {

bool read_xml_likelihood(std::string_view text, float *likelihood) noexcept {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  const char *const first = text.data(), *const last = first + text.size();
  float value = 0;
  std::from_chars_result result = std::from_chars(first, last, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too small for a float (or too large, which the range refuses): the nearest float, through
    // a double; 0 when even a double cannot hold it and the exponent is negative.
    double wide = 0;
    result = std::from_chars(first, last, wide);
    const size_t exponent = text.find_first_of("eE");
    if (result.ec == std::errc::result_out_of_range && exponent != text.npos &&
        exponent + 1 < text.size() && text[exponent + 1] == '-') {
      wide = 0;
      result.ec = std::errc{};
    }
    value = static_cast<float>(wide);
  }
  if (result.ec != std::errc{} || result.ptr != last || !(value >= 0.0f && value <= 1.0f)) {
    return false;
  }
  *likelihood = value + 0.0f;  // -0 reads as 0
  return true;
}

}  // namespace libscene::detail
