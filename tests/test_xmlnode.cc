// The XML parser layer: the trees it builds, the documents it refuses, its limits.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xmlnode/xml_tokenizer.hh"
#include "platform/xmlnode/xmlnode.hh"

namespace libscene::detail {
namespace {

XmlTreeOwner Parse(const std::string &text) {
  return XmlTreeOwner(xmlnode_parse_string(text.c_str()));
}

// A tree written compactly, e.g. a(x=1)[b c(y=)] for <a x="1"><b/><c y=""/></a>; walked with an
// explicit stack, so deep trees need no deep recursion here either.
std::string Dump(const xmlnode *root) {
  std::string out;
  std::vector<const GList *> pending;  // per open element, its next child
  auto open = [&](const xmlnode *node) {
    out += node->name;
    xmlnode_attribute attrs[kXmlMaxAttributes];
    const unsigned count = xmlnode_get_attributes(node, attrs, kXmlMaxAttributes);
    for (unsigned i = 0; i < count; ++i) {
      out += i == 0 ? "(" : " ";
      out += std::string(attrs[i].name) + "=" + attrs[i].value;
    }
    if (count > 0) out += ")";
    if (node->children != nullptr) out += "[";
    pending.push_back(node->children);
  };
  open(root);
  while (!pending.empty()) {
    const GList *next = pending.back();
    if (next == nullptr) {
      pending.pop_back();
      if (!pending.empty()) out += pending.back() == nullptr ? "]" : " ";
      continue;
    }
    pending.back() = next->next;
    open(static_cast<const xmlnode *>(next->data));
  }
  return out;
}

std::string ParseAndDump(const std::string &text) {
  XmlTreeOwner tree = Parse(text);
  return tree ? Dump(tree.get()) : "refused";
}

std::string Nested(unsigned depth) {
  std::string text;
  for (unsigned i = 0; i < depth; ++i) text += "<e>";
  for (unsigned i = 0; i < depth; ++i) text += "</e>";
  return text;
}

constexpr const char *kSceneDocument =
    "<?xml version=\"1.0\"?><scene xmlns=\"urn:x\"><frame time=\"42\" pan=\"1.5\">"
    "<object id=\"1\"><box x=\"1\" y=\"2\" width=\"3\" height=\"4\"/>"
    "<polygon><point x=\"0\" y=\"0\"/><point x=\"1\" y=\"1\"/></polygon></object>"
    "<split id=\"2\"><part id=\"3\"/></split></frame></scene>";

struct Accepted {
  const char *text;
  const char *tree;
};

constexpr Accepted kAccepted[] = {
    {kSceneDocument,
     "scene(xmlns=urn:x)[frame(time=42 pan=1.5)[object(id=1)[box(x=1 y=2 width=3 height=4) "
     "polygon[point(x=0 y=0) point(x=1 y=1)]] split(id=2)[part(id=3)]]]"},
    {"<a/>", "a"},
    // Prefixes stay part of the name; nothing is bound or checked.
    {"<p:a xmlns:p=\"u\" q:b=\"1\"><:c/><d:/></p:a>", "p:a(xmlns:p=u q:b=1)[:c d:]"},
    // Order of children and attributes is the document's.
    {"<a z=\"1\" y=\"2\"><c/><b/><a/></a>", "a(z=1 y=2)[c b a]"},
    // The five entities and character references, decoded; leading zeros are fine.
    {"<a v=\"&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x00000043;&#233;&#x1F600;\"/>",
     "a(v=<>&\"'ABCé\xF0\x9F\x98\x80)"},
    // Literal tab, CR, LF and CR LF in a value become one space each; referenced ones stay.
    {"<a v=\"1\t2\r\n3\r4\n5\" w=\"&#9;&#10;&#13;\"/>", "a(v=1 2 3 4 5 w=\t\n\r)"},
    {"<a v='say \"hi\"' w=\"it's\"/>", "a(v=say \"hi\" w=it's)"},
    {"<a v=\"1>2\" w=\"\"/>", "a(v=1>2 w=)"},
    // Names and values longer than a word, read eight bytes at a time, and a reference or a
    // space at every place in the word.
    {"<element_name_long attribute_one=\"0123456789abcdef&amp;xyz\" "
     "attribute_onf=\"0123456&lt;89\tabcdefghij\"/>",
     "element_name_long(attribute_one=0123456789abcdef&xyz attribute_onf=0123456<89 abcdefghij)"},
    // White space inside tags, text, CDATA, comments and PIs between elements.
    {"<a\n\tv = \"1\"\r\n><b\n/>text &amp; more<![CDATA[<&]]>]]&gt;<!-- c --><?pi x?></a\n>",
     "a(v=1)[b]"},
    // What may surround the root.
    {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>\n<!-- c -->"
     "<?pi?>\r\n<a/>\n<!---->\t<?xml-stylesheet href='s'?> ",
     "a"},
    {"<?xml version = '1.0' ?><a/>", "a"},
    {"<?xml version=\"1.23\"?><a/>", "a"},  // "1." and digits: any later 1.x reads as 1.0
    {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "a"},  // an ASCII text only
    {"<\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD=\"\xC2\xA0\"/>", "\xC3\xA9t\xC3\xA9(\xE4\xB8\xAD=\xC2\xA0)"},
    {"<a>\x7F\xC2\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF</a>", "a"},  // DEL, C1, U+FFFD, U+10FFFF
};

TEST(XmlnodeTest, BuildsTheTreeOfNamesAndDecodedValues) {
  for (const Accepted &c : kAccepted) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseAndDump(c.text), c.tree);
  }
}

constexpr const char *kRefused[] = {
    "",
    " ",
    "text",
    "<!-- only a comment -->",
    // Anything but white space, comments and PIs outside the root.
    "<a/>text",
    "<a/><b/>",
    "<a/></a>",
    "x<a/>",
    "<a/>\xC2\xA0",
    "<![CDATA[x]]><a/>",
    "<a/>&amp;",
    "\xEF\xBB\xBF\xEF\xBB\xBF<a/>",
    // No DOCTYPE of any kind: no entity is declared, expanded or fetched.
    "<!DOCTYPE a><a/>",
    "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
    "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY lol \"lol\"><!ENTITY lol1 "
    "\"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\"><!ENTITY lol2 "
    "\"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">]><a v=\"&lol2;\">&lol2;</a>",
    "<!DOCTYPE a [<!ENTITY file SYSTEM \"file:///etc/passwd\">]><a>&file;</a>",
    "<!DOCTYPE a SYSTEM \"/etc/passwd\"><a/>",
    "<a><!DOCTYPE b></a>",
    // References.
    "<a v=\"&#0;\"/>",
    "<a v=\"&#x0;\"/>",
    "<a>&#0;</a>",
    "<a v=\"&#1;\"/>",
    "<a v=\"&#xD800;\"/>",
    "<a v=\"&#xFFFE;\"/>",
    "<a v=\"&#x110000;\"/>",
    "<a v=\"&#99999999999999999999;\"/>",
    "<a v=\"&#X41;\"/>",
    "<a v=\"&#;\"/>",
    "<a v=\"&#x;\"/>",
    "<a v=\"&#65\"/>",
    "<a v=\"&unknown;\"/>",
    "<a v=\"&AMP;\"/>",
    "<a v=\"&amp\"/>",
    "<a v=\"a & b\"/>",
    "<a>&unknown;</a>",
    "<a>&</a>",
    // Markup where it may not stand.
    "<a v=\"<\"/>",
    "<a v=\"0123456789abcdef<\"/>",
    "<a v=\"0123456789abcdef&bogus;\"/>",
    "<e attribute_long=\"1\" attribute_long=\"2\"/>",
    "<a>]]></a>",
    "<!-- a -- b --><a/>",
    "<!-- a ---><a/>",
    "<a><!-- -- --></a>",
    // Processing instructions and the declaration.
    "<?pi#x?><a/>",
    "<?XML version=\"1.0\"?><a/>",
    "<a><?xml version=\"1.0\"?></a>",
    " <?xml version=\"1.0\"?><a/>",
    "<!-- c --><?xml version=\"1.0\"?><a/>",
    "<a/><?xml version=\"1.0\"?>",
    "<?xml?><a/>",
    "<?xml encoding=\"UTF-8\"?><a/>",
    "<?xml version=\"1:0\"?><a/>",
    "<?xml version=\"1 0\"?><a/>",
    "<?xml version=\"\"?><a/>",  // expat takes these versions; XML 1.0 wants "1." and digits
    "<?xml version=\"abc\"?><a/>",
    "<?xml version=\"2.0\"?><a/>",
    "<?xml version=\"1\"?><a/>",
    "<?xml version=\"1.\"?><a/>",
    "<?xml version=\"1.0a\"?><a/>",
    "<?xml version=\"1.0\"encoding=\"UTF-8\"?><a/>",
    "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"UTF-8\"?><a/>",
    "<?xml version=\"1.0\" standalone=\"maybe\"?><a/>",
    "<?xml version=\"1.0\" other=\"1\"?><a/>",
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>",
    "<?xml version=\"1.0\" encoding=\"latin1\"?><a/>",
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>",
    // Tags.
    "<a v=\"1\" v=\"2\"/>",
    "<a v=\"1\"w=\"2\"/>",
    "<a v=1/>",
    "<a v/>",
    "<a/ >",
    "<a></b>",
    "<1a/>",
    "<\xC3\x97/>",  // U+00D7 is no name character
    "<\xCC\x80/>",  // U+0300 may not begin a name
    "<a \xC3\x97=\"1\"/>",
    // Characters: forbidden controls and non-characters, then invalid UTF-8 of every kind.
    "<a>\x01</a>",
    "<a v=\"\x1F\"/>",
    "<a>\xEF\xBF\xBE</a>",
    "<a>\xEF\xBF\xBF</a>",
    "<a>\x80</a>",  // a lone continuation byte
    "<a>\xC3</a>",  // a truncated sequence
    "<a>\xE2\x82</a>",
    "<a>\xC0\xAF</a>",  // overlong forms
    "<a>\xE0\x80\xAF</a>",
    "<a>\xF0\x80\x80\xAF</a>",
    "<a>\xED\xA0\x80</a>",      // a surrogate
    "<a>\xF4\x90\x80\x80</a>",  // beyond U+10FFFF
    "<a>\xF8\x88\x80\x80\x80</a>",
    "<a>\xFF</a>",
    "\xFF\xFE<\0a\0/\0>\0",  // UTF-16
    "<a\xC3/>",
};

TEST(XmlnodeTest, RefusesWhatIsNotAWellFormedDocument) {
  for (const char *text : kRefused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseAndDump(text), "refused");
  }
}

TEST(XmlnodeTest, RefusesEveryTruncationOfADocument) {
  const std::string text = kSceneDocument;
  for (size_t length = 0; length < text.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(Parse(text.substr(0, length)));
  }
  EXPECT_TRUE(Parse(text));
}

TEST(XmlnodeTest, BoundsTheDepth) {
  EXPECT_TRUE(Parse(Nested(kXmlMaxDepth)));
  EXPECT_FALSE(Parse(Nested(kXmlMaxDepth + 1)));
  EXPECT_FALSE(Parse(Nested(10000)));
  std::string leaf = Nested(kXmlMaxDepth);
  leaf.insert(3 * kXmlMaxDepth, "<x/>");
  EXPECT_FALSE(Parse(leaf));
  // Many elements at the deepest level allowed, then climbing back through every level.
  std::string wide = Nested(kXmlMaxDepth - 1);
  wide.insert(3 * (kXmlMaxDepth - 1), "<x/><x/><x/>");
  EXPECT_TRUE(Parse(wide));
}

// n attributes a0 .. a(n-1), the last one repeating the name of the first when duplicate is set.
std::string ManyAttributes(unsigned n, bool duplicate) {
  std::string text = "<e";
  for (unsigned i = 0; i < n; ++i)
    text +=
        " a" + std::to_string(duplicate && i == n - 1 ? 0 : i) + "=\"" + std::to_string(i) + "\"";
  return text + "/>";
}

TEST(XmlnodeTest, RefusesDuplicateAttributesAndTooManyOfThem) {
  for (unsigned n : {2u, 3u, 16u, 17u, 100u, kXmlMaxAttributes}) {
    SCOPED_TRACE(n);
    XmlTreeOwner tree = Parse(ManyAttributes(n, false));
    ASSERT_TRUE(tree);
    EXPECT_EQ(xmlnode_get_attributes(tree.get(), nullptr, 0), n);
    EXPECT_STREQ(xmlnode_get_attribute_value(tree.get(), ("a" + std::to_string(n - 1)).c_str()),
                 std::to_string(n - 1).c_str());
    EXPECT_FALSE(Parse(ManyAttributes(n, true)));
  }
  EXPECT_FALSE(Parse(ManyAttributes(kXmlMaxAttributes + 1, false)));
  // Names equal up to a prefix or in case are different names.
  EXPECT_TRUE(Parse("<e a=\"1\" p:a=\"2\" A=\"3\" a:=\"4\"/>"));
}

TEST(XmlnodeTest, LooksUpAttributesExactly) {
  XmlTreeOwner tree = Parse("<a id=\"1\" ID=\"2\" x:id=\"3\" empty=\"\"/>");
  ASSERT_TRUE(tree);
  EXPECT_STREQ(xmlnode_get_attribute_value(tree.get(), "id"), "1");
  EXPECT_STREQ(xmlnode_get_attribute_value(tree.get(), "ID"), "2");
  EXPECT_STREQ(xmlnode_get_attribute_value(tree.get(), "x:id"), "3");
  EXPECT_STREQ(xmlnode_get_attribute_value(tree.get(), "empty"), "");
  EXPECT_EQ(xmlnode_get_attribute_value(tree.get(), "i"), nullptr);
  EXPECT_EQ(xmlnode_get_attribute_value(tree.get(), "idx"), nullptr);
  EXPECT_EQ(xmlnode_get_attribute_value(tree.get(), nullptr), nullptr);
  EXPECT_EQ(xmlnode_get_attribute_value(nullptr, "id"), nullptr);
}

TEST(XmlnodeTest, GivesTheCharacterDataBeforeTheFirstChild) {
  struct Case {
    const char *document;
    const char *text;  // of the root
  };
  constexpr Case kCases[] = {
      {"<w>0.25</w>", "0.25"},
      {"<w/>", ""},
      {"<w></w>", ""},
      {"<w> 1<!-- c -->2<?p x?>3 </w>", " 123 "},
      // The ends are looked for after the openings, which may look like ends themselves.
      {"<w>1<!--> &bogus; -->2<?p >?>3<![CDATA[]]]]>4</w>", "123]]4"},
      {"<w>&lt;&amp;&gt;&apos;&quot;&#65;&#x42;&#xE9;&#x20AC;&#x1F600;</w>",
       "<&>'\"AB\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"<w><![CDATA[a<b>&c]]>d</w>", "a<b>&cd"},
      {"<w>a\r\nb\rc\n</w>", "a\nb\nc\n"},
      {"<w>before<c>inside</c>after</w>", "before"},
      {"<w><c/>after</w>", ""},
      // A comment that begins with a dash ends at its own "-->", not in its opening.
      {"<w>1<!--->2&amp;-->3</w>", "13"},
  };
  // The tokens of character data, joined up to the first child, are the same text.
  const auto tokens_text = [](const char *document) {
    XmlTextTokenizer tokenizer(document, std::strlen(document));
    std::string text;
    for (;;) {
      const XmlTextTokenizer::Token token = tokenizer.next();
      if (token == XmlTextTokenizer::kText) {
        std::string_view value;
        if (!tokenizer.text_value(&value)) return std::string("no memory");
        text.append(value);
      } else if (token != XmlTextTokenizer::kStart || tokenizer.depth() > 1) {
        return token == XmlTextTokenizer::kRefused ? std::string("refused") : text;
      }
    }
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.document);
    XmlTreeOwner tree = Parse(c.document);
    ASSERT_TRUE(tree);
    EXPECT_STREQ(xmlnode_get_text(tree.get()), c.text);
    EXPECT_EQ(tokens_text(c.document), c.text);
  }
  XmlTreeOwner tree = Parse("<w>x<c>inside</c></w>");
  ASSERT_TRUE(tree);
  EXPECT_STREQ(xmlnode_get_text(static_cast<xmlnode *>(tree->children->data)), "inside");
  EXPECT_EQ(xmlnode_get_text(nullptr), nullptr);
}

TEST(XmlnodeTest, NullIsNoTree) {
  EXPECT_EQ(xmlnode_parse_string(nullptr), nullptr);
  xmlnode_free_tree(nullptr);
  EXPECT_EQ(xmlnode_get_attributes(nullptr, nullptr, 0), 0u);
}

TEST(XmlnodeTest, LeavesTheTextAsItWas) {
  const std::string text = "<a v=\"x&amp;&#65;\t\r\n\"><b/>t&lt;</a>";
  std::string copy = text;
  XmlTreeOwner tree = Parse(copy);
  ASSERT_TRUE(tree);
  EXPECT_EQ(copy, text);
  EXPECT_STREQ(xmlnode_get_attribute_value(tree.get(), "v"), "x&A  ");
}

// A list as the scene reader walks it: g_list_length, g_list_nth_data, next links; the prev
// links are consistent too.
TEST(XmlnodeTest, ListsLongChildListsInDocumentOrder) {
  constexpr int kCount = 200000;
  std::string text = "<frame>";
  for (int i = 0; i < kCount; ++i) text += "<object id=\"" + std::to_string(i) + "\"/>";
  text += "</frame>";
  XmlTreeOwner tree = Parse(text);
  ASSERT_TRUE(tree);
  GList *children = tree->children;
  ASSERT_EQ(g_list_length(children), static_cast<guint>(kCount));
  EXPECT_EQ(g_list_first(children), children);
  EXPECT_STREQ(
      xmlnode_get_attribute_value(static_cast<xmlnode *>(g_list_nth_data(children, 7)), "id"), "7");
  int expected = 0;
  const GList *prev = nullptr;
  for (const GList *cell = children; cell != nullptr; prev = cell, cell = cell->next, ++expected) {
    ASSERT_EQ(cell->prev, prev);
    const auto *object = static_cast<const xmlnode *>(cell->data);
    ASSERT_STREQ(object->name, "object");
    ASSERT_EQ(object->children, nullptr);
    ASSERT_STREQ(xmlnode_get_attribute_value(object, "id"), std::to_string(expected).c_str());
  }
}

TEST(XmlnodeTest, ParsesTextOfAGivenLength) {
  // The bytes after the length are no part of the document.
  const std::string text = "<a v=\"1\"/><b/>";
  XmlTreeOwner tree(xmlnode_parse(text.data(), 10, nullptr));
  ASSERT_TRUE(tree);
  EXPECT_EQ(Dump(tree.get()), "a(v=1)");
  XmlParseError error{99, nullptr};
  EXPECT_EQ(xmlnode_parse(text.data(), text.size(), &error), nullptr);
  EXPECT_NE(error.reason, nullptr);
  // A NUL within the length is a forbidden character where it stands.
  const std::string nul("<a>\0</a>", 8);
  error = {};
  EXPECT_EQ(xmlnode_parse(nul.data(), nul.size(), &error), nullptr);
  EXPECT_EQ(error.offset, 3u);
  EXPECT_STREQ(error.reason, xml_refusal_text(XmlRefusal::kForbiddenCharacter));
  EXPECT_EQ(xmlnode_parse(nullptr, 0, &error), nullptr);
}

}  // namespace
}  // namespace libscene::detail

namespace libscene::detail {
namespace {

// Each refusal names its rule and the byte at which it was found.
TEST(XmlnodeTest, RefusalsSayWhyAndWhere) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    XmlRefusal refusal;
    size_t offset;
  } kCases[] = {
      {"", XmlRefusal::kNoRoot, 0},
      // The declaration: a value ends at the first byte no value holds, a quote that does not
      // match included; the version is "1." and digits.
      {"<?xml version='1.0\"?><a/>", XmlRefusal::kBadDeclaration, 18},
      {"<?xml version=\"1.0' encoding='UTF-8'?>\n<a/>", XmlRefusal::kBadDeclaration, 18},
      {"<?xml version=\"2.0\"?><a/>", XmlRefusal::kBadDeclaration, 15},
      {"<?xml version=\"1.0", XmlRefusal::kUnterminated, 18},
      // UTF-16 and UTF-32, by their byte order marks or the zero bytes of their first
      // character, named at the first byte.
      {"\xFF\xFE<\0a\0/\0>\0"sv, XmlRefusal::kUtf16, 0},
      {"\xFE\xFF\0<\0a\0/\0>"sv, XmlRefusal::kUtf16, 0},
      {"<\0a\0/\0>\0"sv, XmlRefusal::kUtf16, 0},
      {"\0 \0<\0a\0/\0>"sv, XmlRefusal::kUtf16, 0},
      {"\xFF\xFE\0\0<\0\0\0/\0\0\0>\0\0\0"sv, XmlRefusal::kUtf32, 0},
      {"\0\0\xFE\xFF\0\0\0<\0\0\0/\0\0\0>"sv, XmlRefusal::kUtf32, 0},
      {"<\0\0\0a\0\0\0/\0\0\0>\0\0\0"sv, XmlRefusal::kUtf32, 0},
      {"\0\0\0<\0\0\0/\0\0\0>"sv, XmlRefusal::kUtf32, 0},
      {"<a>\xC3\x28</a>", XmlRefusal::kBadUtf8, 3},
      {"<a>\x01</a>", XmlRefusal::kForbiddenCharacter, 3},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", XmlRefusal::kBadEncoding, 30},
      {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a>\xC3\xA9</a>", XmlRefusal::kBadEncoding,
       44},
      {"<!DOCTYPE a><a/>", XmlRefusal::kDoctype, 0},
      {"<a/>x", XmlRefusal::kTextOutsideRoot, 4},
      {"<a/><b/>", XmlRefusal::kSecondRoot, 4},
      {"<a><1/></a>", XmlRefusal::kBadName, 4},
      {"<a b=\"1\"c=\"2\"/>", XmlRefusal::kBadStartTag, 8},
      {"<a b/>", XmlRefusal::kBadAttribute, 4},
      {"<a b=1/>", XmlRefusal::kBadValue, 5},
      {"<a b=\"<\"/>", XmlRefusal::kLessThanInValue, 6},
      {"<a b=\"1\" c=\"2\" b=\"3\"/>", XmlRefusal::kDuplicateAttribute, 15},
      {"<a></b>", XmlRefusal::kEndTagMismatch, 3},
      {"<a></a ", XmlRefusal::kBadEndTag, 7},
      {"<a/></a>", XmlRefusal::kStrayEndTag, 4},
      {"<a>&bogus;</a>", XmlRefusal::kBadReference, 3},
      {"<a>]]></a>", XmlRefusal::kCdataEndInText, 3},
      {"<!-- a -- b --><a/>", XmlRefusal::kBadComment, 7},
      {"<?pi#?><a/>", XmlRefusal::kBadProcessingInstruction, 4},
      {"<a><?XmL x?></a>", XmlRefusal::kReservedTarget, 5},
      {"<![CDATA[x]]><a/>", XmlRefusal::kCdataOutsideRoot, 0},
      {"<a><b>", XmlRefusal::kUnterminated, 6},
      {"<a><!-- ", XmlRefusal::kUnterminated, 8},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    XmlParseError error{};
    EXPECT_EQ(xmlnode_parse(c.text.data(), c.text.size(), &error), nullptr);
    EXPECT_STREQ(error.reason, xml_refusal_text(c.refusal));
    EXPECT_EQ(error.offset, c.offset);
  }
  std::string deep = Nested(kXmlMaxDepth + 1);
  XmlParseError error{};
  EXPECT_EQ(xmlnode_parse(deep.data(), deep.size(), &error), nullptr);
  EXPECT_STREQ(error.reason, xml_refusal_text(XmlRefusal::kTooDeep));
  EXPECT_EQ(error.offset, 3u * kXmlMaxDepth);
  const std::string many = ManyAttributes(kXmlMaxAttributes + 1, false);
  EXPECT_EQ(xmlnode_parse(many.data(), many.size(), &error), nullptr);
  EXPECT_STREQ(error.reason, xml_refusal_text(XmlRefusal::kTooManyAttributes));
}

// A scan that started over from the same place on every step would take minutes here under
// the sanitizers; each byte is looked at a bounded number of times.
TEST(XmlnodeTest, MegabytesOfCommentsAndInstructionsAreReadInOnePass) {
  std::string text = "<a>";
  while (text.size() < (size_t{4} << 20)) {
    text += "<!-- - x -->";
    text += "<?pi ? > ?? x?>";
    text += "<![CDATA[ ] ]] > ]]>";
  }
  text += "</a>";
  EXPECT_TRUE(Parse(text));
  // One long comment, instruction and CDATA section; the last two filled with the byte that
  // begins their end, the comment with "-x", since "--" may only end it.
  std::string dashes;
  for (size_t i = 0; i < (size_t{1} << 20); ++i) dashes += "-x";
  const struct {
    std::string open, fill, close;
  } kLong[] = {{"<!--", dashes, "-->"},
               {"<?pi ", std::string(size_t{2} << 20, '?'), "?>"},
               {"<![CDATA[", std::string(size_t{2} << 20, ']'), "]]>"}};
  for (const auto &c : kLong) {
    SCOPED_TRACE(c.open);
    const std::string one = "<a>" + c.open + c.fill;
    EXPECT_TRUE(Parse(one + c.close + "</a>"));
    EXPECT_FALSE(Parse(one + "</a>"));  // never closed
  }
}

}  // namespace
}  // namespace libscene::detail
