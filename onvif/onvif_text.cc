/*
 * Converts numbers and UTC times to text and back, keeping no state between calls. The writers
 * fill the caller's buffer, close it with a NUL and return the length without it. The readers skip
 * leading white space, parse, and accept a text only when nothing but white space follows the
 * value; otherwise they return an empty optional. Times pass through a day count, which
 * civil_from_days splits into a date for the writer and days_from_civil rebuilds for the reader.
 */
#include "onvif/onvif_text.hh"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/numtext/number_text.hh"

namespace libscene::detail {
namespace {

__extension__ typedef unsigned __int128 u128;

// Reads exactly count digits.
bool take_digits(const char *&p, int count, int64_t &value) {
  value = 0;
  for (int i = 0; i < count; ++i, ++p) {
    if (!is_digit(*p)) return false;
    value = value * 10 + (*p - '0');
  }
  return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and back: the calendar
// repeats every 400 years (146097 days); within such an era the year starts in March, so that the
// leap day comes last.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  // January and February count as the last months of the year before: 2024-02-29 becomes day 365
  // of the year starting in March 2023.
  year -= month <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // belongs to era -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // Five months from March on have 153 days, and the +2 places the long ones: March starts at day
  // 0, April at 155 / 5 = 31, May at 308 / 5 = 61.
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void civil_from_days(int64_t days, int64_t &year, int64_t &month, int64_t &day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  // Leap days are taken out before dividing by 365. Day 1460 is the 29 February ending the fourth
  // year: (1460 - 1) / 365 = 3, where a plain division would already give year 4.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverts the month formula of days_from_civil: day 30 gives 152 / 153 = 0, March, and day 31
  // gives 157 / 153 = 1, April.
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  year = year_of_era + era * 400 + (month <= 2);
}

bool leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must already be known to lie in 1 to 12.
int64_t days_in_month(int64_t year, int64_t month) {
  constexpr int8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

const char *skip_space(const char *p) {
  while (is_xml_space(*p)) ++p;
  return p;
}

}  // namespace

size_t write_exact(char *text, int64_t value, uint32_t frac_bits) noexcept {
  char *p = text;
  const bool negative = value < 0;
  // Negated as unsigned, because the magnitude of INT64_MIN does not fit in int64_t.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Without fraction bits the shift would be by 64, which is undefined, hence the separate case.
  const uint64_t mask = frac_bits == 0 ? 0 : (~uint64_t{0} >> (64 - frac_bits));
  if (negative) *p++ = '-';
  p += write_decimal(p, frac_bits >= 64 ? 0 : magnitude >> frac_bits);
  uint64_t fraction = magnitude & mask;
  if (fraction != 0) {
    *p++ = '.';
    // Each step moves one decimal digit above the binary point; the fraction ends after at most
    // frac_bits digits, as 10 = 2 * 5 takes one factor 2 per step.
    u128 rest = fraction;
    while (rest != 0) {
      // The product can need more than 64 bits, hence u128. For -5 with 2 fraction bits the
      // fraction is 1: 10 gives digit 2 and rest 2, 20 gives digit 5 and rest 0, so the text is
      // "-1.25".
      rest *= 10;
      *p++ = static_cast<char>('0' + static_cast<int>(rest >> frac_bits));
      rest &= mask;
    }
  }
  *p = '\0';
  return static_cast<size_t>(p - text);
}

size_t write_double(char *text, double value) noexcept {
  // to_chars writes no NUL; the end passed to it keeps one byte free for it.
  const auto result = std::to_chars(text, text + kOnvifTextSize - 1, value);
  *result.ptr = '\0';
  return static_cast<size_t>(result.ptr - text);
}

size_t write_float(char *text, float value) noexcept {
  // The value must stay a float here: widened to double, 0.1f would print as 0.10000000149011612.
  const std::to_chars_result result = std::to_chars(text, text + kOnvifTextSize - 1, value);
  *result.ptr = '\0';
  return static_cast<size_t>(result.ptr - text);
}

size_t write_utc_time(char *text, uint64_t milliseconds) noexcept {
  const uint64_t days = milliseconds / 86400000;
  uint64_t rest = milliseconds % 86400000;
  int64_t year, month, day;
  civil_from_days(static_cast<int64_t>(days), year, month, day);
  char *p = text;
  // write_decimal returns a length and write_padded the new end, so only the first is added to p.
  p = year > 9999 ? p + write_decimal(p, static_cast<uint64_t>(year))
                  : write_padded(p, static_cast<uint64_t>(year), 4);
  *p++ = '-';
  p = write_padded(p, static_cast<uint64_t>(month), 2);
  *p++ = '-';
  p = write_padded(p, static_cast<uint64_t>(day), 2);
  *p++ = 'T';
  // Each unit is divided off and the remainder passed on: 3723004 ms gives 01, 02, 03 and 004.
  p = write_padded(p, rest / 3600000, 2);
  rest %= 3600000;
  *p++ = ':';
  p = write_padded(p, rest / 60000, 2);
  rest %= 60000;
  *p++ = ':';
  p = write_padded(p, rest / 1000, 2);
  *p++ = '.';
  p = write_padded(p, rest % 1000, 3);
  *p++ = 'Z';
  *p = '\0';
  return static_cast<size_t>(p - text);
}

std::optional<uint64_t> read_utc_time(const char *text) noexcept {
  const char *p = skip_space(text);
  if (*p == '-') return std::nullopt;  // a year before 1 is before 1970
  // The year: four digits or more, without a leading zero beyond four.
  const char *year_start = p;
  int64_t year = 0;
  while (is_digit(*p)) {
    // Stops at a thirteenth digit, before the year could overflow the arithmetic below.
    if (p - year_start >= 12) return std::nullopt;
    year = year * 10 + (*p++ - '0');
  }
  const ptrdiff_t year_digits = p - year_start;
  if (year_digits < 4 || (year_digits > 4 && *year_start == '0') || year == 0) return std::nullopt;
  int64_t month, day, hour, minute, second;
  // The order matters: each test runs only if the one before it matched, so p never moves on from
  // the closing NUL to read further.
  if (*p++ != '-' || !take_digits(p, 2, month) || *p++ != '-' || !take_digits(p, 2, day) ||
      *p++ != 'T' || !take_digits(p, 2, hour) || *p++ != ':' || !take_digits(p, 2, minute) ||
      *p++ != ':' || !take_digits(p, 2, second)) {
    return std::nullopt;
  }
  // Any number of fraction digits; the first three are the milliseconds, the rest is cut.
  int64_t millisecond = 0;
  bool fraction_zero = true;
  if (*p == '.') {
    ++p;
    if (!is_digit(*p)) return std::nullopt;
    for (int i = 0; is_digit(*p); ++p, ++i) {
      // Weighted by place, so ".5" is 500 ms and ".1239" is 123 ms.
      if (i < 3) millisecond += (*p - '0') * (i == 0 ? 100 : i == 1 ? 10 : 1);
      // Cut digits count too: 24:00:00.0001 is refused although its milliseconds are 0.
      fraction_zero = fraction_zero && *p == '0';
    }
  }
  // The month is tested before days_in_month uses it. Hour 24 passes only as exactly 24:00:00,
  // which the sum below turns into midnight of the next day.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || minute > 59 ||
      second > 59 || hour > 24 || (hour == 24 && (minute != 0 || second != 0 || !fraction_zero))) {
    return std::nullopt;
  }
  int64_t offset_minutes = 0;
  if (*p == 'Z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    const int64_t sign = *p++ == '-' ? -1 : 1;
    int64_t zone_hour, zone_minute;
    if (!take_digits(p, 2, zone_hour) || *p++ != ':' || !take_digits(p, 2, zone_minute) ||
        zone_minute > 59 || zone_hour > 14 || (zone_hour == 14 && zone_minute != 0)) {
      return std::nullopt;
    }
    // Positive for zones ahead of UTC and subtracted later: 01:00 at +01:00 is 00:00 UTC.
    offset_minutes = sign * (zone_hour * 60 + zone_minute);
  }
  if (*skip_space(p) != '\0') return std::nullopt;
  // Twelve year digits keep every product below 2^63.
  const __int128 ms = (static_cast<__int128>(days_from_civil(year, month, day)) * 86400 +
                       hour * 3600 + minute * 60 + second - offset_minutes * 60) *
                          1000 +
                      millisecond;
  // Checked only after the zone is applied: 1969-12-31T23:00:00-02:00 is valid and gives 3600000.
  if (ms < 0 || ms > static_cast<__int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<uint64_t>(ms);
}

std::optional<double> read_number(const char *text) noexcept {
  const char *p = skip_space(text);
  // from_chars takes no '+' and would read "inf", "nan" and hexadecimal texts under other
  // formats; xs:float allows only decimal digits, a point and an exponent.
  if (*p == '+' && (is_digit(p[1]) || p[1] == '.')) ++p;
  const char *start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (!is_digit(*p) && !(*p == '.' && is_digit(p[1]))) return std::nullopt;
  // Most texts are plain decimals of a few digits, such as the writer's "12.375": exact_decimal
  // reads them as from_chars would.
  const DecimalDigits d = scan_decimal(p, p + std::strlen(p));
  // Exponents, trailing characters and digits that are not exact fall through to from_chars, which
  // decides on them.
  if (exact_decimal(d) && *d.end != 'e' && *d.end != 'E' && *skip_space(d.end) == '\0') {
    const double value = decimal_value(d);
    return negative ? -value : value;
  }
  const char *end = p;
  while (*end != '\0' && !is_xml_space(*end)) ++end;
  double value = 0;
  const auto result = std::from_chars(start, end, value, std::chars_format::general);
  // Refuses "12x", where parsing stops early, "1 2", where more text follows, and "1e999", which
  // is out of range.
  if (result.ec != std::errc() || result.ptr != end || *skip_space(end) != '\0' ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<float> read_float(const char *text) noexcept {
  // Checks the syntax only; the value is parsed again below. It also guarantees that a '+' is
  // followed by a digit or a point.
  if (!read_number(text)) return std::nullopt;
  const char *p = skip_space(text);
  if (*p == '+') ++p;
  const char *end = p;
  while (*end != '\0' && !is_xml_space(*end)) ++end;
  float value = 0;
  const auto result = std::from_chars(p, end, value, std::chars_format::general);
  // "1e39" passes read_number but is too large for a float.
  if (result.ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int32_t> read_integer(const char *text) noexcept {
  const char *p = skip_space(text);
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!is_digit(*p)) return std::nullopt;
  int64_t value = 0;
  for (; is_digit(*p); ++p) {
    value = value * 10 + (*p - '0');
    // Allows one more than INT32_MAX so that "-2147483648" can be read; testing at each digit also
    // keeps long texts from overflowing value.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (*skip_space(p) != '\0') return std::nullopt;
  if (negative) value = -value;
  // Refuses 2147483648 without a minus sign, which the loop let through.
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace libscene::detail
