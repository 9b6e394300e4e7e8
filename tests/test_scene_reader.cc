// The scene reader's internals: the identifier set under chosen identifiers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "scene_xml/id_set.hh"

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
    products.push_back(static_cast<int32_t>((static_cast<uint32_t>(i) << 14) * 0x0E8B2F51u & INT32_MAX));
  }
  const uint64_t baseline = ProbesFor(sequential);
  EXPECT_LE(baseline, uint64_t{8} * kCount);
  for (const auto *ids : {&multiples, &products}) {
    const uint64_t probes = ProbesFor(*ids);
    EXPECT_LE(probes, 2 * baseline);
  }
}

}  // namespace
}  // namespace libscene::detail
