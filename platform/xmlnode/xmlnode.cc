#include "platform/xmlnode/xmlnode.hh"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

#include "platform/xmlnode/xml_chars.hh"
#include "platform/xmlnode/xml_tokenizer.hh"

namespace libscene::detail {
namespace {

// Node records and list cells are carved from chunks that grow geometrically up to a size that
// keeps the unused tail of the last one small; they are released together with the tree.
constexpr size_t kFirstChunkBytes = 4096;
constexpr size_t kMaxChunkBytes = size_t{64} << 10;

class Arena {
 public:
  Arena() = default;
  Arena(const Arena &) = delete;
  Arena &operator=(const Arena &) = delete;
  ~Arena() {
    while (chunks_ != nullptr) {
      Chunk *next = chunks_->next;
      g_free(chunks_);
      chunks_ = next;
    }
  }

  // count records T, to be filled in by the caller, or NULL when no memory can be had.
  template <class T>
  T *make(size_t count = 1) noexcept {
    static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= kAlign);
    if (count > (SIZE_MAX - kAlign - kHeader) / sizeof(T)) return nullptr;
    const size_t size = (count * sizeof(T) + kAlign - 1) & ~(kAlign - 1);
    if (left_ < size && !grow(size)) return nullptr;
    void *block = next_;
    next_ += size;
    left_ -= size;
    return static_cast<T *>(block);
  }

  // A NUL-terminated copy of text, or NULL.
  const char *copy(std::string_view text) noexcept {
    char *out = make<char>(text.size() + 1);
    if (out == nullptr) return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
  }

 private:
  struct Chunk {
    Chunk *next;
  };
  static constexpr size_t kAlign = alignof(void *);
  static constexpr size_t kHeader = kAlign;

  bool grow(size_t size) noexcept {
    const size_t bytes = std::max(kHeader + size, chunk_bytes_);
    auto *chunk = static_cast<Chunk *>(g_try_malloc(bytes));
    if (chunk == nullptr) return false;
    chunk->next = chunks_;
    chunks_ = chunk;
    next_ = reinterpret_cast<char *>(chunk) + kHeader;
    left_ = bytes - kHeader;
    chunk_bytes_ = std::min(chunk_bytes_ * 2, kMaxChunkBytes);
    return true;
  }

  Chunk *chunks_ = nullptr;
  char *next_ = nullptr;
  size_t left_ = 0;
  size_t chunk_bytes_ = kFirstChunkBytes;
};

// Everything a parsed tree points into. The root node comes first, so the root's address is the
// document's.
struct Document {
  xmlnode root{};
  Arena arena;
};
static_assert(std::is_standard_layout_v<Document> && offsetof(Document, root) == 0);

// The character data of raw content that the tokenizer has checked: comments and processing
// instructions dropped, CDATA sections taken as they stand, references decoded and line ends
// normalized to LF. The result is never longer than raw.
size_t decode_content(std::string_view raw, char *out) noexcept {
  size_t n = 0;
  size_t i = 0;
  while (i < raw.size()) {
    const std::string_view rest = raw.substr(i);
    if (rest.starts_with("<![CDATA[")) {
      const size_t end = rest.find("]]>", 9);
      const std::string_view data = rest.substr(9, end - 9);
      std::memcpy(out + n, data.data(), data.size());
      n += data.size();
      i += end + 3;
    } else if (const size_t after = skip_xml_markup(raw, i); after != i) {
      i = after;
    } else if (rest[0] == '&') {
      char32_t c = 0;
      const char *next = decode_xml_reference(rest.data(), rest.data() + rest.size(), &c);
      if (next == nullptr) break;  // the tokenizer refused the document before this
      n = static_cast<size_t>(put_xml_utf8(out + n, c) - out);
      i += static_cast<size_t>(next - rest.data());
    } else if (rest[0] == '\r') {
      out[n++] = '\n';
      i += rest.starts_with("\r\n") ? 2 : 1;
    } else {
      out[n++] = rest[0];
      ++i;
    }
  }
  return n;
}

// Builds the tree from the tokens: one record per element with copies of its name and decoded
// attributes, and one list cell per child, appended at the tail of its parent's list.
class TreeBuilder {
 public:
  explicit TreeBuilder(Document &doc) : doc_(doc) {}

  // Whether the element just started (at tokenizer.depth()) could be added.
  template <class Tokenizer>
  bool add(Tokenizer &tokenizer) noexcept {
    const unsigned depth = tokenizer.depth();
    xmlnode *element = depth == 1 ? &doc_.root : doc_.arena.make<xmlnode>();
    if (element == nullptr) return false;
    const unsigned count = tokenizer.attribute_count();
    xmlnode_attribute *attributes = count > 0 ? doc_.arena.make<xmlnode_attribute>(count) : nullptr;
    if (depth > 1 && !take_text(depth - 1, tokenizer)) return false;
    *element = {doc_.arena.copy(tokenizer.name()), nullptr, attributes, count, nullptr};
    if (element->name == nullptr || (count > 0 && attributes == nullptr)) return false;
    for (unsigned i = 0; i < count; ++i) {
      std::string_view value;
      if (!tokenizer.attribute_value(i, &value)) return false;
      attributes[i] = {doc_.arena.copy(tokenizer.attribute_name(i)), doc_.arena.copy(value)};
      if (attributes[i].name == nullptr || attributes[i].value == nullptr) return false;
    }
    levels_[depth] = {element, nullptr, tokenizer.position(), false};
    if (depth == 1) return true;
    GList *cell = doc_.arena.make<GList>();
    if (cell == nullptr) return false;
    Level &parent = levels_[depth - 1];
    *cell = {element, nullptr, parent.tail};
    if (parent.tail != nullptr) parent.tail->next = cell;
    else parent.element->children = cell;
    parent.tail = cell;
    return true;
  }

  // The document's text, into which the tokens' offsets count.
  void set_text(const char *text) noexcept { text_ = text; }

  // Whether the element that just ended (at tokenizer.depth() + 1) could take its text.
  template <class Tokenizer>
  bool end(const Tokenizer &tokenizer) noexcept {
    return take_text(tokenizer.depth() + 1, tokenizer);
  }

 private:
  struct Level {
    xmlnode *element;
    GList *tail;
    size_t content;  // where the element's content begins
    bool text_taken;
  };

  // Gives the element at depth its character data up to the markup of the current token, once.
  template <class Tokenizer>
  bool take_text(unsigned depth, const Tokenizer &tokenizer) noexcept {
    Level &level = levels_[depth];
    if (level.text_taken) return true;
    level.text_taken = true;
    if (tokenizer.offset() <= level.content) return true;  // an empty-element tag
    const std::string_view raw(text_ + level.content, tokenizer.offset() - level.content);
    char *out = doc_.arena.make<char>(raw.size() + 1);
    if (out == nullptr) return false;
    out[decode_content(raw, out)] = '\0';
    level.element->text_ = out;
    return true;
  }

  const char *text_ = nullptr;

  Document &doc_;
  Level levels_[kXmlMaxDepth + 1];
};

template <class Tokenizer>
xmlnode *parse(const char *text, size_t length, XmlParseError *error) noexcept {
  Tokenizer tokenizer(text, length);
  const auto refuse = [&](XmlRefusal refusal, size_t offset) -> xmlnode * {
    if (error != nullptr) *error = {offset, xml_refusal_text(refusal)};
    return nullptr;
  };
  std::unique_ptr<Document> doc(text != nullptr ? new (std::nothrow) Document : nullptr);
  if (text != nullptr && !doc) return refuse(XmlRefusal::kOutOfMemory, 0);
  const std::unique_ptr<TreeBuilder> builder(doc ? new (std::nothrow) TreeBuilder(*doc) : nullptr);
  if (doc && !builder) return refuse(XmlRefusal::kOutOfMemory, 0);
  if (builder) builder->set_text(text);
  for (;;) {
    switch (tokenizer.next()) {
      case Tokenizer::kStart:
        if (!builder->add(tokenizer)) {
          if (tokenizer.refusal() != XmlRefusal::kNone)
            return refuse(tokenizer.refusal(), tokenizer.refusal_offset());
          return refuse(XmlRefusal::kOutOfMemory, tokenizer.offset());
        }
        break;
      case Tokenizer::kEnd:
        if (!builder->end(tokenizer)) return refuse(XmlRefusal::kOutOfMemory, tokenizer.offset());
        break;
      case Tokenizer::kDone: return &doc.release()->root;
      case Tokenizer::kRefused: return refuse(tokenizer.refusal(), tokenizer.refusal_offset());
      case Tokenizer::kText: break;  // not handed out: the text is taken from the spans above
    }
  }
}

}  // namespace

xmlnode *xmlnode_parse(const char *text, size_t length, XmlParseError *error) noexcept {
  return parse<XmlTokenizer>(text, length, error);
}

xmlnode *xmlnode_parse_string(const char *text) noexcept {
  return parse<XmlStringTokenizer>(text, text != nullptr ? std::strlen(text) : 0, nullptr);
}

const char *xmlnode_get_attribute_value(const xmlnode *node, const char *name) noexcept {
  if (node == nullptr || name == nullptr) return nullptr;
  for (unsigned i = 0; i < node->attribute_count_; ++i)
    if (std::strcmp(node->attributes_[i].name, name) == 0) return node->attributes_[i].value;
  return nullptr;
}

unsigned xmlnode_get_attributes(const xmlnode *node, xmlnode_attribute *out,
                                unsigned capacity) noexcept {
  if (node == nullptr) return 0;
  std::copy_n(node->attributes_, std::min(capacity, node->attribute_count_), out);
  return node->attribute_count_;
}

const char *xmlnode_get_text(const xmlnode *node) noexcept {
  if (node == nullptr) return nullptr;
  return node->text_ != nullptr ? node->text_ : "";
}

void xmlnode_free_tree(xmlnode *root) noexcept { delete reinterpret_cast<Document *>(root); }

}  // namespace libscene::detail
