// The peer writers: each builds the scene XML document from the plain scene with its library's
// usual way of writing, numbers formatted with std::to_chars. Objects and events are written
// from the last of the list to the first, as documents hold them.
#include <libxml/xmlwriter.h>
#include <tinyxml2.h>
#include <pugixml.hpp>

#include "peers.hh"

namespace bench {

namespace {

// Numbers of one record: a scratch text per attribute, since some writers keep the pointer
// until the element is done.
struct Texts {
  char text[8][32];
  const char *fixed(int i, int32_t raw) { return fixed_to_chars(text[i], raw), text[i]; }
  const char *integer(int i, int64_t v) { return int_to_chars(text[i], v), text[i]; }
  const char *likelihood(int i, float v) { return likelihood_to_chars(text[i], v), text[i]; }
};

// The element sequence of a document, shared by the writers: Out supplies open(name),
// attr(name, value) and close().
template <class Out>
void emit(const PlainScene &s, Out &out) {
  Texts t;
  out.open("scene");
  out.attr("xmlns", kXmlns);
  out.attr("xmlns:xsi", kXsi);
  out.attr("xsi:schemaLocation", kSchemaLocation);
  out.open("frame");
  if (s.valid & prop_bit(SCENE_PROP_TIME)) {
    uint_to_chars(t.text[0], s.time);
    out.attr("time", t.text[0]);
  }
  if (s.valid & prop_bit(SCENE_PROP_PAN)) out.attr("pan", t.fixed(1, s.pan));
  if (s.valid & prop_bit(SCENE_PROP_TILT)) out.attr("tilt", t.fixed(2, s.tilt));
  if (s.valid & prop_bit(SCENE_PROP_ZOOM)) out.attr("zoom", t.fixed(3, s.zoom));
  for (auto o = s.objects.rbegin(); o != s.objects.rend(); ++o) {
    out.open("object");
    out.attr("id", t.integer(0, o->id));
    if (o->valid & prop_bit(SCENE_PROP_GROUP_ID)) out.attr("groupId", t.integer(1, o->group_id));
    if (o->valid & prop_bit(SCENE_PROP_BOX)) {
      out.open("box");
      out.attr("x", t.fixed(0, o->box.x));
      out.attr("y", t.fixed(1, o->box.y));
      out.attr("width", t.fixed(2, o->box.width));
      out.attr("height", t.fixed(3, o->box.height));
      out.close();
    }
    if (o->valid & prop_bit(SCENE_PROP_POLYGON)) {
      out.open("polygon");
      for (const ScenePoint &p : o->points) {
        out.open("point");
        out.attr("x", t.fixed(0, p.x));
        out.attr("y", t.fixed(1, p.y));
        out.close();
      }
      out.close();
    }
    if (o->valid & prop_bit(SCENE_PROP_VELOCITY)) {
      out.open("velocity");
      out.attr("x", t.fixed(0, o->velocity.x));
      out.attr("y", t.fixed(1, o->velocity.y));
      out.close();
    }
    for (const SceneColor &c : o->colors) {
      int16_t v[7];
      color_values(c, v);
      out.open("colorYCbCr");
      for (int i = 0; i < 7; ++i) out.attr(kColorNames[i], t.fixed(i, v[i]));
      out.close();
    }
    for (const PlainClass &k : o->classes) {
      out.open("class");
      out.attr("type", k.type.c_str());
      out.attr("likelihood", t.likelihood(0, k.likelihood));
      out.close();
    }
    out.close();
  }
  for (auto e = s.events.rbegin(); e != s.events.rend(); ++e) {
    out.open(kActionNames[e->action]);
    if (e->valid & prop_bit(SCENE_PROP_EVENT_ID)) out.attr("id", t.integer(0, e->object_id));
    for (auto part = e->parts.rbegin(); part != e->parts.rend(); ++part) {
      out.open("part");
      out.attr("id", t.integer(1, *part));
      out.close();
    }
    out.close();
  }
  out.close();
  out.close();
}

// ---- pugixml: a DOM, saved raw into a string ----------------------------------------------

class PugixmlWriter final : public TextWriter {
 public:
  std::string_view write(const PlainScene &s) override {
    pugi::xml_document doc;
    Dom dom{doc};
    emit(s, dom);
    text_.clear();
    StringSink sink{text_};
    doc.save(sink, "", pugi::format_raw);
    return text_;
  }

 private:
  struct Dom {
    pugi::xml_node node;
    void open(const char *name) { node = node.append_child(name); }
    void attr(const char *name, const char *value) { node.append_attribute(name).set_value(value); }
    void close() { node = node.parent(); }
  };
  struct StringSink final : pugi::xml_writer {
    std::string &out;
    explicit StringSink(std::string &o) : out(o) {}
    void write(const void *data, size_t size) override {
      out.append(static_cast<const char *>(data), size);
    }
  };
  std::string text_;
};

// ---- tinyxml2: the streaming printer in compact mode -----------------------------------------

class Tinyxml2Writer final : public TextWriter {
 public:
  std::string_view write(const PlainScene &s) override {
    printer_.ClearBuffer();
    printer_.PushDeclaration("xml version=\"1.0\"");
    Stream stream{printer_};
    emit(s, stream);
    return {printer_.CStr(), static_cast<size_t>(printer_.CStrSize() - 1)};
  }

 private:
  struct Stream {
    tinyxml2::XMLPrinter &p;
    void open(const char *name) { p.OpenElement(name, true); }
    void attr(const char *name, const char *value) { p.PushAttribute(name, value); }
    void close() { p.CloseElement(true); }
  };
  tinyxml2::XMLPrinter printer_{nullptr, true};
};

// ---- libxml2: xmlTextWriter into a memory buffer ---------------------------------------------

class Libxml2Writer final : public TextWriter {
 public:
  Libxml2Writer() : buffer_(xmlBufferCreateSize(1 << 16)) {}
  ~Libxml2Writer() override { xmlBufferFree(buffer_); }

  std::string_view write(const PlainScene &s) override {
    xmlBufferEmpty(buffer_);
    xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer_, 0);
    xmlTextWriterStartDocument(writer, nullptr, nullptr, nullptr);
    Stream stream{writer};
    emit(s, stream);
    xmlTextWriterEndDocument(writer);
    xmlFreeTextWriter(writer);
    return {reinterpret_cast<const char *>(xmlBufferContent(buffer_)),
            static_cast<size_t>(xmlBufferLength(buffer_))};
  }

 private:
  struct Stream {
    xmlTextWriterPtr w;
    static const xmlChar *x(const char *s) { return reinterpret_cast<const xmlChar *>(s); }
    void open(const char *name) { xmlTextWriterStartElement(w, x(name)); }
    void attr(const char *name, const char *value) {
      xmlTextWriterWriteAttribute(w, x(name), x(value));
    }
    void close() { xmlTextWriterEndElement(w); }
  };
  xmlBufferPtr buffer_;
};

}  // namespace

std::unique_ptr<TextWriter> make_pugixml_writer() { return std::make_unique<PugixmlWriter>(); }
std::unique_ptr<TextWriter> make_tinyxml2_writer() { return std::make_unique<Tinyxml2Writer>(); }
std::unique_ptr<TextWriter> make_libxml2_writer() { return std::make_unique<Libxml2Writer>(); }

}  // namespace bench
