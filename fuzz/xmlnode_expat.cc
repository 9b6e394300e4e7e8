// The XML parser layer against expat, both ways. Every UTF-8 document without a DOCTYPE and
// within the layer's limits that expat accepts, the layer accepts too, with the same tree of
// element names and attribute values (names kept whole with their prefixes, as expat gives them
// without namespace processing). Every ASCII document that expat refuses, the layer refuses too.
// A document with a DOCTYPE the layer always refuses. expat is linked into this target only.
//
// The second direction holds for ASCII documents only. Known documents that expat refuses and the
// layer rightly accepts, all with bytes above 0x7F:
// - names with characters that XML 1.0 has allowed in names since its fifth edition but that
//   expat's older name tables do not, such as "<\u2070a/>", "<\u037F/>" or "<\U00010000/>".
// No ASCII document is known where expat is stricter than the layer; one found goes in this list
// with the rule it shows, and the check below leaves it out.
//
// Documents that expat accepts and the layer rightly refuses, which the first direction leaves
// out:
// - an XML declaration whose version is not "1." followed by digits, as XML 1.0 (fifth edition)
//   requires: expat takes any characters of a version number, and an empty one;
// - UTF-16 and UTF-32 documents, which expat reads and the layer refuses by name (only UTF-8 is
//   compared). The seeds named ascii_* are ASCII
// documents at the edges of the rules (declaration, names, references, comments, PIs, CDATA).
#include <expat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.hh"
#include "platform/xmlnode/xmlnode.hh"

using namespace libscene::fuzz;
using libscene::detail::xmlnode;

namespace {

using libscene::detail::kXmlMaxAttributes;
using libscene::detail::kXmlMaxDepth;

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<size_t> children;
};

struct Tree {
  std::vector<Element> elements;  // elements[0] is the root once parsed
  std::vector<size_t> open;       // the path from the root to the current element
  bool ascii = false;             // the text has no byte above 0x7F
  bool doctype = false;
  bool other_encoding = false;  // declares an encoding in which the text is not UTF-8, or is
                                // UTF-16 or UTF-32 by its first bytes
  bool other_version = false;   // declares a version other than "1." and digits
  bool beyond_limits = false;   // deeper or with more attributes than the layer takes
};

void XMLCALL start(void *data, const XML_Char *name, const XML_Char **atts) {
  auto *tree = static_cast<Tree *>(data);
  const size_t index = tree->elements.size();
  Element element{name, {}, {}};
  for (size_t i = 0; atts[i] != nullptr; i += 2) element.attrs.emplace_back(atts[i], atts[i + 1]);
  if (element.attrs.size() > kXmlMaxAttributes) tree->beyond_limits = true;
  tree->elements.push_back(std::move(element));
  if (!tree->open.empty()) tree->elements[tree->open.back()].children.push_back(index);
  tree->open.push_back(index);
  if (tree->open.size() > kXmlMaxDepth) tree->beyond_limits = true;
}

void XMLCALL end(void *data, const XML_Char *) { static_cast<Tree *>(data)->open.pop_back(); }

void XMLCALL doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int) {
  static_cast<Tree *>(data)->doctype = true;
}

bool ascii_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Only UTF-8 documents are compared: those that declare no encoding or UTF-8, and ASCII texts
// that declare ASCII or Latin-1, which read the same.
void XMLCALL declaration(void *data, const XML_Char *version, const XML_Char *encoding, int) {
  auto *tree = static_cast<Tree *>(data);
  const std::string_view v = version != nullptr ? version : "";
  tree->other_version =
      v.size() < 3 || v.substr(0, 2) != "1." ||
      !std::all_of(v.begin() + 2, v.end(), [](char c) { return std::isdigit(c); });
  if (encoding == nullptr || same_ignoring_case(encoding, "UTF-8")) return;
  if (tree->ascii &&
      (same_ignoring_case(encoding, "US-ASCII") || same_ignoring_case(encoding, "ISO-8859-1"))) {
    return;
  }
  tree->other_encoding = true;
}

// Parses text with expat as a document in the encoding it declares (UTF-8 by default).
bool expat_parse(const std::string &text, Tree &tree) {
  tree.ascii = ascii_only(text);
  // A byte order mark of UTF-16 or UTF-32, or a zero byte in the first character.
  tree.other_encoding = text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE") ||
                        (text.size() >= 2 && (text[0] == '\0' || text[1] == '\0'));
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) fail("XML_ParserCreate");
  XML_SetUserData(parser, &tree);
  XML_SetElementHandler(parser, start, end);
  XML_SetStartDoctypeDeclHandler(parser, doctype);
  XML_SetXmlDeclHandler(parser, declaration);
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
    if (node == nullptr || node->name == nullptr || want.name != node->name) {
      fail("element name",
           want.name + " vs " + (node != nullptr && node->name != nullptr ? node->name : "(none)"));
    }
    std::vector<libscene::detail::xmlnode_attribute> attrs(want.attrs.size());
    check(libscene::detail::xmlnode_get_attributes(
              node, attrs.data(), static_cast<unsigned>(attrs.size())) == want.attrs.size(),
          "attribute count of", want.name);
    for (size_t i = 0; i < want.attrs.size(); ++i) {
      const auto &[name, value] = want.attrs[i];
      if (attrs[i].name != name || attrs[i].value != value) fail("attribute", name + "=" + value);
      const char *found = libscene::detail::xmlnode_get_attribute_value(node, name.c_str());
      if (found == nullptr || value != found) fail("attribute lookup", name);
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
  const libscene::detail::XmlTreeOwner root(libscene::detail::xmlnode_parse_string(text.c_str()));
  Tree tree;
  const bool expat_ok = expat_parse(text, tree);
  if (tree.doctype) {
    check(root == nullptr, "document with a DOCTYPE accepted");
  } else if (expat_ok && !tree.beyond_limits && !tree.other_encoding && !tree.other_version) {
    check(root != nullptr, "document that expat accepts refused");
    compare(root.get(), tree);
  } else if (!expat_ok && tree.ascii) {
    check(root == nullptr, "ASCII document that expat refuses accepted", text.substr(0, 300));
  }
  return 0;
}
