// Candidates that the model takes and refuses, for the suites that carry classes through a form.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "libscene/scene.h"

namespace libscene::testing {

struct ClassCase {
  const char *why;
  std::string type;
  float likelihood;
  bool good;
};

inline const ClassCase kClassCases[] = {
    {"an ONVIF name", "Human", 0.92f, true},
    {"a detector's label with a space", "traffic light", 0.0f, true},
    {"63 bytes, certain", std::string(63, 'x'), 1.0f, true},
    {"two- and four-byte characters", "caf\xc3\xa9 \xf0\x9f\x9a\x97", 0.5f, true},
    {"the first character after the C1 controls", "\xc2\xa0", 0.25f, true},
    {"the least step above 0", "Face", std::numeric_limits<float>::denorm_min(), true},
    {"empty", "", 0.5f, false},
    {"64 bytes", std::string(64, 'x'), 0.5f, false},
    {"a tab", "a\tb", 0.5f, false},
    {"DEL", "a\x7f", 0.5f, false},
    {"a C1 control", "a\xc2\x85", 0.5f, false},
    {"a lone continuation byte", "a\x80", 0.5f, false},
    {"an overlong slash", "\xc0\xaf", 0.5f, false},
    {"a surrogate", "\xed\xa0\x80", 0.5f, false},
    {"past U+10FFFF", "\xf4\x90\x80\x80", 0.5f, false},
    {"a cut sequence", "Vehicle\xe2\x82", 0.5f, false},
    {"below 0", "Human", -0.01f, false},
    {"above 1", "Human", std::nextafter(1.0f, 2.0f), false},
    {"not a number", "Human", std::numeric_limits<float>::quiet_NaN(), false},
    {"infinite", "Human", std::numeric_limits<float>::infinity(), false},
};

// The candidate of a case as a caller would hand it over: type copied into the field (cut at
// the field's 64 bytes, so "64 bytes" has no NUL), the rest zero.
inline SceneClass ClassOf(const ClassCase &c) {
  SceneClass candidate{};
  std::memcpy(candidate.type, c.type.data(), std::min(c.type.size(), sizeof candidate.type));
  candidate.likelihood = c.likelihood;
  return candidate;
}

}  // namespace libscene::testing
