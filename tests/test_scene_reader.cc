// The scene reader's internals: the identifier set under chosen identifiers, and number texts
// read within their bounds, the inline reading giving what the full one gives.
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

uint64_t Bits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The inline reading gives read_xml_double's value bit for bit on generated texts: signs,
// leading zeros, runs of up to 24 digits on either side of the point (15 in all is where the
// inline reading stops), point-only forms, exponents, hexadecimal and partial numbers, each
// followed in its buffer by bytes that could continue it (digits, a point, an 'e'), so that a
// reading past the view's end is caught.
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
      const size_t most = i % 3 == 0 ? 24 : 9;
      text = std::string(random() % 4 == 0 ? "-" : random() % 16 == 0 ? "+" : "") + digits(most);
      if (random() % 4 != 0) text += "." + digits(most);
      if (random() % 16 == 0) text += std::string("e") + pick("+-5") + digits(3);
      if (random() % 32 == 0) text = "0x" + text;
    }
    std::string buffer = text;
    for (size_t n = random() % 20; n > 0; --n) buffer += pick("0123456789.e\"");
    const std::string_view view(buffer.data(), text.size());
    SCOPED_TRACE(buffer + " read as " + text);
    EXPECT_EQ(Bits(read_xml_plain_double(view)), Bits(read_xml_double(view)));
  }
}

}  // namespace
}  // namespace libscene::detail
