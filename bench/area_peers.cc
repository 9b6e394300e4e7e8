// The area peers: the hand-packed codec of the scene area format, and FlatBuffers.
#include <flatbuffers/flatbuffers.h>

#include "peers.hh"
#include "scene_generated.h"

namespace bench {

namespace {

// Stores the value's raw bytes at p and returns the position behind them, so calls chain into a
// cursor. The static type of the argument alone decides how many bytes go out, so an argument of
// another width shifts every later field.
template <class T>
unsigned char *put(unsigned char *p, const T &value) {
  std::memcpy(p, &value, sizeof(T));
  return p + sizeof(T);
}

template <class T>
unsigned char *put_array(unsigned char *p, const std::vector<T> &items) {
  const size_t bytes = items.size() * sizeof(T);
  // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
  if (bytes != 0) std::memcpy(p, items.data(), bytes);
  return p + bytes;
}

// The counterpart of put: the type of the destination variable decides how many bytes are taken,
// so it has to match the type that was written.
template <class T>
const unsigned char *get(const unsigned char *p, T &value) {
  std::memcpy(&value, p, sizeof(T));
  return p + sizeof(T);
}

// Sizes the vector to count before the copy, so a count of 0 leaves it empty. The count is used as
// given.
template <class T>
const unsigned char *get_array(const unsigned char *p, uint32_t count, std::vector<T> &items) {
  items.resize(count);
  const size_t bytes = size_t{count} * sizeof(T);
  if (bytes != 0) std::memcpy(items.data(), p, bytes);
  return p + bytes;
}

}  // namespace

// An object's classes: a count, then each type's length, bytes and likelihood; none at all for
// an object without classes.
size_t classes_length(const PlainObject &o) {
  if (o.classes.empty()) return 0;
  // 4 bytes for the count; each class then adds 1 for its length, 4 for its likelihood and the
  // type's bytes. Two types of 5 and 3 bytes give 4 + 10 + 8 = 22.
  size_t length = 4;
  for (const PlainClass &k : o.classes) length += 5 + k.type.size();
  return length;
}

size_t packed_length(const PlainScene &scene) {
  // 36 bytes of header and 4 of event count. One object with 3 points, 2 colours and no classes
  // adds 40 + 12 + 28, and one event with 2 parts adds 20 + 8, which makes 148.
  size_t length = 40;
  for (const PlainObject &o : scene.objects)
    length += 40 + 4 * o.points.size() + 14 * o.colors.size() + classes_length(o);
  for (const PlainEvent &e : scene.events) length += 20 + 4 * e.parts.size();
  return length;
}

// The area must have room for packed_length(s) bytes, as nothing here checks the space. The result
// is the same number, taken from how far p has moved.
size_t packed_write(const PlainScene &s, unsigned char *area) {
  unsigned char *p = area;
  p = put(p, s.frac_bits), p = put(p, s.valid), p = put(p, s.time);
  p = put(p, s.pan), p = put(p, s.tilt), p = put(p, s.zoom);
  // The cast fixes the count at 4 bytes; a plain size() would store a size_t.
  p = put(p, static_cast<uint32_t>(s.objects.size()));
  for (const PlainObject &o : s.objects) {
    // The mask goes out as it stands, and packed_read looks only at its classes bit to tell
    // whether classes follow. The bit must therefore be set exactly when o.classes is not empty.
    p = put(p, o.valid), p = put(p, o.id), p = put(p, o.group_id), p = put(p, o.box);
    // The point count sits between the box and the velocity, away from the colour count; the
    // points themselves come only after the whole fixed part.
    p = put(p, static_cast<uint32_t>(o.points.size()));
    p = put(p, o.velocity);
    p = put(p, static_cast<uint32_t>(o.colors.size()));
    p = put_array(p, o.points);
    p = put_array(p, o.colors);
    if (o.classes.empty()) continue;
    p = put(p, static_cast<uint32_t>(o.classes.size()));
    for (const PlainClass &k : o.classes) {
      p = put(p, static_cast<uint8_t>(k.type.size()));
      std::memcpy(p, k.type.data(), k.type.size());
      p = put(p + k.type.size(), k.likelihood);
    }
  }
  p = put(p, static_cast<uint32_t>(s.events.size()));
  for (const PlainEvent &e : s.events) {
    p = put(p, e.valid), p = put(p, e.action), p = put(p, e.object_id);
    p = put(p, static_cast<uint32_t>(e.parts.size()));
    p = put_array(p, e.parts);
  }
  return static_cast<size_t>(p - area);
}

// Takes no size, so the caller must pass a complete area in the layout of packed_write. Each count
// has to be read before the array it measures, because nothing else tells where the next field
// starts.
void packed_read(const unsigned char *area, PlainScene &s) {
  const unsigned char *p = area;
  p = get(p, s.frac_bits), p = get(p, s.valid), p = get(p, s.time);
  p = get(p, s.pan), p = get(p, s.tilt), p = get(p, s.zoom);
  uint32_t count;
  p = get(p, count);
  s.objects.resize(count);
  for (PlainObject &o : s.objects) {
    uint32_t points, colors;
    p = get(p, o.valid), p = get(p, o.id), p = get(p, o.group_id), p = get(p, o.box);
    p = get(p, points), p = get(p, o.velocity), p = get(p, colors);
    p = get_array(p, points, o.points);
    p = get_array(p, colors, o.colors);
    if ((o.valid & prop_bit(SCENE_PROP_CLASSES)) == 0) continue;
    uint32_t classes;
    p = get(p, classes);
    o.classes.resize(classes);
    for (PlainClass &k : o.classes) {
      uint8_t length;
      p = get(p, length);
      // The type has no NUL in the area, so its length must be passed along.
      k.type.assign(reinterpret_cast<const char *>(p), length);
      p = get(p + length, k.likelihood);
    }
  }
  p = get(p, count);
  s.events.resize(count);
  for (PlainEvent &e : s.events) {
    uint32_t parts;
    p = get(p, e.valid), p = get(p, e.action), p = get(p, e.object_id), p = get(p, parts);
    p = get_array(p, parts, e.parts);
  }
}

// ---- FlatBuffers ----------------------------------------------------------------------------

struct FlatBuffersCodec::Impl {
  // Starts with 64 KiB and grows when a scene needs more; it is kept between builds so that its
  // memory is reused.
  flatbuffers::FlatBufferBuilder builder{1 << 16};
  // Offsets of finished tables gather here until the vector that refers to them can be created.
  std::vector<flatbuffers::Offset<fb::Object>> objects;
  std::vector<flatbuffers::Offset<fb::Event>> events;
  std::vector<flatbuffers::Offset<fb::Class>> classes;
};

FlatBuffersCodec::FlatBuffersCodec() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because destroying the owned Impl needs its full type.
FlatBuffersCodec::~FlatBuffersCodec() = default;

namespace {

// The plain value types have the layout of the schema's structs; a vector of them is filled
// with one copy.
template <class Fb, class T>
flatbuffers::Offset<flatbuffers::Vector<const Fb *>> struct_vector(
    flatbuffers::FlatBufferBuilder &b, const std::vector<T> &items) {
  // This compares only the sizes; the order and types of the fields must agree as well, since the
  // bytes are copied unconverted. That also relies on a little-endian machine, the byte order of
  // FlatBuffers.
  static_assert(sizeof(Fb) == sizeof(T));
  Fb *out = nullptr;
  // out points into the builder's own buffer, which may move when it grows, so it is filled before
  // anything else is created.
  auto offset = b.CreateUninitializedVectorOfStructs(items.size(), &out);
  if (!items.empty()) std::memcpy(static_cast<void *>(out), items.data(), items.size() * sizeof(T));
  return offset;
}

template <class T, class Fb>
void copy_structs(const flatbuffers::Vector<const Fb *> *from, std::vector<T> &to) {
  static_assert(sizeof(Fb) == sizeof(T));
  // An absent vector reads as an empty one, and the test below then keeps the null pointer from
  // being used.
  to.resize(from == nullptr ? 0 : from->size());
  if (!to.empty()) std::memcpy(static_cast<void *>(to.data()), from->Data(), to.size() * sizeof(T));
}

}  // namespace

// The returned span points into the builder's memory, so it holds only until the next build or the
// end of the codec.
std::span<const uint8_t> FlatBuffersCodec::build(const PlainScene &s) {
  Impl &m = *impl_;
  flatbuffers::FlatBufferBuilder &b = m.builder;
  b.Clear();
  m.objects.clear();
  // FlatBuffers cannot nest the building of objects: an object's vectors and strings must be
  // finished before its table is started.
  for (const PlainObject &o : s.objects) {
    auto points = struct_vector<fb::Point>(b, o.points);
    auto colors = struct_vector<fb::Color>(b, o.colors);
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::Class>>> classes;
    if (!o.classes.empty()) {
      // The scratch list is shared by all objects, so it is emptied before each use.
      m.classes.clear();
      for (const PlainClass &k : o.classes) {
        // The string is an argument and so is complete before CreateClass starts the table.
        m.classes.push_back(fb::CreateClass(b, b.CreateString(k.type), k.likelihood));
      }
      classes = b.CreateVector(m.classes);
    }
    // Structs are stored inline in the table, so these locals need to live only through the
    // CreateObject call.
    const fb::Box box(o.box.x, o.box.y, o.box.width, o.box.height);
    const fb::Velocity velocity(o.velocity.x, o.velocity.y);
    m.objects.push_back(
        fb::CreateObject(b, o.valid, o.id, o.group_id, &box, points, &velocity, colors, classes));
  }
  m.events.clear();
  for (const PlainEvent &e : s.events) {
    m.events.push_back(fb::CreateEvent(b, e.valid, e.action, e.object_id, b.CreateVector(e.parts)));
  }
  auto objects = b.CreateVector(m.objects);
  auto events = b.CreateVector(m.events);
  b.Finish(
      fb::CreateScene(b, s.frac_bits, s.valid, s.time, s.pan, s.tilt, s.zoom, objects, events));
  // The buffer is filled from its end towards its start, so the pointer to its first byte is final
  // only after Finish.
  return {b.GetBufferPointer(), b.GetSize()};
}

bool FlatBuffersCodec::verify(std::span<const uint8_t> buffer) {
  // Depth and table counts generous enough for the largest benchmark scene.
  flatbuffers::Verifier verifier(buffer.data(), buffer.size(), 64, 100'000'000);
  return fb::VerifySceneBuffer(verifier);
}

bool FlatBuffersCodec::read(std::span<const uint8_t> buffer, PlainScene &s) {
  // The accessors below follow offsets without bounds checks, so the buffer has to pass
  // verification first.
  if (!verify(buffer)) return false;
  const fb::Scene *in = fb::GetScene(buffer.data());
  s.frac_bits = in->frac_bits(), s.valid = in->valid(), s.time = in->time();
  s.pan = in->pan(), s.tilt = in->tilt(), s.zoom = in->zoom();
  const auto *objects = in->objects();
  s.objects.resize(objects == nullptr ? 0 : objects->size());
  for (size_t i = 0; i < s.objects.size(); ++i) {
    const fb::Object *from = objects->Get(static_cast<flatbuffers::uoffset_t>(i));
    PlainObject &o = s.objects[i];
    o.valid = from->valid(), o.id = from->id(), o.group_id = from->group_id();
    if (const fb::Box *box = from->box()) o.box = {box->x(), box->y(), box->width(), box->height()};
    if (const fb::Velocity *v = from->velocity()) o.velocity = {v->x(), v->y()};
    copy_structs(from->points(), o.points);
    copy_structs(from->colors(), o.colors);
    if (const auto *classes = from->classes()) {
      o.classes.resize(classes->size());
      for (flatbuffers::uoffset_t k = 0; k < classes->size(); ++k) {
        const fb::Class *c = classes->Get(k);
        // A string field may be absent even in a buffer that verifies; it then reads as an empty
        // type.
        o.classes[k].type = c->type() != nullptr ? c->type()->str() : std::string();
        o.classes[k].likelihood = c->likelihood();
      }
    }
  }
  const auto *events = in->events();
  s.events.resize(events == nullptr ? 0 : events->size());
  for (size_t i = 0; i < s.events.size(); ++i) {
    const fb::Event *from = events->Get(static_cast<flatbuffers::uoffset_t>(i));
    PlainEvent &e = s.events[i];
    e.valid = from->valid(), e.action = from->action(), e.object_id = from->object_id();
    const auto *parts = from->parts();
    // For an absent vector both ends are null, an empty range that clears the parts.
    e.parts.assign(parts == nullptr ? nullptr : parts->data(),
                   parts == nullptr ? nullptr : parts->data() + parts->size());
  }
  return true;
}

}  // namespace bench
