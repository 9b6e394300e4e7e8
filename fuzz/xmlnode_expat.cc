// The XML parser layer against expat. Every UTF-8 document without a DOCTYPE and within the
// layer's limits that expat accepts, the layer accepts too, with the same tree of element names
// and attribute values (names kept whole with their prefixes, as expat gives them without
// namespace processing). A document with a DOCTYPE the layer always refuses. expat is linked
// into this target only.
#include <expat.h>

#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.hh"
#include "platform/xmlnode/xmlnode.hh"

using namespace libscene::fuzz;
using libscene::detail::xmlnode;

namespace {

// Documents beyond these are outside the property: the layer refuses them by its own limits.
constexpr size_t kDepthLimit = 200;
constexpr size_t kAttributeLimit = 64;

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<size_t> children;
};

struct Tree {
  std::vector<Element> elements;  // elements[0] is the root once parsed
  std::vector<size_t> open;       // the path from the root to the current element
  bool doctype = false;
  bool beyond_limits = false;
};

void XMLCALL start(void *data, const XML_Char *name, const XML_Char **atts) {
  auto *tree = static_cast<Tree *>(data);
  const size_t index = tree->elements.size();
  Element element{name, {}, {}};
  for (size_t i = 0; atts[i] != nullptr; i += 2) element.attrs.emplace_back(atts[i], atts[i + 1]);
  if (element.attrs.size() > kAttributeLimit) tree->beyond_limits = true;
  tree->elements.push_back(std::move(element));
  if (!tree->open.empty()) tree->elements[tree->open.back()].children.push_back(index);
  tree->open.push_back(index);
  if (tree->open.size() > kDepthLimit) tree->beyond_limits = true;
}

void XMLCALL end(void *data, const XML_Char *) { static_cast<Tree *>(data)->open.pop_back(); }

void XMLCALL doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int) {
  static_cast<Tree *>(data)->doctype = true;
}

// Parses text with expat, the document's own encoding declaration overridden by UTF-8.
bool expat_parse(const std::string &text, Tree &tree) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) fail("XML_ParserCreate");
  XML_SetUserData(parser, &tree);
  XML_SetElementHandler(parser, start, end);
  XML_SetStartDoctypeDeclHandler(parser, doctype);
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok && !tree.elements.empty();
}

// Compares the layer's tree with expat's, iteratively (deep trees need no deep stack).
void compare(const xmlnode *root, const Tree &tree) {
  std::vector<std::pair<const xmlnode *, size_t>> todo{{root, 0}};
  while (!todo.empty()) {
    auto [node, index] = todo.back();
    todo.pop_back();
    const Element &want = tree.elements[index];
    check(node != nullptr && node->name != nullptr && want.name == node->name, "element name",
          want.name + " vs " + (node != nullptr && node->name != nullptr ? node->name : "(none)"));
    check(node->attr_count == want.attrs.size(), "attribute count of", want.name);
    for (size_t i = 0; i < want.attrs.size(); ++i) {
      const auto &[name, value] = want.attrs[i];
      check(node->attrs[2 * i] == name && node->attrs[2 * i + 1] == value, "attribute", name + "=" + value);
      const char *found = libscene::detail::xmlnode_get_attribute_value(node, name.c_str());
      check(found != nullptr && value == found, "attribute lookup", name);
    }
    size_t i = 0;
    for (GList *child = node->children; child != nullptr; child = child->next, ++i) {
      check(i < want.children.size(), "more children than expat found under", want.name);
      check((i == 0) == (child->prev == nullptr), "children list links");
      todo.emplace_back(static_cast<const xmlnode *>(child->data), want.children[i]);
    }
    check(i == want.children.size(), "fewer children than expat found under", want.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = as_text({data, size});
  xmlnode *root = libscene::detail::xmlnode_parse_string(text.c_str());
  Tree tree;
  const bool expat_ok = expat_parse(text, tree);
  if (tree.doctype) {
    check(root == nullptr, "document with a DOCTYPE accepted");
  } else if (expat_ok && !tree.beyond_limits) {
    check(root != nullptr, "document that expat accepts refused");
    compare(root, tree);
  }
  libscene::detail::xmlnode_free_tree(root);
  return 0;
}
