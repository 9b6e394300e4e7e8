// Readable forms of a scene for scenetool: a listing for people and JSON for scripts. Both show
// fixed-point values as the real numbers they stand for, and the records in the order in which
// the file holds them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libscene/scene.hpp"
#include "tools/files.hh"

namespace scenetool {

// The order of a scene's lists in a file. An area holds them in list order. A scene XML document
// holds them the other way round: its reader puts each object and event in front of the list
// and collects the parts of an event from the last to the first.
enum class Order {
  kList,
  kReversed
};

inline Order file_order(Form form) { return form == Form::kArea ? Order::kList : Order::kReversed; }

// The records of range (objects, events, parts) as the file holds them.
template <class Range>
auto in_order(const Range &range, Order order) {
  std::vector<std::ranges::range_value_t<Range>> items(range.begin(), range.end());
  if (order == Order::kReversed) std::reverse(items.begin(), items.end());
  return items;
}

// The time as UTC in ISO 8601 with milliseconds ("2024-06-10T16:00:00.040Z") when it reads as
// milliseconds since 1970 from the years 2000 to 2099, as the library's examples make them;
// empty for other counts, which fix no unit.
std::string utc_time(uint64_t time);

// Several lines, each ending with a newline.
std::string listing(const libscene::Scene &scene, Order order);

// One JSON object, indented, ending with a newline. Absent properties are left out; file, when
// not empty, is the object's first member, and frame, when above 0, the next (the frame's
// number in a document of several, from 1).
std::string json(const libscene::Scene &scene, Order order, const std::string &file = {},
                 int frame = 0);

// The scene's JSON object (in list order) on one line, without a newline.
std::string compact_json(const libscene::Scene &scene);

}  // namespace scenetool
