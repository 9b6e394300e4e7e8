// Number texts of the scene XML format, read with the syntax of strtol, strtoull and strtod in
// the C locale whatever locale the process has set. Text after the number is ignored; a text
// without a number gives 0. A text is the bytes of its view, which need not end in a NUL (a
// NUL-terminated text converts to one).
#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/fixmath/fixmath.hh"
#include "platform/numtext/number_text.hh"

namespace libscene::detail {

// A base-10 integer as strtol reads it, limited to the signed 32-bit range.
int32_t read_xml_int(std::string_view text) noexcept;

// A base-10 integer as strtoull reads it (a leading '-' negates modulo 2^64).
uint64_t read_xml_time(std::string_view text) noexcept;

// A decimal or hexadecimal floating-point number as strtod reads it.
double read_xml_double(std::string_view text) noexcept;

// A fixed-point text scaled: its value times 2^F (F = frac_bits modulo 32), rounded to the
// nearest integer, halves away from zero, limited to +-kXmlScaledLimit (beyond the 32-bit range
// either way). A decimal text is read exactly, whatever its number of digits and with or
// without an exponent, so every value that the writer prints reads back as the same bits; a
// hexadecimal text or an infinity is taken from the double that strtod reads; a NaN or a text
// without a number gives 0. Text after the number is ignored, as strtod ignores it.
inline constexpr int64_t kXmlScaledLimit = int64_t{1} << 33;

int64_t read_xml_scaled_slow(std::string_view text, uint32_t frac_bits) noexcept;

inline constexpr uint64_t kXmlPowersOfTen[] = {1ull,
                                               10ull,
                                               100ull,
                                               1000ull,
                                               10000ull,
                                               100000ull,
                                               1000000ull,
                                               10000000ull,
                                               100000000ull,
                                               1000000000ull,
                                               10000000000ull,
                                               100000000000ull,
                                               1000000000000ull,
                                               10000000000000ull,
                                               100000000000000ull,
                                               1000000000000000ull,
                                               10000000000000000ull,
                                               100000000000000000ull,
                                               1000000000000000000ull,
                                               10000000000000000000ull};

// The common shape inline: an optional '-', at most 19 digits with an optional point among them,
// then the end or a byte that no longer form of number would take. With d the digits as an
// integer and k the digits after the point, twice the scaled value is d x 2^(F+1) / 10^k, whose
// integer part rounds: (integer part + 1) / 2, halves going up, away from zero.
inline int64_t read_xml_scaled(std::string_view text, uint32_t frac_bits) noexcept {
  const char *const end = text.data() + text.size();
  const bool minus = text.data() != end && *text.data() == '-';
  const DecimalDigits d = scan_decimal(text.data() + minus, end);
  const char after = d.end != end ? static_cast<char>(*d.end | 0x20) : '\0';
  if (d.count - 1 >= 19 || after == 'e' || after == 'x')
    return read_xml_scaled_slow(text, frac_bits);
  const uint64_t digits = d.value;
  const size_t fraction = d.places;
  const unsigned shift = (frac_bits & 31) + 1;
  uint64_t twice;  // the integer part of twice the scaled value, up to 2^34
  if ((digits >> (63 - shift)) == 0) {
    twice = (digits << shift) / kXmlPowersOfTen[fraction];
  } else {
    const unsigned __int128 wide =
        (static_cast<unsigned __int128>(digits) << shift) / kXmlPowersOfTen[fraction];
    twice = wide < (unsigned __int128){1} << 34 ? static_cast<uint64_t>(wide) : uint64_t{1} << 34;
  }
  const auto magnitude = static_cast<int64_t>((twice + 1) >> 1);
  const int64_t limited = magnitude < kXmlScaledLimit ? magnitude : kXmlScaledLimit;
  return minus ? -limited : limited;
}

// read_xml_scaled for a text whose first eight bytes may be read whatever its length (a value
// inside a document): a text of at most eight bytes that is all an optional '-', digits and at
// most one point is read as one word, with no branch on where a run of digits ends (which a scan
// byte by byte mispredicts on nearly every number); any other goes to read_xml_scaled. In
// x = (w ^ '0' in every byte), a byte is a digit when it is at most 9 and the point when it is
// '.' ^ '0'; each test adds within the byte's low seven bits, so no carry crosses bytes.
inline int64_t read_xml_scaled_word(std::string_view text, uint32_t frac_bits) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = kOnes * 0x80, kLow = kOnes * 0x7F;
  const size_t size = text.size();
  if (size - 1 >= 8) return read_xml_scaled(text, frac_bits);
  uint64_t w;
  std::memcpy(&w, text.data(), 8);
  const uint64_t minus = (w & 0xFF) == '-';
  const size_t length = size - minus;
  w >>= 8 * minus;
  // The high bit of each byte of the text, the sign left out.
  const uint64_t lanes = kHigh & (~uint64_t{0} >> (64 - 8 * size) >> (8 * minus));
  const uint64_t x = w ^ (kOnes * '0');
  const uint64_t above_nine = (((x & kLow) + kOnes * (0x7F - 9)) | x) & lanes;
  const uint64_t p = x ^ (kOnes * ('.' ^ '0'));
  const uint64_t point = ~(((p & kLow) + kLow) | p) & lanes;
  // Every byte a digit but for one point, and a digit at least.
  if (above_nine != point || (point & (point - 1)) != 0 || length - (point != 0) == 0)
    return read_xml_scaled(text, frac_bits);
  const size_t places =
      point != 0 ? length - 1 - static_cast<size_t>(std::countr_zero(point)) / 8 : 0;
  const size_t count = length - (point != 0);
  // The digits as bytes, the point taken out (the bytes after it moved down one), then the last
  // digit moved to the top byte, which drops what follows the text; pairs, fours and eights of
  // digits are then joined, the earlier ones in the lower bytes.
  const uint64_t before = (point >> 7) - 1;  // the bytes before the point; all without one
  uint64_t v = ((x & before) | ((x >> 8) & ~before)) << (8 * (8 - count));
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
  v = ((v * ((100ull << 16) + 1)) >> 16) & 0x0000FFFF0000FFFFull;
  v = (v * ((10000ull << 32) + 1)) >> 32;
  // At most eight digits: n = d x 2^(F+1) < 2^60 is an exact double, and so is the quotient's
  // integer part wanted, below 2^35 (above, the value is limited anyway). With k <= 4 places,
  // n x 10^-k in doubles is within 2^-17 of n / 10^k, whose fraction is 0 or from 10^-4 to
  // 1 - 10^-4; 2^-15 added lifts a quotient just under an integer that it ought to be, and
  // truncation then gives the integer part without the division's latency.
  const unsigned shift = (frac_bits & 31) + 1;
  uint64_t twice;
  if (places <= 4) {
    static constexpr double kInverse[] = {1, 1e-1, 1e-2, 1e-3, 1e-4};
    constexpr double kLift = 1.0 / (1 << 15);
    twice = static_cast<uint64_t>(static_cast<int64_t>(
        static_cast<double>(static_cast<int64_t>(v << shift)) * kInverse[places] + kLift));
  } else {
    twice = (v << shift) / kXmlPowersOfTen[places];
  }
  const auto magnitude = static_cast<int64_t>((twice + 1) >> 1);
  const int64_t limited = magnitude < kXmlScaledLimit ? magnitude : kXmlScaledLimit;
  return minus ? -limited : limited;
}

// A fixed-point attribute: the scaled text limited to the 32-bit range. word: the text's first
// eight bytes may be read (read_xml_scaled_word).
inline int32_t read_xml_fixed(std::string_view text, uint32_t frac_bits,
                              bool word = false) noexcept {
  const int64_t scaled =
      word ? read_xml_scaled_word(text, frac_bits) : read_xml_scaled(text, frac_bits);
  return scaled > INT32_MAX   ? INT32_MAX
         : scaled < INT32_MIN ? INT32_MIN
                              : static_cast<int32_t>(scaled);
}

// A fixed-point attribute held in 16 bits keeps the low 16 bits of the 32-bit value.
inline int16_t read_xml_fixed16(std::string_view text, uint32_t frac_bits,
                                bool word = false) noexcept {
  return static_cast<int16_t>(static_cast<uint16_t>(read_xml_fixed(text, frac_bits, word)));
}

// The most fraction bits, from 0 up to a limit, at which every fixed-point text taken so far
// fits its field; -1 once a text fits none (beyond 32767 in 16 bits even at 0 fraction bits).
// A value that fits at F fits at every smaller F, so the bits only ever go down, and a document
// costs one reading of each value plus at most one step per fraction bit given up.
class FracBitsFit {
 public:
  explicit FracBitsFit(uint32_t most) noexcept : bits_(static_cast<int32_t>(most)) {}

  void take(std::string_view text, bool wide) noexcept {
    while (bits_ >= 0 && !fits(read_xml_scaled(text, static_cast<uint32_t>(bits_)), wide)) --bits_;
  }
  int32_t bits() const noexcept { return bits_; }

 private:
  static bool fits(int64_t scaled, bool wide) noexcept {
    return wide ? scaled >= INT32_MIN && scaled <= INT32_MAX
                : scaled >= INT16_MIN && scaled <= INT16_MAX;
  }
  int32_t bits_;
};

// A candidate's likelihood as the shortest text that reads back as the same float (at most 15
// characters for 0 to 1, such as "0.92", "1" or "1e-05"); returns its length. No NUL.
inline size_t write_xml_likelihood(char *text, float likelihood) noexcept {
  return static_cast<size_t>(std::to_chars(text, text + kFxMaxTextLength, likelihood).ptr - text);
}

// A likelihood text: a decimal or exponent form as std::from_chars reads it, the whole text
// after XML white space at either end, from 0 to 1. A form whose value is too small for a float
// reads as the float nearest to it. False for anything else.
bool read_xml_likelihood(std::string_view text, float *likelihood) noexcept;

}  // namespace libscene::detail
