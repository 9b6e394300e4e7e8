// The test and the one stored form of class candidates, for the setter and the readers.
#pragma once

#include <cstdint>
#include <string_view>

#include "libscene/scene.h"

namespace libscene::detail {

// Whether count candidates at value (any address) are each acceptable: a type that
// libscene::is_class_type takes, ended by a NUL within its field, and a likelihood from 0 to 1.
bool classes_acceptable(const void *value, int32_t count) noexcept;

// Whether text may be a candidate's type (libscene::is_class_type), for callers that cannot
// include scene.hpp: its libscene::Scene would hide the C record in namespace libscene.
bool class_type_acceptable(std::string_view text) noexcept;

// Whether one candidate is acceptable (as above).
bool class_acceptable(const SceneClass &candidate) noexcept;

// Zeroes the bytes after each type's NUL and turns a likelihood of -0 into 0, so that equal
// candidates are equal byte for byte (in an area and under memcmp).
void normalise_classes(SceneClass *classes, int32_t count) noexcept;

}  // namespace libscene::detail
