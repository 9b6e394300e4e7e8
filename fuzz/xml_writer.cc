// An operation sequence drawn from the input builds an XML writer document: nodes, attributes of
// every type with valid and invalid name indices, lookups, error reads and walks. The document is
// then measured and printed into every buffer size from 0 to its length + 1 with guard bytes on
// both sides: every call reports the same length, writes only inside the buffer, and leaves a
// prefix of the whole text there followed by a NUL. Unless a node names an attribute twice, the
// whole text is well-formed XML that the library's own parser reads back into the same tree of
// element names and attributes, string values unescaped (so every string is escaped right).
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <vector>

#include "fuzz/fuzz_support.hh"
#include "libscene/xml.h"
#include "platform/xmlnode/xmlnode.hh"

using namespace libscene::fuzz;

namespace {

constexpr std::array<const char *, 8> kNames = {
    "scene", "frame", "id", "x", "a:b", "y-2", "_n.3", "a_rather_long_element_name"};
constexpr std::array<const char *, 8> kStrings = {
    "", "plain", "a&b", "<tag>", "\"q\" 'a'", "]]>", "&amp;&lt;", "tab\tnew\nline"};
constexpr size_t kMaxOps = 32;
constexpr uint8_t kFill = 0xA5;  // no name, string or number text holds this byte
constexpr size_t kGuard = 16;

int32_t count_node(XmlNode *, void *data) {
  ++*static_cast<int *>(data);
  return XML_TRAVERSE_CONTINUE;
}

// An attribute as added: its name and, for the types whose text is fixed here, that text.
struct AddedAttr {
  int32_t name;
  std::string text;  // for strings as read back (literal tab and newline become spaces)
  bool exact;        // false for fixed-point and float values, whose digits are the formatter's
};

std::string as_read_back(const char *value) {
  std::string text(value);
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
  return text;
}

// Reads text with the parser layer and compares the tree with the document's.
void check_read_back(const XmlDoc *doc, const char *text,
                     const std::map<const XmlNode *, std::vector<AddedAttr>> &attrs) {
  using libscene::detail::xmlnode;
  const libscene::detail::XmlTreeOwner parsed(libscene::detail::xmlnode_parse_string(text));
  if (parsed == nullptr) fail("printed document is not well-formed", text);
  std::vector<std::pair<const XmlNode *, const xmlnode *>> todo{{xml_get_root(doc), parsed.get()}};
  while (!todo.empty()) {
    auto [node, read] = todo.back();
    todo.pop_back();
    if (kNames[static_cast<size_t>(xml_get_element(node))] != std::string_view(read->name))
      fail("element name read back", text);
    const auto found = attrs.find(node);
    const std::vector<AddedAttr> none;
    const auto &want = found != attrs.end() ? found->second : none;
    std::vector<libscene::detail::xmlnode_attribute> got(want.size() + 1);
    if (libscene::detail::xmlnode_get_attributes(
            read, got.data(), static_cast<unsigned>(got.size())) != want.size()) {
      fail("attribute count read back", text);
    }
    for (size_t i = 0; i < want.size(); ++i) {
      if (std::string_view(got[i].name) != kNames[static_cast<size_t>(want[i].name)] ||
          (want[i].exact && want[i].text != got[i].value)) {
        fail("attribute read back", std::string(got[i].name) + "=" + got[i].value + " in " + text);
      }
    }
    GList *child = read->children;
    for (XmlNode *c = xml_get_child(node); c != nullptr;
         c = xml_get_sibling(c), child = child->next) {
      if (child == nullptr) fail("fewer children read back", text);
      todo.emplace_back(c, static_cast<const xmlnode *>(child->data));
    }
    if (child != nullptr) fail("more children read back", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{{data, size}};
  const uint32_t name_count = in.byte() % (kNames.size() + 1);
  const uint32_t frac_bits = in.byte() % 34;  // 32 and 33 are refused
  const uint32_t precision = in.byte() % 12;  // 11 is refused
  XmlDoc *doc = xml_create(kNames.data(), name_count, frac_bits, precision);
  check((doc == nullptr) == (frac_bits > 31 || precision > 10), "xml_create refusal");
  if (doc == nullptr) return 0;

  std::vector<XmlNode *> nodes;  // every node made; nodes are never removed
  XmlNode *root = nullptr;
  bool refused = false;  // an addition refused since the last xml_error
  auto pick_node = [&]() -> XmlNode * {
    const size_t i = in.byte() % (nodes.size() + 1);
    return i < nodes.size() ? nodes[i] : nullptr;  // one choice in n + 1 is no node
  };
  auto element = [&] { return static_cast<uint32_t>(in.byte() % (name_count + 2)); };
  auto name_index = [&] { return static_cast<int32_t>(static_cast<int8_t>(in.byte())); };
  auto name_ok = [&](int32_t name) {
    return name == -1 || static_cast<uint32_t>(name) < name_count;
  };
  auto added = [&](XmlNode *node, bool expected) {
    check((node != nullptr) == expected, "node addition accepted or refused wrongly");
    if (node != nullptr) nodes.push_back(node);
    refused |= !expected;
    return node;
  };
  std::map<const XmlNode *, std::vector<AddedAttr>> attrs;  // the attributes of each node
  auto attr = [&](int32_t result, bool expected, XmlNode *node, int32_t name, std::string text,
                  bool exact) {
    check((result == 0) == expected && (result == 0 || result == -1), "attribute addition result");
    refused |= !expected;
    if (result == 0 && name != XML_NODE_VALUE)
      attrs[node].push_back({name, std::move(text), exact});
  };

  for (size_t op = 0; op < kMaxOps && !in.rest.empty(); ++op) {
    switch (in.byte() % 12) {
      case 0: {
        const uint32_t e = element();
        if (XmlNode *n = added(xml_add_root(doc, e), e < name_count)) root = n;
        break;
      }
      case 1: {
        XmlNode *parent = pick_node();
        const uint32_t e = element();
        added(xml_add_child(doc, parent, e), parent != nullptr && e < name_count);
        break;
      }
      case 2: {
        XmlNode *node = pick_node();
        const uint32_t e = element();
        added(xml_add_sibling(doc, node, e), node != nullptr && node != root && e < name_count);
        break;
      }
      case 3: {
        XmlNode *node = pick_node();
        const int32_t name = name_index();
        const auto value = static_cast<int32_t>(in.u32());
        attr(xml_add_attr_i(doc, node, name, value), node != nullptr && name_ok(name), node, name,
             std::to_string(value), true);
        break;
      }
      case 4: {
        XmlNode *node = pick_node();
        const int32_t name = name_index();
        attr(xml_add_attr_x(doc, node, name, static_cast<int32_t>(in.u32())),
             node != nullptr && name_ok(name), node, name, {}, false);
        break;
      }
      case 5: {
        XmlNode *node = pick_node();
        const int32_t name = name_index();
        float value;
        const uint32_t bits = in.u32();
        std::memcpy(&value, &bits, sizeof value);  // NaNs and infinities too
        attr(xml_add_attr_f(doc, node, name, value), node != nullptr && name_ok(name), node, name,
             {}, false);
        break;
      }
      case 6: {
        XmlNode *node = pick_node();
        const int32_t name = name_index();
        const uint32_t value = in.byte() % (name_count + 2);
        const bool ok = node != nullptr && name_ok(name) && value < name_count;
        attr(xml_add_attr_e(doc, node, name, value), ok, node, name, ok ? kNames[value] : "", true);
        break;
      }
      case 7: {
        XmlNode *node = pick_node();
        const int32_t name = name_index();
        const uint8_t s = in.byte() % (kStrings.size() + 1);
        const char *value = s < kStrings.size() ? kStrings[s] : nullptr;
        attr(xml_add_attr_s(doc, node, name, value),
             node != nullptr && name_ok(name) && value != nullptr, node, name,
             value != nullptr ? as_read_back(value) : "", true);
        break;
      }
      case 8:
      case 9: {
        XmlNode *node = pick_node();
        const int32_t name = name_index();
        switch (in.byte() % 5) {
          case 0: (void)xml_get_attr_i(doc, node, name); break;
          case 1: (void)xml_get_attr_x(doc, node, name); break;
          case 2: (void)xml_get_attr_f(doc, node, name); break;
          case 3: (void)xml_get_attr_e(doc, node, name); break;
          default: (void)xml_get_attr_s(doc, node, name); break;
        }
        if (node == nullptr) {
          const uint32_t flags = xml_error(doc);
          check((flags & XML_ERROR_GET) != 0, "lookup without a node sets no flag");
          check(((flags & XML_ERROR_ADD) != 0) == refused, "xml_error flags");
          refused = false;
        }
        break;
      }
      case 10: {
        const uint32_t flags = xml_error(doc);
        check(((flags & XML_ERROR_ADD) != 0) == refused && (flags & ~3u) == 0, "xml_error flags");
        check(xml_error(doc) == 0, "xml_error does not clear");
        refused = false;
        break;
      }
      default: {
        int pre = 0, post = 0;
        check(xml_traverse(doc, count_node, count_node, &pre) == 0, "walk result");
        check(xml_traverse(doc, nullptr, count_node, &post) == 0, "walk without pre result");
        check(pre == 2 * static_cast<int>(nodes.size()) && post == static_cast<int>(nodes.size()),
              "walk does not visit every node once");
        break;
      }
    }
  }

  const int32_t length = xml_serialize(doc, nullptr, 0);
  check(length >= 21, "measured length", std::to_string(length));
  check(xml_serialize(doc, nullptr, 1) == -1, "size without a buffer accepted");
  std::vector<char> text(static_cast<size_t>(length) + 1);
  check(xml_serialize(doc, text.data(), static_cast<uint32_t>(text.size())) == length &&
            text.back() == '\0' && std::strlen(text.data()) == static_cast<size_t>(length),
        "whole text");
  check(std::memcmp(text.data(), "<?xml version=\"1.0\"?>", 21) == 0, "header");
  const bool unique_names = std::all_of(attrs.begin(), attrs.end(), [](const auto &entry) {
    std::set<int32_t> names;
    for (const AddedAttr &a : entry.second) {
      if (!names.insert(a.name).second) return false;
    }
    return true;
  });
  if (root != nullptr && unique_names) check_read_back(doc, text.data(), attrs);

  std::vector<uint8_t> block(static_cast<size_t>(length) + 1 + 2 * kGuard);
  size_t last_prefix = 0;
  for (uint32_t s = 0; s <= static_cast<uint32_t>(length) + 1; ++s) {
    std::fill(block.begin(), block.end(), kFill);
    char *buffer = reinterpret_cast<char *>(block.data() + kGuard);
    if (xml_serialize(doc, buffer, s) != length)
      fail("length depends on the buffer size", std::to_string(s));
    const bool guards_kept =
        std::all_of(block.begin(), block.begin() + kGuard, [](uint8_t b) { return b == kFill; }) &&
        std::all_of(block.begin() + kGuard + s, block.end(), [](uint8_t b) { return b == kFill; });
    if (!guards_kept) fail("write outside the buffer", std::to_string(s));
    if (s == 0) continue;
    const bool fits = static_cast<uint32_t>(length) < s;
    const size_t nul = fits ? static_cast<size_t>(length) : s - 1;
    if (buffer[nul] != '\0') fail("no NUL where it belongs", std::to_string(s));
    size_t prefix = 0;
    while (prefix < nul && static_cast<uint8_t>(buffer[prefix]) != kFill) ++prefix;
    if (fits && prefix != nul) fail("whole text not written", std::to_string(s));
    if (std::memcmp(buffer, text.data(), prefix) != 0)
      fail("buffer is not a prefix of the text", std::to_string(s));
    for (size_t i = prefix; i < s; ++i) {
      if (i != nul && static_cast<uint8_t>(buffer[i]) != kFill)
        fail("bytes written after the text", std::to_string(s));
    }
    check(prefix >= last_prefix, "a larger buffer holds less text");
    check(s < 22 || prefix >= 21, "header missing from a buffer that holds it");
    last_prefix = prefix;
  }
  xml_delete(doc);
  return 0;
}
