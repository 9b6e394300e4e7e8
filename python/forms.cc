// The outside forms of a scene: scene XML (and its check), the scene area and the ONVIF
// metadata form.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "libscene/onvif.h"
#include "python/module.hh"
#include "python/values.hh"

namespace libscene::python {

namespace {

// A document's bytes, NUL-terminated: bytes and str are used where they are (both keep a NUL
// after their bytes), any other buffer is copied.
class Text {
 public:
  // Bytes and str are tested ahead of the buffer protocol because bytes has it too and would
  // otherwise be copied. In these two branches data_ is borrowed from the Python object, so the
  // caller must hold that object for as long as the Text lives.
  explicit Text(py::handle value) {
    if (PyBytes_Check(value.ptr())) {
      data_ = PyBytes_AS_STRING(value.ptr());
      size_ = static_cast<size_t>(PyBytes_GET_SIZE(value.ptr()));
    } else if (PyUnicode_Check(value.ptr())) {
      Py_ssize_t size = 0;
      data_ = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
      if (data_ == nullptr) throw py::error_already_set();
      size_ = static_cast<size_t>(size);
    } else if (PyObject_CheckBuffer(value.ptr()) != 0) {
      // The view ends with this branch, so its bytes have to be copied; c_str() then supplies the
      // closing NUL that a plain buffer lacks. size counts elements, so 10 elements of 8 bytes
      // make 80 bytes.
      const py::buffer_info info = py::reinterpret_borrow<py::buffer>(value).request();
      copy_.assign(static_cast<const char *>(info.ptr),
                   static_cast<size_t>(info.size * info.itemsize));
      data_ = copy_.c_str();
      size_ = copy_.size();
    } else {
      throw py::type_error(
          "a document must be bytes, str or a buffer, not " +
          py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    }
  }
  const char *data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }

  // Line and column (from 1, the column in bytes) of a byte offset.
  std::pair<uint32_t, uint32_t> place(size_t offset) const noexcept {
    offset = std::min(offset, size_);
    uint32_t line = 1;
    size_t start = 0;
    for (size_t i = 0; i < offset; ++i) {
      if (data_[i] == '\n') {
        ++line;
        start = i + 1;
      }
    }
    return {line, static_cast<uint32_t>(offset - start + 1)};
  }

  // XML holds no NUL character; the C readers would stop at the first one.
  void refuse_nul() const {
    const void *nul = std::memchr(data_, '\0', size_);
    if (nul == nullptr) return;
    const auto [line, column] = place(static_cast<size_t>(static_cast<const char *>(nul) - data_));
    raise_parse_error(line, column, "a NUL character, which XML does not allow");
  }

 private:
  // data_ may point into copy_, so a Text has to stay where it was built; the functions below keep
  // it as a local and pass it by reference.
  std::string copy_;
  const char *data_ = nullptr;
  size_t size_ = 0;
};

uint32_t frac_bits_arg(py::handle frac_bits) {
  return static_cast<uint32_t>(integer_of(frac_bits, 0, 31, "frac_bits"));
}

struct FindingsDeleter {
  void operator()(SceneXmlFinding *findings) const noexcept { scene_free_findings(findings); }
};
using Findings = std::unique_ptr<SceneXmlFinding, FindingsDeleter>;

// What scene_check_xml finds in the document; MemoryError when it cannot store them.
std::pair<Findings, int32_t> check(const Text &text, uint32_t frac_bits) {
  SceneXmlFinding *findings = nullptr;
  int32_t count = 0;
  {
    // No Python object is touched while the GIL is off. The bytes stay put meanwhile: they lie in
    // an immutable bytes or str held by the caller, or in the Text's own copy.
    py::gil_scoped_release release;
    count = scene_check_xml(text.data(), frac_bits, &findings);
  }
  if (count < 0) throw std::bad_alloc();
  return {Findings(findings), count};
}

// scene_deserialize answers with a scene or null and nothing more, so the place and reason for a
// ParseError have to come from a second pass over the same bytes with the same frac_bits.
py::object from_xml(py::handle document, py::handle frac_bits_value) {
  const uint32_t frac_bits = frac_bits_arg(frac_bits_value);
  const Text text(document);
  text.refuse_nul();
  ::Scene *scene = nullptr;
  {
    py::gil_scoped_release release;
    scene = scene_deserialize(text.data(), frac_bits);
  }
  if (scene != nullptr) return adopt_scene(scene, "");
  // Refused (the reader has said why on stderr): the check, which reads the document as the
  // reader does but takes several times as long, says where.
  const auto [findings, count] = check(text, frac_bits);
  for (int32_t i = 0; i < count; ++i) {
    const SceneXmlFinding &f = findings.get()[i];
    // Tested ahead of the severity, so that running out of memory becomes a MemoryError and not a
    // ParseError that blames the document.
    if (f.code == SCENE_XML_NO_MEMORY) throw std::bad_alloc();
    if (f.severity == SCENE_XML_ERROR) raise_parse_error(f.line, f.column, f.message);
  }
  throw std::bad_alloc();  // the reader's buffers could not be had, and then the check's could
}

py::list check_xml(py::handle document, py::handle frac_bits_value) {
  const uint32_t frac_bits = frac_bits_arg(frac_bits_value);
  const Text text(document);
  text.refuse_nul();
  const auto [findings, count] = check(text, frac_bits);
  const py::object finding = tuple_type("Finding");
  py::list list;
  for (int32_t i = 0; i < count; ++i) {
    const SceneXmlFinding &f = findings.get()[i];
    // object_id counts only when in_object is set; otherwise the field is None, which keeps an
    // object with id 0 apart from no object at all.
    list.append(finding(
        f.severity == SCENE_XML_ERROR ? "error" : "warning", f.code, f.line, f.column, f.offset,
        f.in_object != 0 ? py::object(py::int_(f.object_id)) : py::none(), f.message));
  }
  return list;
}

// Works in two passes: a call with no buffer measures the text, a second one writes it. Both must
// get the same precision and flags, since the length holds only for them.
py::str to_xml(py::handle scene_value, py::handle precision_value, bool classes) {
  const ::Scene *scene = scene_of(scene_value);
  const auto precision = static_cast<uint32_t>(integer_of(precision_value, 0, 10, "precision"));
  const uint32_t flags = classes ? 0u : SCENE_XML_NO_CLASSES;
  const int32_t length = scene_serialize_flags(scene, nullptr, 0, precision, flags);
  if (length < 0) {
    throw py::value_error(scene->frac_bits >= 32
                              ? "a scene of 32 or more frac_bits has no XML form"
                              : "the scene holds an event without an XML element (action 3)");
  }
  std::string text(static_cast<size_t>(length), '\0');
  // The room is one more than the length, for the closing NUL; a std::string has that extra byte
  // at data()[size()]. A text of 120 bytes is given room 121.
  scene_serialize_flags(scene, text.data(), static_cast<uint32_t>(length) + 1, precision, flags);
  return py::str(text);
}

// ---- Areas ------------------------------------------------------------------------------------

// A buffer's bytes, held for the call: any object with the buffer protocol, without a copy.
class Bytes {
 public:
  // Both flags ask for one contiguous run of bytes, which makes len the size of all of it. A
  // read-only object such as bytes is refused when writable is set. A throw here leaves the object
  // unconstructed, so the destructor does not release a view that was never had.
  Bytes(py::handle value, bool writable) {
    if (PyObject_GetBuffer(value.ptr(), &view_, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) != 0) {
      throw py::error_already_set();
    }
  }
  Bytes(const Bytes &) = delete;
  Bytes &operator=(const Bytes &) = delete;
  ~Bytes() { PyBuffer_Release(&view_); }
  void *data() const noexcept { return view_.buf; }
  size_t size() const noexcept { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

py::object from_area(py::handle buffer) {
  const Bytes bytes(buffer, false);
  ::Scene *scene = nullptr;
  {
    // The sized reader never reads outside the bytes, even while somebody writes them.
    py::gil_scoped_release release;
    scene = scene_copy_from_area_sized(bytes.data(), bytes.size());
  }
  return adopt_scene(scene, "the bytes hold no complete scene area");
}

}  // namespace

// Settles the three optional properties of an area: None takes a property if every object has it,
// True insists on it and False drops it. With polygons on two of three objects, None gives false
// and True raises. A scene without objects passes the test for all three, so None gives true.
AreaFlags area_flags(const ::Scene *scene, py::handle box, py::handle polygon,
                     py::handle velocity) {
  const ScenePropId ids[] = {SCENE_PROP_BOX, SCENE_PROP_POLYGON, SCENE_PROP_VELOCITY};
  const char *names[] = {"box", "polygon", "velocity"};
  const py::handle given[] = {box, polygon, velocity};
  bool flags[3];
  for (int i = 0; i < 3; ++i) {
    const bool all = [&] {
      for (const SceneObject *o = scene->first_object; o != nullptr; o = o->next) {
        if (!has(o, ids[i])) return false;
      }
      return true;
    }();
    if (given[i].is_none()) {
      flags[i] = all;
    } else {
      flags[i] = py::cast<bool>(given[i]);
      if (flags[i] && !all) {
        throw py::value_error(std::string("an object has no ") + names[i] +
                              ", which the area is to carry");
      }
    }
  }
  return {flags[0], flags[1], flags[2]};
}

namespace {

py::object to_area(py::handle scene_value, py::handle into, py::handle box, py::handle polygon,
                   py::handle velocity, bool classes) {
  const ::Scene *scene = scene_of(scene_value);
  const AreaFlags flags = area_flags(scene, box, polygon, velocity);
  const uint32_t size = scene_get_size(scene);
  if (size == 0) throw py::value_error("the scene is too large for an area");
  // Shared by both targets. It checks no room itself: the caller must offer at least size bytes,
  // which the test below and the allocation see to. The length is then read back from the area
  // just written.
  const auto write = [&](void *area, size_t room) {
    const uint32_t bits =
        (flags.box ? SCENE_AREA_BOX : 0u) | (flags.polygon ? SCENE_AREA_POLYGON : 0u) |
        (flags.velocity ? SCENE_AREA_VELOCITY : 0u) | (classes ? SCENE_AREA_CLASSES : 0u);
    if (scene_copy_to_area_flags(scene, area, bits) != 0) {
      throw py::value_error("the scene could not be written as an area");
    }
    return scene_area_length(area, room);
  };
  if (!into.is_none()) {
    const Bytes bytes(into, true);
    // Tested before writing, so a buffer that is too small is refused with its contents untouched.
    if (bytes.size() < size) {
      throw py::value_error("the buffer holds " + std::to_string(bytes.size()) +
                            " bytes; the scene needs " + std::to_string(size));
    }
    return py::int_(write(bytes.data(), bytes.size()));
  }
  PyObject *out = PyBytes_FromStringAndSize(nullptr, size);
  if (out == nullptr) throw py::error_already_set();
  const int64_t length = write(PyBytes_AS_STRING(out), size);
  // Cuts the object from size to the length written. _PyBytes_Resize may move it, hence the
  // address of out, and wants no other reference to it, which holds for an object no Python code
  // has seen. On failure it frees the object and sets out to null.
  if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(length)) != 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

// ---- ONVIF ------------------------------------------------------------------------------------

std::pair<uint32_t, uint32_t> image_of(py::handle image) {
  // 0 by 0 stands for no image. The lower bound of 1 below keeps a given image from ever looking
  // like that.
  if (image.is_none()) return {0, 0};
  const auto items = items_of(image, 2, "image");
  const auto width = static_cast<uint32_t>(integer_of(items[0], 1, UINT32_MAX, "image width"));
  const auto height = static_cast<uint32_t>(integer_of(items[1], 1, UINT32_MAX, "image height"));
  return {width, height};
}

struct ReaderDeleter {
  void operator()(OnvifReader *reader) const noexcept { onvif_reader_free(reader); }
};

py::list from_onvif(py::handle document, py::handle frac_bits_value, py::handle image) {
  const uint32_t frac_bits = frac_bits_arg(frac_bits_value);
  const auto [width, height] = image_of(image);
  // No NUL check here, as the reader is given the size. text is declared before reader and so
  // outlives it, whichever way the function ends.
  const Text text(document);
  OnvifError error{};
  std::unique_ptr<OnvifReader, ReaderDeleter> reader;
  {
    py::gil_scoped_release release;
    reader.reset(onvif_reader_create(text.data(), text.size(), frac_bits, width, height, &error));
  }
  // Reads error by reference, so one lambda serves both calls and reports whichever failed last.
  // The C side gives a byte offset; place turns it into line and column.
  const auto refuse = [&] {
    const auto [line, column] = text.place(error.offset);
    raise_parse_error(line, column, error.reason != nullptr ? error.reason : "not readable");
  };
  if (!reader) refuse();
  py::list scenes;
  // A positive status brings a scene, 0 ends the stream and a negative one refuses it. A refusal
  // at the third frame loses the two scenes already in the list: the exception discards it.
  for (;;) {
    ::Scene *scene = nullptr;
    int32_t status = 0;
    {
      py::gil_scoped_release release;
      status = onvif_reader_next(reader.get(), &scene, &error);
    }
    if (status == 0) return scenes;
    if (status < 0) refuse();
    scenes.append(adopt_scene(scene, ""));
  }
}

py::str to_onvif(py::handle scene_value, py::handle image, bool skip_inexpressible) {
  const ::Scene *scene = scene_of(scene_value);
  const auto [width, height] = image_of(image);
  const uint32_t flags = skip_inexpressible ? ONVIF_SKIP_INEXPRESSIBLE : 0;
  const int32_t length = onvif_serialize(scene, nullptr, 0, width, height, flags);
  if (length < 0) {
    throw py::value_error(
        scene->frac_bits >= 32         ? "a scene of 32 or more frac_bits has no ONVIF form"
        : !has(scene, SCENE_PROP_TIME) ? "a scene without a time has no ONVIF form"
                                       : "the scene holds an event that the ONVIF form cannot "
                                         "express (skip_inexpressible=True leaves it out)");
  }
  std::string text(static_cast<size_t>(length), '\0');
  // The written length must equal the measured one; with any other result the string would not
  // match its size, so it is not returned.
  if (onvif_serialize(scene, text.data(), static_cast<uint32_t>(length) + 1, width, height,
                      flags) != length) {
    throw std::bad_alloc();
  }
  return py::str(text);
}

}  // namespace

void add_forms(py::module_ &m) {
  m.def("from_xml", from_xml, py::arg("text"), py::arg("frac_bits") = 8,
        "from_xml(text, frac_bits=8) -> Scene\n\nA scene read from a scene XML document (bytes, "
        "str or any buffer) with frac_bits "
        "fraction bits (XML does not carry them). ParseError (line, column, reason) when the "
        "document is not a scene.");
  // py::kw_only makes classes a keyword-only argument: to_xml(scene, 6, False) is a TypeError.
  m.def("to_xml", to_xml, py::arg("scene"), py::arg("precision") = 6, py::kw_only(),
        py::arg("classes") = true,
        "to_xml(scene, precision=6, *, classes=True) -> str\n\nThe scene as one line of scene "
        "XML, fixed-point values with at most precision (0 to 10) decimal places; classes=False "
        "leaves the classes out, for readers before 0.2.0 (and with them an object that holds "
        "nothing else). ValueError when the scene has no XML form (an event of action 3).");
  m.def("check_xml", check_xml, py::arg("text"), py::arg("frac_bits") = 8,
        "check_xml(text, frac_bits=8) -> list[Finding]\n\nWhat the reader finds in a document, a "
        "list of Finding in document order: at most one "
        "error (why from_xml refuses it) and the warnings (what it takes but may not read as "
        "meant).");
  m.def("from_area", from_area, py::arg("buffer"),
        "from_area(buffer) -> Scene\n\nA scene read from the complete scene area at the start of "
        "any buffer (bytes, "
        "bytearray, memoryview, mmap, numpy array), without a copy; bytes after the area are "
        "not looked at, and bytes that another process still writes are safe to read. "
        "ValueError when the bytes hold no complete area.");
  // None has to be the default of the three properties, since area_flags reads False as a wish to
  // leave one out.
  m.def("to_area", to_area, py::arg("scene"), py::arg("into") = py::none(), py::kw_only(),
        py::arg("box") = py::none(), py::arg("polygon") = py::none(),
        py::arg("velocity") = py::none(), py::arg("classes") = true,
        "to_area(scene, into=None, *, box=None, polygon=None, velocity=None, classes=True) -> "
        "bytes | int\n\n"
        "The scene's area as bytes, or written into the writable buffer into (which must hold "
        "area_size(scene) bytes), returning its length. box, polygon and velocity say which "
        "properties it carries: True requires them of every object (ValueError otherwise), "
        "None (the default) takes those every object holds. classes=False leaves the classes "
        "out, for readers before 0.2.0.");
  m.def(
      "area_size", [](py::handle scene) { return scene_get_size(scene_of(scene)); },
      py::arg("scene"),
      "area_size(scene) -> int\n\nThe bytes that always suffice for the scene's area.");
  m.def("from_onvif", from_onvif, py::arg("text"), py::arg("frac_bits") = 8,
        py::arg("image") = py::none(),
        "from_onvif(text, frac_bits=8, image=None) -> list[Scene]\n\n"
        "The scenes of an ONVIF metadata stream document, one per tt:Frame. Without image, "
        "coordinates are normalized (-1 to 1, y up); with image=(width, height) they are pixels "
        "of that image. ParseError when the document or a frame is refused.");
  m.def("to_onvif", to_onvif, py::arg("scene"), py::arg("image") = py::none(),
        py::arg("skip_inexpressible") = false,
        "to_onvif(scene, image=None, skip_inexpressible=False) -> str\n\n"
        "The scene as one line of ONVIF metadata stream text; image=(width, height) when its "
        "coordinates are pixels of that image. ValueError when the scene has no ONVIF form (no "
        "time, or an event it cannot express unless skip_inexpressible).");
}

}  // namespace libscene::python
