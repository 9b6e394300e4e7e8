// libscene.History: a history database (libscene-history) from Python: recording scenes, and
// queries that yield the matching frames in time order as they are found. Without the history
// library (no SQLite when the module was built) the class is there and its constructor says so.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "python/module.hh"
#include "python/values.hh"

#ifdef LIBSCENE_PYTHON_WITH_HISTORY
#include "libscene/history.h"
#endif

namespace libscene::python {

namespace {

#ifdef LIBSCENE_PYTHON_WITH_HISTORY

// The C handle, shared by the History and its open queries: a query frees its C query before
// the handle goes, however the Python objects are released.
struct Handle {
  SceneHistory *history = nullptr;
  // Set by History.close while history itself stays open for the queries still holding the Handle;
  // from then on both classes refuse to use it.
  bool closed = false;
  ~Handle() { scene_history_close(history); }
};

// ValueError with the handle's line.
[[noreturn]] void refuse(const Handle &h) {
  // The line is read from the handle, so call this straight after the failing call. The GIL is
  // held throughout, which keeps another thread from using the handle in between.
  throw py::value_error(scene_history_message(h.history));
}

// The filter of a query's keywords; strings kept in the query's own copies.
struct Filter {
  SceneHistoryFilter c{};
  std::string source, class_type;
};

// Each filter keyword that is not None sets its value and its bit in fields; one left out leaves
// the bit clear, so a 0 that was given differs from nothing given. With start=0 alone, from is 0
// and fields holds just SCENE_HISTORY_FROM.
Filter filter_of(py::handle source, py::handle start, py::handle stop, py::handle region,
                 py::handle class_type, py::handle min_likelihood, py::handle id) {
  Filter f;
  if (!source.is_none()) {
    f.source = source.cast<std::string>();
    f.c.fields |= SCENE_HISTORY_SOURCE;
  }
  if (!start.is_none()) {
    f.c.from = uint64_of(start, "start");
    f.c.fields |= SCENE_HISTORY_FROM;
  }
  if (!stop.is_none()) {
    f.c.to = uint64_of(stop, "stop");
    f.c.fields |= SCENE_HISTORY_TO;
  }
  if (!region.is_none()) {
    const std::vector<py::object> r = items_of(region, 4, "region");
    f.c.x = real_of(r[0], "region"), f.c.y = real_of(r[1], "region");
    f.c.width = real_of(r[2], "region"), f.c.height = real_of(r[3], "region");
    f.c.fields |= SCENE_HISTORY_REGION;
  }
  // min_likelihood belongs to the class filter: without class_type it is neither converted nor
  // passed on.
  if (!class_type.is_none()) {
    f.class_type = class_type.cast<std::string>();
    f.c.min_likelihood = static_cast<float>(real_of(min_likelihood, "min_likelihood"));
    f.c.fields |= SCENE_HISTORY_CLASS;
  }
  if (!id.is_none()) {
    f.c.id = int32_of(id, "id");
    f.c.fields |= SCENE_HISTORY_ID;
  }
  f.c.source = f.source.c_str();
  f.c.class_type = f.class_type.c_str();
  return f;
}

class Query {
 public:
  Query(std::shared_ptr<Handle> handle, SceneHistoryQuery *query, std::optional<uint64_t> limit)
      : handle_(std::move(handle)), query_(query), limit_(limit) {}
  Query(const Query &) = delete;
  Query &operator=(const Query &) = delete;
  // Runs before the members go, so the C query is freed while handle_ still keeps the C handle
  // open. A copy would free the query twice, hence the deleted copies.
  ~Query() { scene_history_query_free(query_); }

  py::object next() {
    // Comes first, so that after close() even a query that had run out raises ValueError and not
    // StopIteration.
    if (handle_->closed) throw py::value_error("the history database is closed");
    // A null query_ means the frames have run out. A limit of 0 stops here on the first call,
    // before any frame is read.
    if (query_ == nullptr || (limit_ && yielded_ >= *limit_)) throw py::stop_iteration();
    SceneHistoryMatch m{};
    const int32_t rc = scene_history_next(query_, &m);
    if (rc < 0) refuse(*handle_);
    if (rc == 0) {
      // Freed as soon as the frames run out. The null that follows makes later calls stop at once
      // and keeps the destructor from freeing it again.
      scene_history_query_free(query_);
      query_ = nullptr;
      throw py::stop_iteration();
    }
    ++yielded_;
    // In the order the objects were added, as Scene.objects lists them (the C list runs the
    // other way).
    py::list objects;
    // With three objects this visits 2, 1, 0; with none it starts at -1 and leaves the list empty.
    for (int32_t i = m.object_count - 1; i >= 0; --i) {
      const SceneHistoryObject &o = m.objects[i];
      py::object box = py::none();
      if (o.has_box) {
        box = tuple_type("Box")(to_real(o.box.x, m.frac_bits), to_real(o.box.y, m.frac_bits),
                                to_real(o.box.width, m.frac_bits),
                                to_real(o.box.height, m.frac_bits));
      }
      py::object cls = py::none();
      if (o.class_type) cls = tuple_type("Class")(o.class_type, o.likelihood);
      objects.append(tuple_type("HistoryObject")(o.id, box, cls));
    }
    // The scene, like the objects, is built in full before the next scene_history_next can run, so
    // the result does not lean on m.
    py::object scene = adopt_scene(scene_copy_from_area_sized(m.area, m.area_size),
                                   "a recorded frame holds no scene area");
    return tuple_type("HistoryMatch")(m.frame, m.source, m.time, scene, objects);
  }

 private:
  std::shared_ptr<Handle> handle_;
  SceneHistoryQuery *query_;
  std::optional<uint64_t> limit_;
  uint64_t yielded_ = 0;
};

class History {
 public:
  History(const std::string &path, bool record) : handle_(std::make_shared<Handle>()) {
    // A failed open leaves no handle to ask for its message, so the reason comes back in this
    // buffer, which value_error copies before it goes.
    char why[512] = "";
    handle_->history = scene_history_open(
        path.c_str(), record ? SCENE_HISTORY_RECORD : SCENE_HISTORY_READ, why, sizeof why);
    if (handle_->history == nullptr) throw py::value_error(why);
  }

  void record(const std::string &source, py::handle scene) {
    const ::Scene *s = scene_of(scene);
    if (scene_history_record(open(), source.c_str(), s) != 0) refuse(*handle_);
  }
  void record_area(const std::string &source, const py::buffer &area) {
    // info holds the buffer until the call has returned; the bytes go to the library without a
    // copy here, their number being elements times element size.
    const py::buffer_info info = area.request();
    if (scene_history_record_area(open(), source.c_str(), info.ptr,
                                  static_cast<size_t>(info.size * info.itemsize)) != 0) {
      refuse(*handle_);
    }
  }
  void configure(py::handle batch_ms, py::handle keep, py::handle max_bytes) {
    // All three values go to the library at each call, and the braces follow the field order of
    // the struct. After configure(batch_ms=200), configure(keep=5) sends batch_ms as its default
    // 1000, not 200.
    const SceneHistorySettings settings{
        static_cast<uint32_t>(integer_of(batch_ms, 1, 60000, "batch_ms")), uint64_of(keep, "keep"),
        uint64_of(max_bytes, "max_bytes")};
    if (scene_history_configure(open(), &settings) != 0) refuse(*handle_);
  }
  void flush() {
    if (scene_history_flush(open()) != 0) refuse(*handle_);
  }
  std::unique_ptr<Query> query(py::handle source, py::handle start, py::handle stop,
                               py::handle region, py::handle class_type, py::handle min_likelihood,
                               py::handle id, py::handle limit) {
    const Filter f = filter_of(source, start, stop, region, class_type, min_likelihood, id);
    std::optional<uint64_t> most;
    // Converted before the C query is opened, so a bad limit raises with no query left to free.
    if (!limit.is_none()) most = uint64_of(limit, "limit");
    SceneHistoryQuery *q = scene_history_query(open(), &f.c);
    if (q == nullptr) refuse(*handle_);
    return std::make_unique<Query>(handle_, q, most);
  }
  int64_t count(py::handle source, py::handle start, py::handle stop, py::handle region,
                py::handle class_type, py::handle min_likelihood, py::handle id) {
    const Filter f = filter_of(source, start, stop, region, class_type, min_likelihood, id);
    const int64_t n = scene_history_count(open(), &f.c);
    if (n < 0) refuse(*handle_);
    return n;
  }
  py::object last_time(const std::string &source) {
    uint64_t time = 0;
    // A result of 1 brings a time and a negative one an error; 0 gives None, so a recorded time of
    // 0 stays distinct from no frame at all.
    const int32_t rc = scene_history_last_time(open(), source.c_str(), &time);
    if (rc < 0) refuse(*handle_);
    return rc == 1 ? py::object(py::int_(time)) : py::none();
  }
  // Commits what is waiting; the C handle goes with the last open query.
  void close() {
    if (handle_->closed) return;
    // Set before the flush, so a failed commit raises once and still leaves the history closed; a
    // second close() then returns quietly. The flush takes the handle directly because open()
    // would refuse by now.
    handle_->closed = true;
    if (scene_history_flush(handle_->history) != 0) refuse(*handle_);
  }
  bool closed() const { return handle_->closed; }

 private:
  SceneHistory *open() const {
    if (handle_->closed) throw py::value_error("the history database is closed");
    return handle_->history;
  }
  std::shared_ptr<Handle> handle_;
};

#else

// The same names, refusing: the module was built without libscene-history.
[[noreturn]] void without_history() {
  throw py::value_error("libscene was built without the history store (libsqlite3-dev)");
}
struct Query {
  py::object next() { without_history(); }
};
// The constructor throws, so no object ever exists and the other bodies are not reached. They are
// there because add_history names every one of them; a method added to the other History and bound
// there needs its like here.
struct History {
  History(const std::string &, bool) { without_history(); }
  void record(const std::string &, py::handle) {}
  void record_area(const std::string &, const py::buffer &) {}
  void configure(py::handle, py::handle, py::handle) {}
  void flush() {}
  std::unique_ptr<Query> query(py::handle, py::handle, py::handle, py::handle, py::handle,
                               py::handle, py::handle, py::handle) {
    return nullptr;
  }
  int64_t count(py::handle, py::handle, py::handle, py::handle, py::handle, py::handle,
                py::handle) {
    return 0;
  }
  py::object last_time(const std::string &) { return py::none(); }
  void close() {}
  bool closed() const { return true; }
};

#endif

}  // namespace

}  // namespace libscene::python

// History.__new__(History) and HistoryQuery.__new__(HistoryQuery) hold no value: refused.
namespace pybind11::detail {
// Both specializations have to stand before add_history, the first place that makes pybind11 use a
// caster for these types, and in pybind11's own namespace.
template <>
class type_caster<libscene::python::History> : public checked_caster<libscene::python::History> {};
template <>
class type_caster<libscene::python::Query> : public checked_caster<libscene::python::Query> {};
}  // namespace pybind11::detail

namespace libscene::python {

void add_history(py::module_ &m) {
  // Registered ahead of History, so that the signature pybind11 writes for History.query can name
  // the Python class.
  py::class_<Query>(m, "HistoryQuery",
                    "The frames of a History.query, in time order, found as they are read.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Query::next);
  // One list for query and count, in the order of their C++ parameters. count takes kw_only and
  // seven arguments; query adds limit as its eighth, which must come last.
  const auto filters = [](auto &&...more) {
    return std::make_tuple(py::kw_only(), py::arg("source") = py::none(),
                           py::arg("start") = py::none(), py::arg("stop") = py::none(),
                           py::arg("region") = py::none(), py::arg("class_type") = py::none(),
                           py::arg("min_likelihood") = 0.0, py::arg("id") = py::none(), more...);
  };
  auto history = py::class_<History>(
      m, "History",
      "A history database of recorded scene feeds (libscene-history, doc/history.md).\n\n"
      "History(path) opens it for queries; History(path, record=True) as its one recorder, "
      "made when missing. A recorder commits its frames in batches (configure); close(), or "
      "leaving a with block, commits what is waiting. Times are scene times; start is "
      "included, stop is not. ValueError with the library's line for every refusal.");
  history.def(py::init<const std::string &, bool>(), py::arg("path"), py::kw_only(),
              py::arg("record") = false);
  history.def("record", &History::record, py::arg("source"), py::arg("scene"),
              "record(source, scene) -> None\n\nRecords the scene as a frame of source.");
  history.def("record_area", &History::record_area, py::arg("source"), py::arg("area"),
              "record_area(source, area) -> None\n\nRecords the scene area bytes as they are.");
  history.def("configure", &History::configure, py::kw_only(), py::arg("batch_ms") = 1000,
              py::arg("keep") = 0, py::arg("max_bytes") = 0,
              "configure(*, batch_ms=1000, keep=0, max_bytes=0) -> None\n\nThe recorder's "
              "batch interval and retention (by age in time units, by bytes; 0: none).");
  history.def("flush", &History::flush, "flush() -> None\n\nCommits the open batch now.");
  std::apply(
      [&](auto &&...args) {
        history.def("query", &History::query, args...,
                    "query(*, source=None, start=None, stop=None, region=None, class_type=None, "
                    "min_likelihood=0.0, id=None, limit=None) -> HistoryQuery\n\nThe matching "
                    "frames, each a HistoryMatch with its matching objects. region is (x, y, "
                    "width, height) in the scene's units; boxes that overlap it match.",
                    py::keep_alive<0, 1>());
      },
      filters(py::arg("limit") = py::none()));
  std::apply(
      [&](auto &&...args) {
        history.def("count", &History::count, args...,
                    "count(*, source=None, start=None, stop=None, region=None, class_type=None, "
                    "min_likelihood=0.0, id=None) -> int\n\nThe number of matching frames.");
      },
      filters());
  history.def("last_time", &History::last_time, py::arg("source"),
              "last_time(source) -> int | None\n\nThe time of the newest frame of source.");
  history.def("close", &History::close,
              "close() -> None\n\nCommits what is waiting and closes. Closing twice is fine.");
  history.def_property_readonly("closed", &History::closed);
  history.def("__enter__", [](py::object self) { return self; });
  // Takes the exception triple unread and returns None, so waiting frames are committed even when
  // the block failed, and its exception goes on.
  history.def("__exit__", [](History &h, const py::args &) { h.close(); });
}

}  // namespace libscene::python
