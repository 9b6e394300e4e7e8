// The fixed-point formatting layer: exact decimal texts, their bounds, and reading them back.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/fixmath/fixmath.hh"

namespace {

using namespace libscene::detail;

// The text, checking its length and that nothing after its NUL was written (the printer formats
// straight into its output).
std::string Xtoa(int32_t value, uint32_t frac_bits, uint32_t precision) {
  char text[kFxTextSize];
  std::memset(text, '#', sizeof text);
  const size_t length = fx_xtoa(text, value, frac_bits, precision);
  EXPECT_EQ(length, std::strlen(text));
  EXPECT_EQ(std::string(text + length + 1, sizeof text - length - 1),
            std::string(sizeof text - length - 1, '#'));
  return text;
}

// The same text worked out another way: value * 10^p / 2^F in 128 bits, rounded half away from
// zero, printed with printf and trimmed.
std::string Reference(int32_t value, uint32_t frac_bits, uint32_t precision) {
  using u128 = unsigned __int128;
  const uint32_t places = std::min(precision, frac_bits);
  u128 scale = 1;
  for (uint32_t i = 0; i < places; ++i) scale *= 10;
  const u128 magnitude = value < 0 ? u128(-int64_t{value}) : u128(value);
  const u128 scaled = frac_bits == 0
                          ? magnitude * scale
                          : (magnitude * scale * 2 + (u128(1) << frac_bits)) >> (frac_bits + 1);
  const auto whole = static_cast<uint64_t>(scaled / scale);
  const auto fraction = static_cast<uint64_t>(scaled % scale);
  char text[64];
  std::snprintf(text, sizeof text, "%s%" PRIu64 ".%0*" PRIu64, value < 0 && scaled != 0 ? "-" : "",
                whole, static_cast<int>(places), fraction);
  std::string out = text;
  while (out.back() == '0' && out.find('.') != std::string::npos) out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

TEST(FxItoa, DecimalTexts) {
  struct Case {
    int32_t value;
    const char *text;
  };
  constexpr Case kCases[] = {{0, "0"},
                             {5, "5"},
                             {-1, "-1"},
                             {10, "10"},
                             {-99, "-99"},
                             {100, "100"},
                             {-9999, "-9999"},
                             {10000, "10000"},
                             {1000000, "1000000"},
                             {INT32_MAX, "2147483647"},
                             {INT32_MIN, "-2147483648"}};
  for (const Case &c : kCases) {
    char text[kFxTextSize];
    std::memset(text, '#', sizeof text);
    const size_t length = fx_itoa(text, c.value);
    EXPECT_EQ(length, std::strlen(c.text));
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(text[length + 1], '#');
  }
}

// Either side of every power of ten, where the digit count changes.
TEST(FxItoa, DigitCountBoundaries) {
  for (int64_t power = 10; power <= INT32_MAX; power *= 10) {
    for (int64_t value : {power - 1, power, -(power - 1), -power}) {
      char text[kFxTextSize];
      fx_itoa(text, static_cast<int32_t>(value));
      EXPECT_EQ(text, std::to_string(value));
    }
  }
}

TEST(FxXtoa, RoundsToPrecisionAndTrims) {
  struct Case {
    int32_t value;
    uint32_t frac_bits, precision;
    const char *text;
  };
  constexpr Case kCases[] = {
      {384, 8, 3, "1.5"},
      {-384, 8, 3, "-1.5"},
      {256, 8, 3, "1"},
      {1, 8, 3, "0.004"},
      {1, 8, 2, "0"},
      {-1, 8, 2, "0"},  // no "-0"
      {1, 8, 8, "0.00390625"},
      {1, 8, 10, "0.00390625"},
      {128, 8, 0, "1"},  // half: away
      {-128, 8, 0, "-1"},
      {127, 8, 0, "0"},
      {-640, 8, 0, "-3"},
      {255, 8, 2, "1"},
      {-255, 8, 2, "-1"},
      {5, 4, 1, "0.3"},  // 0.3125
      {7, 0, 5, "7"},
      {INT32_MIN, 0, 10, "-2147483648"},
      {INT32_MAX, 0, 0, "2147483647"},
      {INT32_MIN, 31, 10, "-1"},
      {INT32_MAX, 31, 10, "0.9999999995"},
      {INT32_MAX, 31, 9, "1"},
      {1, 31, 10, "0.0000000005"},
      {-3, 31, 10, "-0.0000000014"},
      {-2147483647, 16, 10, "-32767.9999847412"},
      {INT32_MIN + 1, 31, 3, "-1"},
      {1, 2, 99, "0.25"},  // precision above 10 is 10
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.value << " F=" << c.frac_bits << " p=" << c.precision);
    EXPECT_EQ(Xtoa(c.value, c.frac_bits, c.precision), c.text);
  }
}

// Against the 128-bit reference: the edges of every (F, precision) pair, and random values.
TEST(FxXtoa, ExactAgainstReference) {
  std::mt19937 random(12345);
  std::vector<int32_t> values = {0,      1,         -1,         2,
                                 -2,     INT32_MAX, INT32_MIN,  INT32_MIN + 1,
                                 0x7FFF, -0x8000,   0x40000000, -0x40000000};
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<int32_t>(random()));
  for (uint32_t f = 0; f <= 31; ++f) {
    // Values just around the halves of the last place, where rounding decides.
    for (int32_t d = -2; d <= 2; ++d) {
      values.push_back(static_cast<int32_t>((uint32_t{1} << f) / 2 + d));
      values.push_back(-static_cast<int32_t>((uint32_t{1} << f) / 2 + d));
    }
  }
  for (uint32_t f = 0; f <= 31; ++f) {
    for (uint32_t p = 0; p <= 10; ++p) {
      for (int32_t v : values) {
        const std::string text = Xtoa(v, f, p);
        ASSERT_EQ(text, Reference(v, f, p)) << v << " F=" << f << " p=" << p;
        ASSERT_LE(text.size(), libscene::detail::kFxMaxTextLength);  // within 31, as promised
        char *end = nullptr;
        std::strtod(text.c_str(), &end);
        ASSERT_EQ(*end, '\0') << text;
      }
    }
  }
}

// With 10^precision above 2^F, rounding to nearest loses nothing: every 16-bit value comes back
// exactly through strtod, single precision and the float-to-fixed rule.
TEST(FxXtoa, SixteenBitValuesRoundTrip) {
  struct Pair {
    uint32_t frac_bits, precision;
  };
  constexpr Pair kPairs[] = {{0, 0}, {4, 2}, {8, 3}, {12, 4}, {15, 5}};
  for (const Pair &pair : kPairs) {
    SCOPED_TRACE(::testing::Message() << "F=" << pair.frac_bits << " p=" << pair.precision);
    for (int32_t v = INT16_MIN; v <= INT16_MAX; ++v) {
      char text[kFxTextSize];
      fx_xtoa(text, v, pair.frac_bits, pair.precision);
      char *end = nullptr;
      const auto read = static_cast<float>(std::strtod(text, &end));
      ASSERT_EQ(*end, '\0') << text;
      ASSERT_EQ(float_to_fixed(read, pair.frac_bits), v) << text;
    }
  }
}

TEST(FxXtofTab, WeightOfOneStep) {
  for (uint32_t f = 0; f <= 31; ++f) {
    EXPECT_EQ(fx_xtof_tab[f] * static_cast<float>(uint32_t{1} << f), 1.0f) << f;
  }
}

}  // namespace
