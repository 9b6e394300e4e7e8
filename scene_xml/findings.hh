// The findings of scene_check_xml: collected while the scene reader reads, placed by line and
// column at the end, and handed out as one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "libscene/scene.h"

namespace libscene::detail {

// What a number text is read into, for the checks of its range.
enum class XmlField {
  kFixed16,
  kFixed32,
  kInt32,
  kTime
};

class XmlFindings {
 public:
  // With all, every error is kept, each as a finding of its own, in place of the one error that
  // refuses the document.
  XmlFindings(const char *text, uint32_t frac_bits, bool all = false)
      : text_(text), frac_bits_(frac_bits), all_(all) {}

  bool all() const noexcept { return all_; }

  // The object that the findings to come are within; none when in is false.
  void set_object(bool in, int32_t id) noexcept {
    in_object_ = in;
    object_id_ = in ? id : 0;
  }

  void warn(SceneXmlCode code, const char *at,
            std::initializer_list<std::string_view> message) noexcept;
  // Holds the error, replacing one held before (with all: adds it to the others).
  void error(SceneXmlCode code, const char *at,
             std::initializer_list<std::string_view> message) noexcept;

  // The warnings of a number text that the reader reads into field: read only in part or not at
  // all, or out of the field's range. at is where the attribute's name stands.
  void check_number(std::string_view element, std::string_view attribute, std::string_view text,
                    const char *at, XmlField field) noexcept;

  // Sorts the findings into document order, places them and stores them in one block; the
  // number stored, or -1 when memory ran short.
  int32_t finish(SceneXmlFinding **out) noexcept;

 private:
  struct Item {
    int32_t severity;
    int32_t code;
    size_t offset;
    bool in_object;
    int32_t object_id;
    std::string message;
  };
  static constexpr size_t kMaxFindings = 1000;

  void add(SceneXmlSeverity severity, SceneXmlCode code, const char *at,
           std::initializer_list<std::string_view> message) noexcept;
  Item make(SceneXmlSeverity severity, SceneXmlCode code, const char *at,
            std::initializer_list<std::string_view> message) const;

  const char *const text_;
  const uint32_t frac_bits_;
  const bool all_;
  bool in_object_ = false;
  int32_t object_id_ = 0;
  std::vector<Item> warnings_;
  size_t left_out_ = 0;
  Item error_{};
  bool has_error_ = false;
  bool out_of_memory_ = false;
};

}  // namespace libscene::detail
