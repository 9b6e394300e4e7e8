// The XML writer: document and tree, the walk, typed attributes with their cursor, and printing.
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "libscene/scene.h"
#include "libscene/xml.h"
#include "scene/handles.hh"
#include "scene/scene_bits.hh"
#include "scene_xml/scene_xml_names.hh"
#include "tests/scene_testing.hh"

// A document takes the chunks its records are cut from with g_try_malloc. This definition in the
// test binary receives the library's calls, counts them and, on request, refuses them as a heap
// without room would. It is exported so that the library binds to it.
namespace {
int g_chunk_calls = 0;
bool g_refuse_chunks = false;
}  // namespace

extern "C" __attribute__((visibility("default"))) gpointer g_try_malloc(gsize n_bytes) {
  static const auto real = reinterpret_cast<gpointer (*)(gsize)>(dlsym(RTLD_NEXT, "g_try_malloc"));
  ++g_chunk_calls;
  return g_refuse_chunks ? nullptr : real(n_bytes);
}

namespace {

constexpr const char *kNames[] = {"scene", "frame", "id", "x", "y", "a", "b", "c", "d", "t"};
constexpr uint32_t kNameCount = sizeof kNames / sizeof kNames[0];
enum : uint32_t {
  kScene,
  kFrame,
  kId,
  kX,
  kY,
  kA,
  kB,
  kC,
  kD,
  kT
};

using DocPtr = libscene::detail::XmlDocOwner;

DocPtr MakeDoc(uint32_t frac_bits = 8, uint32_t precision = 3) {
  return DocPtr(xml_create(kNames, kNameCount, frac_bits, precision));
}

// The whole text, measured first and printed into a buffer of exactly the right size.
std::string Print(const XmlDoc *doc) {
  const int32_t length = xml_serialize(doc, nullptr, 0);
  if (length < 0) return "<failed>";
  std::string text(static_cast<size_t>(length) + 1, '?');
  EXPECT_EQ(xml_serialize(doc, text.data(), static_cast<uint32_t>(text.size())), length);
  EXPECT_EQ(text.back(), '\0');
  text.pop_back();
  return text;
}

constexpr const char kHeader[] = "<?xml version=\"1.0\"?>";

// Prints without the header, for short expectations.
std::string Body(const XmlDoc *doc) { return Print(doc).substr(sizeof kHeader - 1); }

class XmlTest : public ::testing::Test {
 protected:
  DocPtr doc_ = MakeDoc();
  XmlDoc *doc() { return doc_.get(); }
};

// ---- Document and tree ---------------------------------------------------------------------

TEST(XmlCreate, ChecksItsArguments) {
  struct Case {
    const char *const *names;
    uint32_t frac_bits, precision;
    bool ok;
  };
  constexpr Case kCases[] = {
      {kNames, 0, 0, true},   {kNames, 31, 10, true},         {kNames, 32, 0, false},
      {kNames, 0, 11, false}, {kNames, UINT32_MAX, 0, false}, {nullptr, 8, 3, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "frac_bits " << c.frac_bits << " precision " << c.precision);
    DocPtr doc(xml_create(c.names, kNameCount, c.frac_bits, c.precision));
    EXPECT_EQ(doc != nullptr, c.ok);
    if (doc) {
      EXPECT_EQ(xml_error(doc.get()), 0u);
    }
  }
}

TEST(XmlCreate, EmptyNamesTableRefusesEveryAddition) {
  DocPtr doc(xml_create(kNames, 0, 8, 3));
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(xml_add_root(doc.get(), 0), nullptr);
  EXPECT_EQ(xml_error(doc.get()), uint32_t{XML_ERROR_ADD});
  EXPECT_EQ(xml_get_root(doc.get()), nullptr);
}

// A names table may be shorter than the count says when the names past its end go unused: the
// document reads a name only when an addition first uses it (under ASan, a read past the table's
// heap block would fail here).
TEST(XmlCreate, NamesTableShorterThanItsCount) {
  const auto names = std::make_unique<const char *[]>(3);
  names[0] = "scene";
  names[1] = "frame";
  names[2] = "id";
  DocPtr doc(xml_create(names.get(), 100, 8, 3));
  ASSERT_NE(doc, nullptr);
  XmlNode *root = xml_add_root(doc.get(), 0);
  xml_add_attr_e(doc.get(), root, 2, 1);
  xml_add_child(doc.get(), root, 1);
  ASSERT_EQ(xml_error(doc.get()), 0u);
  EXPECT_EQ(Body(doc.get()), "<scene id=\"frame\"><frame/></scene>");
}

TEST_F(XmlTest, ErrorFlagsAccumulateUntilRead) {
  EXPECT_EQ(xml_error(nullptr), 1u);
  EXPECT_EQ(xml_error(doc()), 0u);
  EXPECT_EQ(xml_add_child(doc(), nullptr, kA), nullptr);
  EXPECT_EQ(xml_error(doc()), uint32_t{XML_ERROR_ADD});
  EXPECT_EQ(xml_error(doc()), 0u);
  EXPECT_EQ(xml_get_attr_i(doc(), nullptr, kX), 0);
  EXPECT_EQ(xml_add_root(doc(), kNameCount), nullptr);
  EXPECT_EQ(xml_error(doc()), uint32_t{XML_ERROR_GET | XML_ERROR_ADD});
  // Without a document nothing is recorded anywhere.
  EXPECT_EQ(xml_add_root(nullptr, 0), nullptr);
  EXPECT_EQ(xml_add_attr_s(nullptr, nullptr, kX, nullptr), -1);
  EXPECT_EQ(xml_error(doc()), 0u);
}

TEST_F(XmlTest, SecondRootWrapsTheTree) {
  XmlNode *a = xml_add_root(doc(), kA);
  XmlNode *b = xml_add_root(doc(), kB);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(xml_get_root(doc()), b);
  EXPECT_EQ(xml_get_child(b), a);
  EXPECT_EQ(xml_get_sibling(a), nullptr);
  EXPECT_EQ(xml_get_parent(a), b);
  EXPECT_EQ(xml_get_parent(b), nullptr);
  EXPECT_EQ(Body(doc()), "<b><a/></b>");
}

TEST_F(XmlTest, ChildrenStandInReverseOrderOfAdding) {
  XmlNode *root = xml_add_root(doc(), kScene);
  XmlNode *k = xml_add_child(doc(), root, kA);
  XmlNode *l = xml_add_child(doc(), root, kB);
  XmlNode *m = xml_add_child(doc(), root, kC);
  EXPECT_EQ(xml_get_child(root), m);
  EXPECT_EQ(xml_get_sibling(m), l);
  EXPECT_EQ(xml_get_sibling(l), k);
  EXPECT_EQ(xml_get_sibling(k), nullptr);
  EXPECT_EQ(xml_get_parent(k), root);
  EXPECT_EQ(Body(doc()), "<scene><c/><b/><a/></scene>");
}

TEST_F(XmlTest, SiblingFollowsItsNode) {
  XmlNode *root = xml_add_root(doc(), kScene);
  EXPECT_EQ(xml_add_sibling(doc(), root, kA), nullptr);
  EXPECT_EQ(xml_error(doc()), uint32_t{XML_ERROR_ADD});
  XmlNode *k = xml_add_child(doc(), root, kA);
  XmlNode *x = xml_add_child(doc(), root, kB);
  XmlNode *s = xml_add_sibling(doc(), x, kC);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(xml_get_sibling(x), s);
  EXPECT_EQ(xml_get_sibling(s), k);
  EXPECT_EQ(xml_get_parent(s), root);
  EXPECT_EQ(xml_add_sibling(doc(), nullptr, kC), nullptr);
  EXPECT_EQ(xml_add_sibling(doc(), x, kNameCount), nullptr);
  EXPECT_EQ(xml_error(doc()), uint32_t{XML_ERROR_ADD});
  EXPECT_EQ(Body(doc()), "<scene><b/><c/><a/></scene>");
}

TEST_F(XmlTest, ElementIndexMustBeBelowNameCount) {
  XmlNode *root = xml_add_root(doc(), kNameCount - 1);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(xml_get_element(root), int32_t{kNameCount - 1});
  EXPECT_NE(xml_add_child(doc(), root, kNameCount - 1), nullptr);
  EXPECT_EQ(xml_error(doc()), 0u);
  EXPECT_EQ(xml_add_child(doc(), root, kNameCount), nullptr);
  EXPECT_EQ(xml_add_child(doc(), root, UINT32_MAX), nullptr);
  EXPECT_EQ(xml_error(doc()), uint32_t{XML_ERROR_ADD});
  // Navigation without a node.
  EXPECT_EQ(xml_get_element(nullptr), -1);
  EXPECT_EQ(xml_get_parent(nullptr), nullptr);
  EXPECT_EQ(xml_get_child(nullptr), nullptr);
  EXPECT_EQ(xml_get_sibling(nullptr), nullptr);
  EXPECT_EQ(xml_get_root(nullptr), nullptr);
}

// ---- The walk ------------------------------------------------------------------------------

// Root R with children C1, C2 (in list order), C1 with child D. Callbacks log "pre R" etc. and
// return what the case asks for the node they are given.
class XmlWalkTest : public XmlTest {
 protected:
  struct Log {
    std::vector<std::string> calls;
    const char *pre_node = nullptr;
    int32_t pre_result = 0;
    const char *post_node = nullptr;
    int32_t post_result = 0;
  };

  void SetUp() override {
    XmlNode *r = xml_add_root(doc(), kA);
    xml_add_child(doc(), r, kC);  // C2
    XmlNode *c1 = xml_add_child(doc(), r, kB);
    xml_add_child(doc(), c1, kD);
  }

  static std::string Label(XmlNode *node) {
    static const char *const kLabels[] = {"", "", "", "", "", "R", "C1", "C2", "D"};
    return kLabels[xml_get_element(node)];
  }
  static int32_t Pre(XmlNode *node, void *data) {
    auto *log = static_cast<Log *>(data);
    log->calls.push_back("pre " + Label(node));
    return log->pre_node && Label(node) == log->pre_node ? log->pre_result : 0;
  }
  static int32_t Post(XmlNode *node, void *data) {
    auto *log = static_cast<Log *>(data);
    log->calls.push_back("post " + Label(node));
    return log->post_node && Label(node) == log->post_node ? log->post_result : 0;
  }
};

TEST_F(XmlWalkTest, CallbackResultsSteerTheWalk) {
  using Calls = std::vector<std::string>;
  const Calls kAll = {"pre R",   "pre C1", "pre D",   "post D",
                      "post C1", "pre C2", "post C2", "post R"};
  struct Case {
    const char *name;
    bool with_pre, with_post;
    const char *pre_node;
    int32_t pre_result;
    const char *post_node;
    int32_t post_result;
    int32_t result;
    Calls calls;
  };
  const Case kCases[] = {
      {"continue", true, true, nullptr, 0, nullptr, 0, 0, kAll},
      {"skip C1",
       true,
       true,
       "C1",
       1,
       nullptr,
       0,
       0,
       {"pre R", "pre C1", "post C1", "pre C2", "post C2", "post R"}},
      {"stop at C1", true, true, "C1", 2, nullptr, 0, 0, {"pre R", "pre C1"}},
      {"fail at C1", true, true, "C1", 5, nullptr, 0, -1, {"pre R", "pre C1"}},
      {"pre -1", true, true, "C1", -1, nullptr, 0, -1, {"pre R", "pre C1"}},
      {"post 1 ignored", true, true, nullptr, 0, "C1", 1, 0, kAll},
      {"post -1 ignored", true, true, nullptr, 0, "C1", -1, 0, kAll},
      {"post stop at D", true, true, nullptr, 0, "D", 2, 0, {"pre R", "pre C1", "pre D", "post D"}},
      {"no pre",
       false,
       true,
       nullptr,
       0,
       nullptr,
       0,
       0,
       {"post D", "post C1", "post C2", "post R"}},
      {"no post", true, false, nullptr, 0, nullptr, 0, 0, {"pre R", "pre C1", "pre D", "pre C2"}},
      {"neither", false, false, nullptr, 0, nullptr, 0, 0, {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Log log{{}, c.pre_node, c.pre_result, c.post_node, c.post_result};
    EXPECT_EQ(xml_traverse(doc(), c.with_pre ? Pre : nullptr, c.with_post ? Post : nullptr, &log),
              c.result);
    EXPECT_EQ(log.calls, c.calls);
  }
}

TEST_F(XmlWalkTest, WithoutDocumentOrRoot) {
  Log log;
  EXPECT_EQ(xml_traverse(nullptr, Pre, Post, &log), -1);
  DocPtr empty = MakeDoc();
  EXPECT_EQ(xml_traverse(empty.get(), Pre, Post, &log), 0);
  EXPECT_TRUE(log.calls.empty());
}

TEST_F(XmlWalkTest, ChildAddedByPreIsNotVisited) {
  struct Adder {
    XmlDoc *doc;
    int visits;
  } adder{doc(), 0};
  auto pre = [](XmlNode *node, void *data) -> int32_t {
    auto *a = static_cast<Adder *>(data);
    ++a->visits;
    if (xml_get_child(node) == nullptr) xml_add_child(a->doc, node, kT);
    return 0;
  };
  EXPECT_EQ(xml_traverse(doc(), pre, nullptr, &adder), 0);
  EXPECT_EQ(adder.visits, 4);
  EXPECT_EQ(Body(doc()), "<a><b><d><t/></d></b><c><t/></c></a>");
}

// A million levels are walked, printed and released with constant stack.
TEST(XmlDeepTree, MillionLevels) {
  constexpr int kDepth = 1'000'000;
  DocPtr doc = MakeDoc();
  XmlNode *node = xml_add_root(doc.get(), kA);
  for (int i = 1; i < kDepth; ++i) node = xml_add_child(doc.get(), node, kA);
  ASSERT_EQ(xml_error(doc.get()), 0u);
  int32_t count = 0;
  auto counter = [](XmlNode *, void *data) -> int32_t {
    ++*static_cast<int32_t *>(data);
    return 0;
  };
  EXPECT_EQ(xml_traverse(doc.get(), counter, counter, &count), 0);
  EXPECT_EQ(count, 2 * kDepth);
  const std::string text = Print(doc.get());
  ASSERT_EQ(text.size(), sizeof kHeader - 1 + 7u * (kDepth - 1) + 4);
  EXPECT_EQ(text.substr(sizeof kHeader - 1 + 3 * (kDepth - 1), 8), "<a/></a>");
  doc.reset();  // xml_delete walks the same way
}

// ---- Typed attributes ----------------------------------------------------------------------

// A replaced value record is reused by the next record, so replacing a value again and again
// takes no further memory.
TEST_F(XmlTest, NodeValueIsReplacedAndReused) {
  XmlNode *root = xml_add_root(doc(), kScene);
  const int chunks_before = g_chunk_calls;
  for (int32_t i = 0; i < 100'000; ++i) {
    ASSERT_EQ(xml_add_attr_i(doc(), root, XML_NODE_VALUE, i), 0);
  }
  EXPECT_EQ(g_chunk_calls, chunks_before);
  EXPECT_EQ(xml_get_attr_i(doc(), root, XML_NODE_VALUE), 99'999);
  EXPECT_EQ(Body(doc()), "<scene>99999</scene>");  // no attribute list
  EXPECT_EQ(xml_error(doc()), 0u);
}

// A heap without room for the next chunk refuses the addition that needs it, as any other
// refusal: no record, XML_ERROR_ADD, the document unchanged and usable once memory is back.
TEST_F(XmlTest, AdditionRefusedWithoutMemory) {
  XmlNode *root = xml_add_root(doc(), kScene);
  g_refuse_chunks = true;
  int added = 0;
  while (added < 10'000 && xml_add_child(doc(), root, kA) != nullptr) ++added;
  const int refused_at = g_chunk_calls;
  EXPECT_EQ(xml_add_attr_i(doc(), root, kId, 1), -1);
  g_refuse_chunks = false;
  EXPECT_GT(added, 0);  // the first records lie in the document's own block
  EXPECT_LT(added, 10'000);
  EXPECT_EQ(xml_error(doc()), uint32_t{XML_ERROR_ADD});
  EXPECT_GT(g_chunk_calls, refused_at);  // the attribute asked for a chunk too
  std::string children;
  for (int i = 0; i < added; ++i) children += "<a/>";
  EXPECT_EQ(Body(doc()), "<scene>" + children + "</scene>");
  ASSERT_NE(xml_add_child(doc(), root, kB), nullptr);
  EXPECT_EQ(Body(doc()), "<scene><b/>" + children + "</scene>");
  EXPECT_EQ(xml_error(doc()), 0u);
}

// Chunks grow, so a large document takes few of them.
TEST(XmlMemory, LargeDocumentTakesFewChunks) {
  DocPtr doc = MakeDoc();
  const int chunks_before = g_chunk_calls;
  XmlNode *root = xml_add_root(doc.get(), kScene);
  for (int i = 0; i < 100'000; ++i) {
    xml_add_attr_i(doc.get(), xml_add_child(doc.get(), root, kA), kId, i);
  }
  ASSERT_EQ(xml_error(doc.get()), 0u);
  EXPECT_LT(g_chunk_calls - chunks_before, 25);
}

TEST_F(XmlTest, AttributeNameBounds) {
  XmlNode *root = xml_add_root(doc(), kScene);
  struct Case {
    int32_t name;
    int32_t result;
  };
  constexpr Case kCases[] = {
      {XML_NODE_VALUE, 0},       {0, 0},   {int32_t{kNameCount} - 1, 0},
      {int32_t{kNameCount}, -1}, {-2, -1}, {INT32_MIN, -1},
      {INT32_MAX, -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xml_add_attr_i(doc(), root, c.name, 1), c.result);
    EXPECT_EQ(xml_error(doc()), c.result == 0 ? 0u : uint32_t{XML_ERROR_ADD});
  }
  EXPECT_EQ(xml_add_attr_i(doc(), nullptr, kX, 1), -1);
  EXPECT_EQ(xml_error(doc()), uint32_t{XML_ERROR_ADD});
  EXPECT_EQ(Body(doc()), "<scene scene=\"1\" t=\"1\">1</scene>");
}

// The name field holds 16 bits: with a longer names table, 65535 is the last attribute name.
TEST(XmlAttrNames, IndexAbove65535IsRefused) {
  std::vector<std::string> storage(65540);
  for (size_t i = 0; i < storage.size(); ++i) storage[i] = "n" + std::to_string(i);
  std::vector<const char *> names;
  for (const auto &name : storage) names.push_back(name.c_str());
  DocPtr doc(xml_create(names.data(), static_cast<uint32_t>(names.size()), 0, 0));
  XmlNode *root = xml_add_root(doc.get(), 65539);
  EXPECT_EQ(xml_add_attr_i(doc.get(), root, 65535, 1), 0);
  EXPECT_EQ(xml_error(doc.get()), 0u);
  EXPECT_EQ(xml_add_attr_i(doc.get(), root, 65536, 2), -1);
  EXPECT_EQ(xml_add_attr_i(doc.get(), root, 65537, 3), -1);
  EXPECT_EQ(xml_error(doc.get()), uint32_t{XML_ERROR_ADD});
  EXPECT_EQ(xml_add_attr_e(doc.get(), root, 0, 65539), 0);  // enumerated values are 32 bits
  EXPECT_EQ(xml_get_attr_i(doc.get(), root, 65535), 1);
  EXPECT_EQ(xml_get_attr_i(doc.get(), root, XML_NODE_VALUE), 0);  // 65535 is no node value
  EXPECT_EQ(xml_error(doc.get()), uint32_t{XML_ERROR_GET});
  EXPECT_EQ(Print(doc.get()), std::string(kHeader) + "<n65539 n65535=\"1\" n0=\"n65539\"/>");
}

TEST_F(XmlTest, EnumAndStringArguments) {
  XmlNode *root = xml_add_root(doc(), kScene);
  EXPECT_EQ(xml_add_attr_e(doc(), root, kA, kNameCount), -1);
  EXPECT_EQ(xml_error(doc()), uint32_t{XML_ERROR_ADD});
  EXPECT_EQ(xml_add_attr_e(doc(), root, kA, kNameCount - 1), 0);
  EXPECT_EQ(xml_get_attr_e(doc(), root, kA), int32_t{kNameCount - 1});
  EXPECT_EQ(xml_add_attr_s(doc(), root, kB, nullptr), -1);
  EXPECT_EQ(xml_error(doc()), uint32_t{XML_ERROR_ADD});
  const char *text = "hello";
  EXPECT_EQ(xml_add_attr_s(doc(), root, kB, text), 0);
  EXPECT_EQ(xml_get_attr_s(doc(), root, kB), text);  // the caller's own pointer
  EXPECT_EQ(xml_error(doc()), 0u);
}

// Every getter against every stored type: the value, a conversion, or failure with the flag.
TEST_F(XmlTest, GettersByStoredType) {
  XmlNode *root = xml_add_root(doc(), kScene);  // frac_bits 8
  const char *text = "s";
  xml_add_attr_i(doc(), root, kA, 640);
  xml_add_attr_x(doc(), root, kB, 384);
  xml_add_attr_f(doc(), root, kC, 1.25f);
  xml_add_attr_e(doc(), root, kD, kFrame);
  xml_add_attr_s(doc(), root, kT, text);
  struct Expect {
    bool ok;
    double value;
  };
  struct Case {
    int32_t name;
    Expect i, x, f, e, s;
  };
  const Case kCases[] = {
      {kA, {true, 640}, {false, 0}, {false, 0}, {false, -1}, {false, 0}},
      {kB, {false, 0}, {true, 384}, {true, 1.5}, {false, -1}, {false, 0}},
      {kC, {false, 0}, {true, 320}, {true, 1.25}, {false, -1}, {false, 0}},
      {kD, {false, 0}, {false, 0}, {false, 0}, {true, kFrame}, {false, 0}},
      {kT, {false, 0}, {false, 0}, {false, 0}, {false, -1}, {true, 0}},
      {kX, {false, 0}, {false, 0}, {false, 0}, {false, -1}, {false, 0}},  // missing
  };
  auto check = [&](const Expect &e, double got) {
    EXPECT_EQ(got, e.value);
    EXPECT_EQ(xml_error(doc()), e.ok ? 0u : uint32_t{XML_ERROR_GET});
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    check(c.i, xml_get_attr_i(doc(), root, c.name));
    check(c.x, xml_get_attr_x(doc(), root, c.name));
    check(c.f, xml_get_attr_f(doc(), root, c.name));
    check(c.e, xml_get_attr_e(doc(), root, c.name));
    const char *s = xml_get_attr_s(doc(), root, c.name);
    EXPECT_EQ(s, c.s.ok ? text : nullptr);
    EXPECT_EQ(xml_error(doc()), c.s.ok ? 0u : uint32_t{XML_ERROR_GET});
  }
  // No node, no document.
  EXPECT_EQ(xml_get_attr_e(doc(), nullptr, kD), -1);
  EXPECT_EQ(xml_error(doc()), uint32_t{XML_ERROR_GET});
  EXPECT_EQ(xml_get_attr_f(nullptr, root, kB), 0.0f);
  EXPECT_EQ(xml_get_attr_s(nullptr, root, kT), nullptr);
}

TEST(XmlAttrConversion, FloatToFixed) {
  struct Case {
    uint32_t frac_bits;
    float value;
    int32_t fixed;
  };
  const Case kCases[] = {
      {8, 1.25f, 320},
      {8, -1.25f, -320},
      {8, 0.001953125f, 1},
      {8, -0.001953125f, -1},
      {8, 0.0f, 0},
      {8, -0.0f, 0},
      {8, 0.0009765625f, 0},
      {31, 1.0f, INT32_MAX},
      {31, -1.0f, INT32_MIN},
      {0, 2.5f, 3},
      {0, -2.5f, -3},
      {0, 1e30f, INT32_MAX},
      {0, -1e30f, INT32_MIN},
      {4, std::numeric_limits<float>::quiet_NaN(), 0},
      {4, std::numeric_limits<float>::infinity(), INT32_MAX},
      {4, -std::numeric_limits<float>::infinity(), INT32_MIN},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.value << " with " << c.frac_bits << " bits");
    DocPtr doc = MakeDoc(c.frac_bits, 3);
    XmlNode *root = xml_add_root(doc.get(), kScene);
    xml_add_attr_f(doc.get(), root, kX, c.value);
    EXPECT_EQ(xml_get_attr_x(doc.get(), root, kX), c.fixed);
    EXPECT_EQ(xml_error(doc.get()), 0u);
  }
}

TEST(XmlAttrConversion, FixedToFloat) {
  struct Case {
    uint32_t frac_bits;
    int32_t fixed;
    float value;
  };
  constexpr Case kCases[] = {
      {8, 384, 1.5f}, {8, -384, -1.5f}, {0, 7, 7.0f}, {31, INT32_MIN, -1.0f}, {31, 1, 0x1p-31f},
  };
  for (const Case &c : kCases) {
    DocPtr doc = MakeDoc(c.frac_bits, 3);
    XmlNode *root = xml_add_root(doc.get(), kScene);
    xml_add_attr_x(doc.get(), root, kX, c.fixed);
    EXPECT_EQ(xml_get_attr_f(doc.get(), root, kX), c.value);
  }
}

TEST_F(XmlTest, CursorFollowsTheOrderOfAdding) {
  XmlNode *a = xml_add_root(doc(), kScene);
  XmlNode *b = xml_add_child(doc(), a, kFrame);
  xml_add_attr_i(doc(), a, kX, 1);
  xml_add_attr_i(doc(), a, kY, 2);
  xml_add_attr_i(doc(), a, kX, 3);
  xml_add_attr_i(doc(), b, kX, 10);
  xml_add_attr_i(doc(), b, kY, 20);
  EXPECT_EQ(xml_get_attr_i(doc(), a, kX), 1);
  EXPECT_EQ(xml_get_attr_i(doc(), a, kX), 1);
  EXPECT_EQ(xml_get_attr_i(doc(), a, kY), 2);
  EXPECT_EQ(xml_get_attr_i(doc(), a, kX), 3);
  EXPECT_EQ(xml_get_attr_i(doc(), a, kX), 3);
  EXPECT_EQ(xml_get_attr_i(doc(), a, kY), 2);  // wraps around past the last record
  // Failed lookups leave the cursor on a's y: the next x is the one after it.
  EXPECT_EQ(xml_get_attr_i(doc(), a, kA), 0);
  EXPECT_EQ(xml_get_attr_i(doc(), a, XML_NODE_VALUE), 0);
  EXPECT_EQ(xml_get_attr_i(doc(), nullptr, kX), 0);
  EXPECT_EQ(xml_error(doc()), uint32_t{XML_ERROR_GET});
  EXPECT_EQ(xml_get_attr_i(doc(), a, kX), 3);
  // A match of the wrong type still moves the cursor.
  EXPECT_EQ(xml_get_attr_x(doc(), a, kY), 0);
  EXPECT_EQ(xml_error(doc()), uint32_t{XML_ERROR_GET});
  EXPECT_EQ(xml_get_attr_i(doc(), a, kX), 3);
  // Another node starts at its own first record; a missing name there does not disturb it.
  EXPECT_EQ(xml_get_attr_i(doc(), b, kA), 0);
  EXPECT_EQ(xml_get_attr_i(doc(), b, kY), 20);
  EXPECT_EQ(xml_get_attr_i(doc(), b, kX), 10);
  XmlNode *bare = xml_add_child(doc(), a, kA);
  EXPECT_EQ(xml_get_attr_i(doc(), bare, kX), 0);
  EXPECT_EQ(xml_error(doc()), uint32_t{XML_ERROR_GET});
  EXPECT_EQ(xml_get_attr_i(doc(), b, kY), 20);
}

// ---- Text output ---------------------------------------------------------------------------

// Prints doc into buffers of every size up to the text's length + 9 and checks each against
// text cut into pieces that end at ends: the pieces that fit with the NUL, then untouched bytes,
// then the NUL.
void ExpectWholePieces(const XmlDoc *doc, const std::string &text,
                       const std::vector<uint32_t> &ends) {
  const auto length = static_cast<uint32_t>(text.size());
  for (uint32_t size = 0; size <= length + 9; ++size) {
    SCOPED_TRACE(size);
    std::string buffer(length + 16, '#');
    ASSERT_EQ(xml_serialize(doc, buffer.data(), size), static_cast<int32_t>(length));
    uint32_t written = 0;
    for (uint32_t end : ends) {
      if (end < size) written = end;
    }
    std::string expected = text.substr(0, written) + std::string(buffer.size() - written, '#');
    if (size > 0) expected[std::min(length, size - 1)] = '\0';
    EXPECT_EQ(buffer, expected);
  }
}

// <scene id="5"><frame/></scene>: the pieces end at these offsets.
class XmlPrintExample : public XmlTest {
 protected:
  static constexpr char kText[] = "<?xml version=\"1.0\"?><scene id=\"5\"><frame/></scene>";
  static constexpr uint32_t kEnds[] = {21, 22, 27, 28, 30, 32, 33, 34, 35, 36, 41, 43, 45, 50, 51};

  void SetUp() override {
    XmlNode *root = xml_add_root(doc(), kScene);
    xml_add_attr_i(doc(), root, kId, 5);
    xml_add_child(doc(), root, kFrame);
  }
};

TEST_F(XmlPrintExample, EveryBufferSize) {
  ASSERT_EQ(sizeof kText - 1, 51u);
  ExpectWholePieces(doc(), kText, std::vector<uint32_t>(std::begin(kEnds), std::end(kEnds)));
}

TEST_F(XmlPrintExample, MeasuringAndBadArguments) {
  EXPECT_EQ(xml_serialize(doc(), nullptr, 0), 51);
  EXPECT_EQ(xml_serialize(doc(), nullptr, 10), -1);
  EXPECT_EQ(xml_serialize(nullptr, nullptr, 0), -1);
  char buffer[64] = {};
  EXPECT_EQ(xml_serialize(nullptr, buffer, sizeof buffer), -1);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(Print(doc()), kText);
  EXPECT_EQ(Print(doc()), kText);  // printing changes nothing
}

TEST(XmlPrint, DocumentWithoutRoot) {
  DocPtr doc = MakeDoc();
  char buffer[32];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(xml_serialize(doc.get(), buffer, sizeof buffer), 21);
  EXPECT_EQ(std::string(buffer), kHeader);
}

TEST(XmlPrint, ValueTexts) {
  struct Case {
    const char *name;
    void (*build)(XmlDoc *, XmlNode *);
    const char *body;
  };
  const Case kCases[] = {
      {"value without children", [](XmlDoc *d, XmlNode *n) { xml_add_attr_i(d, n, -1, -42); },
       "<scene>-42</scene>"},
      {"empty string value", [](XmlDoc *d, XmlNode *n) { xml_add_attr_s(d, n, -1, ""); },
       "<scene></scene>"},
      {"value before children",
       [](XmlDoc *d, XmlNode *n) {
         xml_add_attr_e(d, n, -1, kY);
         xml_add_attr_i(d, xml_add_child(d, n, kFrame), kId, 1);
       },
       "<scene>y<frame id=\"1\"/></scene>"},
      {"enum 0", [](XmlDoc *d, XmlNode *n) { xml_add_attr_e(d, n, kA, 0); },
       "<scene a=\"scene\"/>"},
      {"every type",
       [](XmlDoc *d, XmlNode *n) {
         xml_add_attr_i(d, n, kA, INT32_MIN);
         xml_add_attr_x(d, n, kB, -384);     // -1.5 with 8 bits
         xml_add_attr_f(d, n, kC, 0.3333f);  // 85 steps of 1/256: 0.33203125
         xml_add_attr_e(d, n, kD, kFrame);
         xml_add_attr_s(d, n, kT, "text");
         xml_add_attr_x(d, n, kX, 1);  // 0.00390625 rounds to 0.004
         xml_add_attr_x(d, n, kY, 128 * 256);
       },
       "<scene a=\"-2147483648\" b=\"-1.5\" c=\"0.332\" d=\"frame\" t=\"text\" x=\"0.004\" "
       "y=\"128\"/>"},
      {"escaped attribute",
       [](XmlDoc *d, XmlNode *n) { xml_add_attr_s(d, n, kA, "a<b & \"c\" > d"); },
       "<scene a=\"a&lt;b &amp; &quot;c&quot; &gt; d\"/>"},
      {"escaped text", [](XmlDoc *d, XmlNode *n) { xml_add_attr_s(d, n, -1, "</scene><x>&"); },
       "<scene>&lt;/scene&gt;&lt;x&gt;&amp;</scene>"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    DocPtr doc = MakeDoc(8, 3);
    c.build(doc.get(), xml_add_root(doc.get(), kScene));
    ASSERT_EQ(xml_error(doc.get()), 0u);
    EXPECT_EQ(Body(doc.get()), c.body);
  }
}

// The pieces of one document, spelt out; every buffer size must give a whole number of them.
// Numbers of every type, names, a string, an escaped string and element text, through the
// checked path near the end of the buffer and the one-go path before it.
TEST(XmlPrint, EveryTypeInWholePieces) {
  DocPtr doc = MakeDoc(8, 3);
  XmlNode *root = xml_add_root(doc.get(), kScene);
  xml_add_attr_i(doc.get(), root, kId, -2147483647);
  xml_add_attr_x(doc.get(), root, kX, -384);
  xml_add_attr_f(doc.get(), root, kY, 0.3333f);
  xml_add_attr_e(doc.get(), root, kA, kFrame);
  xml_add_attr_s(doc.get(), root, kB, "&&");
  XmlNode *frame = xml_add_child(doc.get(), root, kFrame);
  xml_add_attr_x(doc.get(), frame, XML_NODE_VALUE, 1 << 30);
  xml_add_attr_s(doc.get(), xml_add_child(doc.get(), root, kT), XML_NODE_VALUE, "<x>");
  const std::vector<std::string> pieces = {
      kHeader, "<",     "scene",     " ",  "id",    "=\"", "-2147483647", "\"",    " ", "x",
      "=\"",   "-1.5",  "\"",        " ",  "y",     "=\"", "0.332",       "\"",    " ", "a",
      "=\"",   "frame", "\"",        " ",  "b",     "=\"", "&amp;&amp;",  "\"",    ">", "<",
      "t",     ">",     "&lt;x&gt;", "</", "t",     ">",   "<",           "frame", ">", "4194304",
      "</",    "frame", ">",         "</", "scene", ">"};
  std::string text;
  std::vector<uint32_t> ends;
  for (const std::string &piece : pieces) {
    text += piece;
    ends.push_back(static_cast<uint32_t>(text.size()));
  }
  ASSERT_EQ(Print(doc.get()), text);
  ExpectWholePieces(doc.get(), text, ends);
}

// A text longer than INT32_MAX has no length to report: -1, and nothing is written past the
// buffer. Borrowed strings make such a document cheap to build.
TEST(XmlPrint, TextBeyondInt32MaxFails) {
  const std::string big(size_t{1} << 24, 'v');
  DocPtr doc = MakeDoc();
  XmlNode *root = xml_add_root(doc.get(), kScene);
  // 257 values of 16 MiB: more than 2^32 characters, so a 32-bit length would wrap around.
  for (int i = 0; i < 257; ++i) xml_add_attr_s(doc.get(), root, kA, big.c_str());
  ASSERT_EQ(xml_error(doc.get()), 0u);
  EXPECT_EQ(xml_serialize(doc.get(), nullptr, 0), -1);
  std::string buffer(128, '#');
  EXPECT_EQ(xml_serialize(doc.get(), buffer.data(), 64), -1);
  EXPECT_EQ(buffer.substr(0, 31), std::string(kHeader) + "<scene a=\"");
  EXPECT_EQ(buffer.substr(31, 32), std::string(32, '#'));
  EXPECT_EQ(buffer[63], '\0');
  EXPECT_EQ(buffer.substr(64), std::string(64, '#'));
}

// Longer than the writer's staging buffer: strings longer than it, plain and escaped, then
// children whose numbers, names and closing tags fall at every offset near a buffer's end.
TEST(XmlPrint, LongDocumentInWholePieces) {
  const std::string plain(3000, 'v');
  std::string special, escaped;
  for (int i = 0; i < 500; ++i) {
    special += "a&<\"";
    escaped += "a&amp;&lt;&quot;";
  }
  DocPtr doc = MakeDoc();
  XmlNode *root = xml_add_root(doc.get(), kScene);
  xml_add_attr_s(doc.get(), root, kA, plain.c_str());
  xml_add_attr_s(doc.get(), root, kB, special.c_str());
  std::vector<std::string> pieces = {kHeader, "<", "scene", " ",   "a",     "=\"", plain,
                                     "\"",    " ", "b",     "=\"", escaped, "\"",  ">"};
  constexpr int kChildren = 150;
  // Children print in the reverse order of adding.
  for (int i = kChildren - 1; i >= 0; --i) {
    XmlNode *child = xml_add_child(doc.get(), root, i % 2 == 0 ? kFrame : kT);
    xml_add_attr_i(doc.get(), child, kId, i * 7919 - 500000);
    if (i % 3 != 0) xml_add_attr_i(doc.get(), child, XML_NODE_VALUE, i * i);
  }
  for (int i = 0; i < kChildren; ++i) {
    const char *element = i % 2 == 0 ? "frame" : "t";
    pieces.insert(pieces.end(),
                  {"<", element, " ", "id", "=\"", std::to_string(i * 7919 - 500000), "\""});
    if (i % 3 == 0) {
      pieces.emplace_back("/>");
    } else {
      pieces.insert(pieces.end(), {">", std::to_string(i * i), "</", element, ">"});
    }
  }
  pieces.insert(pieces.end(), {"</", "scene", ">"});
  ASSERT_EQ(xml_error(doc.get()), 0u);
  std::vector<uint32_t> ends;
  const std::string text =
      std::accumulate(pieces.begin(), pieces.end(), std::string(),
                      [&ends](std::string joined, const std::string &piece) {
                        ends.push_back(static_cast<uint32_t>(joined.size() + piece.size()));
                        joined += piece;
                        return joined;
                      });
  ASSERT_EQ(Print(doc.get()), text);
  ExpectWholePieces(doc.get(), text, ends);
}

// ---- The scene serializer against the document tree -------------------------------------------

using namespace libscene::detail;  // the scene XML names

// The scene XML document built as a tree with the exported writer: the reference for the
// serializer, which prints the same pieces straight from the scene. Children go in front of
// their siblings, so they are added in the reverse of their document order.
class SceneDocument {
 public:
  SceneDocument(const ::Scene *scene, uint32_t precision)
      : doc_(xml_create(scene_xml_names, kXmlNameCount, scene->frac_bits, precision)) {
    XmlDoc *d = doc_.get();
    XmlNode *root = xml_add_root(d, kXmlScene);
    xml_add_attr_s(d, root, kXmlXmlns, "urn:libscene:scene:1");
    xml_add_attr_s(d, root, kXmlXmlnsXsi, "http://www.w3.org/2001/XMLSchema-instance");
    xml_add_attr_s(d, root, kXmlSchemaLocation, "vanu.xsd");
    XmlNode *frame = xml_add_child(d, root, kXmlFrame);
    time_ = std::to_string(scene->time);
    if (Has(scene->valid, SCENE_PROP_TIME)) xml_add_attr_s(d, frame, kXmlTime, time_.c_str());
    if (Has(scene->valid, SCENE_PROP_PAN)) xml_add_attr_x(d, frame, kXmlPan, scene->pan);
    if (Has(scene->valid, SCENE_PROP_TILT)) xml_add_attr_x(d, frame, kXmlTilt, scene->tilt);
    if (Has(scene->valid, SCENE_PROP_ZOOM)) xml_add_attr_x(d, frame, kXmlZoom, scene->zoom);
    for (const SceneEvent *e = scene->first_event; e != nullptr; e = e->next) AddEvent(frame, e);
    for (const SceneObject *o = scene->first_object; o != nullptr; o = o->next) AddObject(frame, o);
    EXPECT_EQ(xml_error(d), 0u);
  }
  const XmlDoc *doc() const { return doc_.get(); }

 private:
  using Name = libscene::detail::SceneXmlName;
  static bool Has(uint64_t valid, ScenePropId id) {
    return (valid & libscene::detail::prop_bit(id)) != 0;
  }

  void Fixed(XmlNode *node, std::initializer_list<std::pair<Name, int32_t>> attrs) {
    for (const auto &[name, value] : attrs) xml_add_attr_x(doc_.get(), node, name, value);
  }
  XmlNode *Child(XmlNode *parent, uint32_t element) {
    return xml_add_child(doc_.get(), parent, element);
  }

  void AddEvent(XmlNode *frame, const SceneEvent *e) {
    XmlNode *node = Child(frame, static_cast<uint32_t>(scene_xml_action_elements[e->action]));
    if (Has(e->valid, SCENE_PROP_EVENT_ID)) xml_add_attr_i(doc_.get(), node, kXmlId, e->object_id);
    if (!Has(e->valid, SCENE_PROP_EVENT_PARTS)) return;
    for (int32_t i = 0; i < e->part_count; ++i) {
      xml_add_attr_i(doc_.get(), Child(node, kXmlPart), kXmlId, e->part_ids[i]);
    }
  }

  void AddObject(XmlNode *frame, const SceneObject *o) {
    XmlNode *node = Child(frame, kXmlObject);
    xml_add_attr_i(doc_.get(), node, kXmlId, o->id);
    if (Has(o->valid, SCENE_PROP_GROUP_ID))
      xml_add_attr_i(doc_.get(), node, kXmlGroupId, o->group_id);
    if (Has(o->valid, SCENE_PROP_CLASSES)) {
      for (int32_t i = o->class_count - 1; i >= 0; --i) {
        XmlNode *candidate = Child(node, kXmlClass);
        xml_add_attr_s(doc_.get(), candidate, kXmlType, o->classes[i].type);
        char text[32] = {};
        std::to_chars(text, text + sizeof text - 1, o->classes[i].likelihood);
        texts_.emplace_back(text);
        xml_add_attr_s(doc_.get(), candidate, kXmlLikelihood, texts_.back().c_str());
      }
    }
    if (Has(o->valid, SCENE_PROP_COLOR)) {
      for (int32_t i = o->color_count - 1; i >= 0; --i) {
        const SceneColor &c = o->colors[i];
        Fixed(Child(node, kXmlColor), {{kXmlY, c.y},
                                       {kXmlCb, c.cb},
                                       {kXmlCr, c.cr},
                                       {kXmlYDev, c.y_dev},
                                       {kXmlCbDev, c.cb_dev},
                                       {kXmlCrDev, c.cr_dev},
                                       {kXmlCoverage, c.coverage}});
      }
    }
    if (Has(o->valid, SCENE_PROP_VELOCITY)) {
      Fixed(Child(node, kXmlVelocity), {{kXmlX, o->velocity.x}, {kXmlY, o->velocity.y}});
    }
    if (Has(o->valid, SCENE_PROP_POLYGON)) {
      XmlNode *polygon = Child(node, kXmlPolygon);
      for (int32_t i = o->point_count - 1; i >= 0; --i) {
        Fixed(Child(polygon, kXmlPoint), {{kXmlX, o->points[i].x}, {kXmlY, o->points[i].y}});
      }
    }
    if (Has(o->valid, SCENE_PROP_BOX)) {
      const SceneBox &b = o->box;
      Fixed(Child(node, kXmlBox),
            {{kXmlX, b.x}, {kXmlY, b.y}, {kXmlWidth, b.width}, {kXmlHeight, b.height}});
    }
  }

  DocPtr doc_;
  std::string time_;               // borrowed by the document
  std::deque<std::string> texts_;  // likewise: the likelihoods
};

// Every buffer size, from none to past the whole text, gives the tree's result, and the tree's
// text as far as the buffer holds it (the serializer's buffer holds the text's exact beginning,
// where xml_serialize stops at the last whole piece).
void ExpectSameAsTree(const ::Scene *scene, uint32_t precision) {
  const SceneDocument tree(scene, precision);
  const int32_t length = xml_serialize(tree.doc(), nullptr, 0);
  ASSERT_GT(length, 0);
  EXPECT_EQ(scene_serialize(scene, nullptr, 0, precision), length);
  std::string text(static_cast<size_t>(length) + 1, '\0');
  ASSERT_EQ(xml_serialize(tree.doc(), text.data(), static_cast<uint32_t>(text.size())), length);
  const auto last = static_cast<uint32_t>(length) + 9;
  for (uint32_t size = 0; size <= last; ++size) {
    SCOPED_TRACE(size);
    std::string ours(last + 8, '#'), theirs(last + 8, '#');
    ASSERT_EQ(scene_serialize(scene, ours.data(), size, precision), length);
    if (size > 0) {
      const size_t kept = std::min<size_t>(size - 1, static_cast<size_t>(length));
      theirs.replace(0, kept + 1, text, 0, kept + 1);  // the text's beginning and a NUL
      theirs[kept] = '\0';
    }
    ASSERT_EQ(ours, theirs);
  }
}

TEST(SceneSerializeAsTree, RandomScenesAtEveryBufferSize) {
  struct Case {
    uint32_t seed, frac_bits, precision;
    int max_objects;
  };
  constexpr Case kCases[] = {{1, 0, 0, 8},   {2, 8, 3, 8}, {3, 15, 10, 8},
                             {4, 31, 10, 8}, {5, 4, 2, 0}, {6, 12, 5, 40}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed);
    libscene::testing::RandomSceneOptions options;
    options.frac_bits = c.frac_bits;
    options.max_objects = c.max_objects;
    options.event_ids = false;  // some events without their identifier
    options.max_classes = static_cast<int>(c.seed % 4);
    ExpectSameAsTree(libscene::testing::RandomScene(c.seed, options).get(), c.precision);
  }
}

// Short forms: no time, an object without properties, a polygon without points, colour and part
// properties without entries, an event without anything, the extreme values.
TEST(SceneSerializeAsTree, EmptyElementsAndExtremes) {
  libscene::testing::ScenePtr scene(scene_create(31));
  ExpectSameAsTree(scene.get(), 10);
  const uint64_t time = UINT64_MAX;
  const int32_t pan = INT32_MIN;
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
  scene_set_prop(scene.get(), SCENE_PROP_PAN, &pan, 1);
  scene_add_object(scene.get(), 0);
  SceneObject *empty = scene_add_object(scene.get(), INT32_MAX);
  const ScenePoint point{INT16_MIN, INT16_MAX};
  const SceneColor color{};
  const int32_t part = INT32_MIN;
  scene_set_obj_prop(empty, SCENE_PROP_POLYGON, &point, 0);
  scene_set_obj_prop(empty, SCENE_PROP_COLOR, &color, 0);
  SceneObject *box = scene_add_object(scene.get(), 7);
  const SceneBox extremes{INT16_MIN, INT16_MAX, -1, 1};
  scene_set_obj_prop(box, SCENE_PROP_BOX, &extremes, 4);
  scene_add_event(scene.get(), SCENE_ACTION_MERGE);
  scene_set_evt_prop(scene_add_event(scene.get(), SCENE_ACTION_DELETE), SCENE_PROP_EVENT_PARTS,
                     &part, 0);
  scene_set_evt_prop(scene_add_event(scene.get(), SCENE_ACTION_SPLIT), SCENE_PROP_EVENT_PARTS,
                     &part, 1);
  ExpectSameAsTree(scene.get(), 10);
  ExpectSameAsTree(scene.get(), 0);
}

}  // namespace
