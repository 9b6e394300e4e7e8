// The peers measured against libscene: general XML libraries writing and reading the scene XML
// format, and a hand-packed codec and FlatBuffers carrying the scene area's data. Each does the
// whole job its user would write by hand, starting from or ending in the plain scene.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "plain_scene.hh"

namespace bench {

// Writes a plain scene as a scene XML document; the text stays valid until the next call.
class TextWriter {
 public:
  virtual ~TextWriter() = default;
  virtual std::string_view write(const PlainScene &scene) = 0;
};

// Reads a scene XML document (NUL-terminated) into a plain scene; false when it does not parse.
class TextReader {
 public:
  virtual ~TextReader() = default;
  virtual bool read(const std::string &text, PlainScene &scene) = 0;
};

std::unique_ptr<TextWriter> make_pugixml_writer();   // DOM built, saved raw to memory
std::unique_ptr<TextWriter> make_tinyxml2_writer();  // XMLPrinter, compact
std::unique_ptr<TextWriter> make_libxml2_writer();   // xmlTextWriter to a memory buffer

std::unique_ptr<TextReader> make_pugixml_reader();  // parse, walk, std::from_chars
std::unique_ptr<TextReader> make_libxml2_reader();  // SAX2 callbacks, strtod
std::unique_ptr<TextReader> make_expat_reader();    // start-element callbacks, strtod

// The scene area format written and read field by field, as a careful hand would: the limit of
// what this format allows. packed_write returns the length written.
size_t packed_length(const PlainScene &scene);
size_t packed_write(const PlainScene &scene, unsigned char *area);
void packed_read(const unsigned char *area, PlainScene &scene);

// FlatBuffers with the same fields (scene.fbs).
class FlatBuffersCodec {
 public:
  FlatBuffersCodec();
  ~FlatBuffersCodec();
  std::span<const uint8_t> build(const PlainScene &scene);  // valid until the next build
  static bool verify(std::span<const uint8_t> buffer);
  static bool read(std::span<const uint8_t> buffer, PlainScene &scene);  // verifies, then reads

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
