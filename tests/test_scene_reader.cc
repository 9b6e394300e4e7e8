// The scene reader's internals: the identifier set under chosen identifiers, and number texts
// read within their bounds and exactly, the inline reading giving what the full one gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "scene_xml/id_set.hh"
#include "scene_xml/scene_xml_numbers.hh"

namespace libscene::detail {
namespace {

// The probes that inserting ids (and each of them once more) costs.
uint64_t ProbesFor(const std::vector<int32_t> &ids) {
  IdSet set;
  EXPECT_TRUE(set.init());
  for (int32_t id : ids) EXPECT_EQ(set.insert(id), IdSet::kAdded);
  for (int32_t id : ids) EXPECT_EQ(set.insert(id), IdSet::kPresent);
  return set.probes();
}

// Identifiers that a fixed hash of their low bits, or a fixed multiplicative hash, would put in
// one cluster: multiples of every table size, and ids whose products with the golden-ratio
// constant agree in their low bits, cost about what sequential ones do.
TEST(IdSetTest, ChosenIdentifiersCostWhatSequentialOnesDo) {
  constexpr int32_t kCount = 1 << 17;
  std::vector<int32_t> sequential, multiples, products;
  for (int32_t i = 0; i < kCount; ++i) {
    sequential.push_back(i);
    multiples.push_back(i << 14);  // 0 .. 2^31 - 2^14: a multiple of every table up to 2^14
    // The inverse of 0x9E3779B1 modulo 2^32 times i << 14: products i << 14, which share 14 low
    // bits.
    products.push_back(
        static_cast<int32_t>((static_cast<uint32_t>(i) << 14) * 0x0E8B2F51u & INT32_MAX));
  }
  const uint64_t baseline = ProbesFor(sequential);
  EXPECT_LE(baseline, uint64_t{8} * kCount);
  for (const auto *ids : {&multiples, &products}) {
    const uint64_t probes = ProbesFor(*ids);
    EXPECT_LE(probes, 2 * baseline);
  }
}

// A value is read from the bytes of its view only: the text that follows it in the document
// (here more digits, an exponent, hexadecimal digits) is no part of it. Each text is also read
// from a copy ending in a NUL, which must agree.
TEST(SceneXmlNumbers, TextsEndWhereTheirViewEnds) {
  const struct {
    const char *text;
    size_t length;
    double value;
  } kDoubles[] = {
      {"12345", 2, 12},
      {"-1.25e3", 5, -1.25},
      {"0x1p4", 3, 1},
      {"0x1p4", 5, 16},
      {"1e400", 3, 1e4},
      {"1e400", 5, HUGE_VAL},
      {"  7.5", 4, 7},
      {"2.5e", 4, 2.5},
      {"1234567890123456789", 16, 1234567890123456.0},
      {"-", 1, 0},
      {"", 0, 0},
  };
  for (const auto &c : kDoubles) {
    SCOPED_TRACE(std::string(c.text, c.length));
    EXPECT_EQ(read_xml_double(std::string_view(c.text, c.length)), c.value);
    EXPECT_EQ(read_xml_double(std::string(c.text, c.length).c_str()), c.value);
  }
  EXPECT_EQ(read_xml_int(std::string_view("-2147483648999", 11)), INT32_MIN);
  EXPECT_EQ(read_xml_int(std::string_view("-2147483648999", 12)), INT32_MIN);
  EXPECT_EQ(read_xml_int(std::string_view("42", 1)), 4);
  EXPECT_EQ(read_xml_time(std::string_view("18446744073709551615", 19)), 1844674407370955161u);
  EXPECT_EQ(read_xml_time(std::string_view("+5", 1)), 0u);
}

// The inline reading gives the full one's value on generated texts, at every scale: signs,
// leading zeros, runs of up to 24 digits on either side of the point (19 in all is where the
// inline reading stops), point-only forms, exponents, hexadecimal and partial numbers, each
// followed in its buffer by bytes that could continue it (digits, a point, an 'e'), so that a
// reading past the view's end is caught. The reading by words as well.
TEST(SceneXmlNumbers, TheInlineReadingEqualsTheFullOne) {
  std::mt19937 random(12);
  const auto pick = [&random](std::string_view from) { return from[random() % from.size()]; };
  const auto digits = [&](size_t most) {
    std::string run(random() % (most + 1), '0');
    for (char &c : run) c = pick(random() % 4 == 0 ? "0" : "0123456789");
    return run;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    if (i % 16 == 0) {  // any bytes of numbers
      for (size_t n = random() % 12; n > 0; --n) text += pick("0123456789.-+eExX p");
    } else {
      const size_t most = i % 3 == 0 ? 24 : i % 3 == 1 ? 9 : 4;
      text = std::string(random() % 4 == 0 ? "-" : random() % 16 == 0 ? "+" : "") + digits(most);
      if (random() % 4 != 0) text += "." + digits(most);
      if (random() % 16 == 0) text += std::string("e") + pick("+-5") + digits(3);
      if (random() % 32 == 0) text = "0x" + text;
    }
    std::string buffer = text;
    for (size_t n = random() % 20; n > 0; --n) buffer += pick("0123456789.e\"");
    const std::string_view view(buffer.data(), text.size());
    const uint32_t frac_bits = static_cast<uint32_t>(random() % 40);
    SCOPED_TRACE(buffer + " read as " + text + " at " + std::to_string(frac_bits));
    const int64_t full = read_xml_scaled_slow(view, frac_bits);
    EXPECT_EQ(read_xml_scaled(view, frac_bits), full);
    // The reading by words needs eight bytes, the string's NUL counted.
    if (buffer.size() + 1 >= 8) {
      EXPECT_EQ(read_xml_scaled_word(view, frac_bits), full);
    }
  }
}

// Decimal texts are read exactly, however many digits they have and wherever the exponent puts
// the point: halves go away from zero, a digit far behind a half decides, and the 32-bit limits
// are values like any other (beyond them the result only says how far, up to 2^33).
TEST(SceneXmlNumbers, DecimalTextsScaleExactly) {
  const struct {
    const char *text;
    uint32_t frac_bits;
    int64_t scaled;
  } kCases[] = {
      {"123456789", 0, 123456789},  // single precision: 123456792
      {"16777217", 0, 16777217},
      {"-2147483647", 0, -2147483647},
      {"2147483647", 0, 2147483647},
      {"-2147483648", 0, -2147483648},
      {"8388607.99609375", 8, 2147483647},  // the 32-bit limits at F = 8
      {"-8388608", 8, -2147483648},
      {"8388607.998046875", 8, 2147483648},  // half a step above: rounds out
      {"2.5", 0, 3},
      {"-2.5", 0, -3},
      {"0.49999999999999999999999", 0, 0},  // a double reads 0.5
      {"0.50000000000000000000001", 0, 1},
      {"-0.500000000000000000000000000000000000000001", 0, -1},
      {"0.001953125", 8, 1},  // exactly half a step
      {"0.0019531249999999999999", 8, 0},
      {"1.5", 40, 384},  // the shift wraps modulo 32
      {"0.4656612873077392578125", 31, 1000000000},
      {"1e3", 0, 1000},
      {"125e-3", 3, 1},
      {"0.00000000000000000000000000000000001e35", 0, 1},
      {"1e-1000000000", 8, 0},
      {"1e1000000000", 8, kXmlScaledLimit},
      {"-99999999999999999999999", 0, -kXmlScaledLimit},
      {"00000000000000000000000000012.5", 1, 25},
      {"  +7", 1, 14},
      {"0x1p4", 2, 64},  // hexadecimal: by the double
      {"-inf", 0, -kXmlScaledLimit},
      {"nan", 8, 0},
      {"", 8, 0},
      {".", 8, 0},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.frac_bits));
    EXPECT_EQ(read_xml_scaled(c.text, c.frac_bits), c.scaled);
    EXPECT_EQ(read_xml_scaled_slow(c.text, c.frac_bits), c.scaled);
  }
}

}  // namespace
}  // namespace libscene::detail
