// libscene.Ring: a frame ring's producer or consumer side. A consumer waits without the GIL, in
// bounded slices between which it looks for a signal (Ctrl-C) and for a close from another
// thread, so neither ever waits for a frame that does not come.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "libscene/ring.h"
#include "python/module.hh"
#include "python/values.hh"

namespace libscene::python {

namespace {

using Clock = std::chrono::steady_clock;
// The longest one wait lasts before it looks for signals and a close.
constexpr int32_t kSliceMs = 100;
// Slots from this size on are copied out without the GIL.
constexpr uint32_t kLargeSlot = 1u << 20;

// A handle that the C interface refused: OSError with errno when the system said why.
[[noreturn]] void refuse_handle(const std::string &name, const char *what) {
  if (errno != 0) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(name).ptr());
    throw py::error_already_set();
  }
  throw py::value_error(std::string(what) + " " + name);
}

// A ring name for the C interface, which would end it at a NUL byte: another name.
const char *c_name(const std::string &name) {
  if (name.find('\0') != std::string::npos) {
    throw py::value_error("a ring name holds no NUL character");
  }
  return name.c_str();
}

std::optional<double> timeout_of(py::handle value) {
  if (value.is_none()) return std::nullopt;
  const double seconds = real_of(value, "timeout");
  if (std::isnan(seconds) || seconds < 0)
    throw py::value_error("timeout must be 0 or more, or None");
  return seconds;
}

class Ring {
 public:
  Ring(SceneRing *ring, std::string name, bool producer)
      : ring_(ring), name_(std::move(name)), producer_(producer) {}
  Ring(const Ring &) = delete;
  Ring &operator=(const Ring &) = delete;
  ~Ring() { scene_ring_close(ring_); }

  static std::unique_ptr<Ring> open(const std::string &name, py::handle timeout, bool latest) {
    const std::optional<double> seconds = timeout_of(timeout);
    errno = 0;
    SceneRing *handle = scene_ring_open(c_name(name));
    if (handle == nullptr) refuse_handle(name, "cannot open the frame ring");
    auto ring = std::make_unique<Ring>(handle, name, false);
    ring->timeout_ = seconds;
    if (latest) ring->cursor_ = ring->c_status().frames;
    return ring;
  }
  static std::unique_ptr<Ring> create(const std::string &name, py::handle slots,
                                      py::handle slot_bytes, py::handle mode) {
    const auto count = static_cast<uint32_t>(integer_of(slots, 1, 1 << 24, "slots"));
    const auto bytes = static_cast<uint32_t>(integer_of(slot_bytes, 72, 1 << 30, "slot_bytes"));
    const auto permissions = static_cast<uint32_t>(integer_of(mode, 0, 0777, "mode"));
    errno = 0;
    SceneRing *handle = scene_ring_create(c_name(name), count, bytes, permissions);
    if (handle == nullptr) refuse_handle(name, "cannot create the frame ring");
    return std::make_unique<Ring>(handle, name, true);
  }
  static std::unique_ptr<Ring> take_over(const std::string &name) {
    errno = 0;
    SceneRing *handle = scene_ring_take_over(c_name(name));
    if (handle == nullptr) refuse_handle(name, "cannot take over the frame ring");
    return std::make_unique<Ring>(handle, name, true);
  }
  static void unlink(const std::string &name) {
    errno = 0;
    if (scene_ring_unlink(c_name(name)) != 0) refuse_handle(name, "cannot unlink the frame ring");
  }

  int64_t publish(py::handle scene_value, py::handle box, py::handle polygon, py::handle velocity) {
    use(true);
    const ::Scene *scene = scene_of(scene_value);
    const AreaFlags flags = area_flags(scene, box, polygon, velocity);
    const int64_t frame =
        scene_ring_publish(ring_, scene, flags.box, flags.polygon, flags.velocity);
    if (frame < 0) {
      throw py::value_error("the scene's area needs up to " +
                            std::to_string(scene_get_size(scene)) + " bytes; a slot of " + name_ +
                            " holds " + std::to_string(c_status().slot_bytes));
    }
    return frame;
  }

  // The next frame's scene, waiting at most timeout seconds (None: the ring's own timeout);
  // None when none came.
  py::object read(py::handle timeout) {
    use(false);
    const std::optional<double> seconds = timeout.is_none() ? timeout_ : timeout_of(timeout);
    std::optional<Clock::time_point> deadline;  // set at the first wait
    for (;;) {
      uint64_t lost = 0;
      ::Scene *scene = nullptr;
      if (large_slots()) {
        without_gil([&] { scene = scene_ring_read_next(ring_, &cursor_, &lost); });
      } else {
        scene = scene_ring_read_next(ring_, &cursor_, &lost);
      }
      lost_ += lost;
      py::object result = scene != nullptr ? adopt_scene(scene, "") : py::none();
      after_gil(false);
      if (!result.is_none()) return result;
      if (lost != 0) continue;  // a damaged frame, skipped: the next one may be there
      int32_t slice = kSliceMs;
      if (seconds) {
        const auto now = Clock::now();
        if (!deadline) deadline = now + to_duration(*seconds);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
        if (left.count() <= 0) return py::none();
        slice = static_cast<int32_t>(std::min<int64_t>(left.count(), kSliceMs));
      }
      without_gil([&] { scene_ring_wait(ring_, cursor_, slice); });
      after_gil(true);
    }
  }

  py::object latest() {
    use(false);
    uint64_t frame = 0;
    ::Scene *scene = scene_ring_read_latest(ring_, &frame);
    if (scene == nullptr) return py::none();
    return adopt_scene(scene, "");
  }

  py::object status() {
    use(std::nullopt);
    const SceneRingStatus s = c_status();
    return tuple_type("RingStatus")(
        s.slot_count, s.slot_bytes, s.frames,
        s.last_frame_age_ns < 0 ? py::object(py::none())
                                : py::float_(static_cast<double>(s.last_frame_age_ns) / 1e9),
        s.producer_pid, s.producer_running != 0);
  }

  // Closing while another thread waits leaves the handle to that thread, which closes it when
  // its slice ends.
  void close() {
    if (ring_ == nullptr) return;
    if (busy_) {
      closing_ = true;
      return;
    }
    scene_ring_close(ring_);
    ring_ = nullptr;
  }

  bool closed() const noexcept { return ring_ == nullptr || closing_; }
  const std::string &name() const noexcept { return name_; }
  bool producer() const noexcept { return producer_; }
  uint64_t cursor() const noexcept { return cursor_; }
  void set_cursor(py::handle value) {
    use(false);
    cursor_ = uint64_of(value, "cursor");
  }
  uint64_t lost() const noexcept { return lost_; }
  py::object timeout() const { return timeout_ ? py::object(py::float_(*timeout_)) : py::none(); }
  void set_timeout(py::handle value) { timeout_ = timeout_of(value); }

  std::string repr() const {
    return std::string("Ring(") + py::repr(py::str(name_)).cast<std::string>() +
           (producer_ ? ", producer" : ", consumer") + (closed() ? ", closed)" : ")");
  }

 private:
  static Clock::duration to_duration(double seconds) {
    // Beyond a year is as good as no limit, and keeps the arithmetic in range.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 3.2e7)));
  }

  // A handle that is open, not in use by another thread and, when side says so, of that side.
  void use(std::optional<bool> producer_side) const {
    if (closed()) throw py::value_error("the frame ring " + name_ + " is closed");
    if (busy_) throw py::value_error("the frame ring " + name_ + " is in use by another thread");
    if (producer_side && *producer_side != producer_) {
      throw py::value_error("the frame ring " + name_ + " is open as a " +
                            (producer_ ? "producer" : "consumer"));
    }
  }

  SceneRingStatus c_status() const {
    SceneRingStatus s{};
    scene_ring_status(ring_, &s);
    return s;
  }

  // Runs a call of the C interface without the GIL; meanwhile the handle is busy, so that
  // another thread neither uses nor closes it.
  template <class Call>
  void without_gil(Call call) {
    busy_ = true;
    {
      py::gil_scoped_release release;
      call();
    }
    busy_ = false;
  }

  // After a call without the GIL: a close from another thread takes effect, and after a wait a
  // pending signal raises (KeyboardInterrupt for Ctrl-C).
  void after_gil(bool waited) {
    if (closing_) {
      closing_ = false;
      close();
      throw py::value_error("the frame ring " + name_ + " was closed while in use");
    }
    if (waited && PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

  // Copying a slot out takes microseconds, too short to hand the GIL to another thread for,
  // unless the slots are large.
  bool large_slots() const {
    if (slot_bytes_ == 0) slot_bytes_ = c_status().slot_bytes;
    return slot_bytes_ >= kLargeSlot;
  }

  SceneRing *ring_;
  std::string name_;
  bool producer_;
  std::optional<double> timeout_;
  uint64_t cursor_ = 0;
  uint64_t lost_ = 0;
  // Changed only with the GIL held.
  bool busy_ = false;
  bool closing_ = false;
  mutable uint32_t slot_bytes_ = 0;
};

// The Ring of a Python object, for the calls of every frame: pybind11's own argument conversion
// looks the class up by its C++ name at each call.
Ring &ring_of(py::handle self) {
  static const py::detail::type_info *const type = py::detail::get_type_info(typeid(Ring));
  if (!PyObject_TypeCheck(self.ptr(), type->type) || !holds_value(self, type)) {
    throw py::type_error("expected a libscene.Ring");
  }
  auto *instance = reinterpret_cast<py::detail::instance *>(self.ptr());
  return *static_cast<Ring *>(instance->get_value_and_holder(type, false).value_ptr());
}

}  // namespace

}  // namespace libscene::python

namespace pybind11::detail {
template <>
class type_caster<libscene::python::Ring> : public checked_caster<libscene::python::Ring> {};
}  // namespace pybind11::detail

namespace libscene::python {

void add_ring(py::module_ &m) {
  py::class_<Ring>(m, "Ring",
                   "A frame ring: scenes handed from one producer process to any number of "
                   "consumer processes through shared memory.\n\n"
                   "Ring(name) opens a consumer's side; iterating over it yields each frame's "
                   "scene in order, waiting at most timeout seconds for the next one (None: "
                   "without limit) and stopping when none comes. A wait releases the GIL and "
                   "ends on Ctrl-C (KeyboardInterrupt). Frames that went by unread are counted "
                   "in lost. Ring.create and Ring.take_over give the producer's side, which "
                   "publishes. A handle is a context manager that closes it; the ring itself "
                   "stays until Ring.unlink(name).")
      .def(py::init(&Ring::open), py::arg("name"), py::kw_only(), py::arg("timeout") = py::none(),
           py::arg("latest") = false,
           "Ring(name, *, timeout=None, latest=False)\n\nOpens the ring name ('/cam0') as a "
           "consumer, read-only; latest=True starts at the next "
           "frame instead of the oldest one still held. OSError when it cannot be opened, "
           "ValueError when it is not a ring.")
      .def_static("create", &Ring::create, py::arg("name"), py::arg("slots"), py::arg("slot_bytes"),
                  py::arg("mode") = 0600,
                  "create(name, slots, slot_bytes, mode=0o600) -> Ring\n\nCreates the ring name "
                  "(which must not exist) with slots slots of slot_bytes "
                  "area bytes each, and returns the producer's side.")
      .def_static(
          "take_over", &Ring::take_over, py::arg("name"),
          "take_over(name) -> Ring\n\nThe producer's side of a ring whose producer has gone.")
      .def_static("unlink", &Ring::unlink, py::arg("name"),
                  "unlink(name) -> None\n\nRemoves the ring's name; open handles keep working.")
      .def("publish", &Ring::publish, py::arg("scene"), py::kw_only(), py::arg("box") = py::none(),
           py::arg("polygon") = py::none(), py::arg("velocity") = py::none(),
           "publish(scene, *, box=None, polygon=None, velocity=None) -> int\n\n"
           "Publishes the scene as the next frame and returns its number. The flags are those "
           "of to_area. ValueError when its area does not fit a slot.")
      .def(
          "read", [](py::handle self, py::handle timeout) { return ring_of(self).read(timeout); },
          py::arg("timeout") = py::none(),
          "read(timeout=None) -> Scene | None\n\nThe next frame's scene, waiting at most timeout "
          "seconds (default: the ring's "
          "timeout); None when no frame came.")
      .def("latest", &Ring::latest,
           "latest() -> Scene | None\n\nThe latest frame's scene, or None before the first frame.")
      .def("status", &Ring::status, "status() -> RingStatus\n\nThe ring's RingStatus.")
      .def("close", &Ring::close,
           "close() -> None\n\nReleases the handle (the ring stays). Closing twice is fine.")
      .def_property_readonly("closed", &Ring::closed)
      .def_property_readonly("name", &Ring::name)
      .def_property_readonly("producer", &Ring::producer, "True on the producer's side.")
      .def_property(
          "cursor", &Ring::cursor,
          [](py::handle self, py::handle value) { ring_of(self).set_cursor(value); },
          "The number of the next frame to read.")
      .def_property_readonly("lost", &Ring::lost, "Frames that went by unread, in total.")
      .def_property("timeout", &Ring::timeout, &Ring::set_timeout,
                    "Seconds that iteration waits for a frame; None: without limit.")
      .def("__iter__",
           [](py::object self) {
             Ring &ring = self.cast<Ring &>();
             if (ring.producer()) throw py::value_error("a producer's side has no frames to read");
             return self;
           })
      .def("__next__",
           [](py::handle self) {
             py::object scene = ring_of(self).read(py::none());
             if (scene.is_none()) throw py::stop_iteration();
             return scene;
           })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Ring &ring, const py::args &) { ring.close(); })
      .def("__repr__", &Ring::repr);
}

}  // namespace libscene::python
