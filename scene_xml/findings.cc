#include "scene_xml/findings.hh"

#include <glib.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/numtext/number_text.hh"
#include "scene_xml/scene_xml_numbers.hh"

namespace libscene::detail {
namespace {

// A text from the document as a message shows it: at most 40 bytes (the message turns controls
// into spaces).
std::string shown(std::string_view text) {
  constexpr size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  size_t cut = kMax;  // not within a character
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

std::string decimal(double value) {
  char digits[64];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, result.ptr);
}

template <class Integer>
std::string decimal(Integer value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, result.ptr);
}

// How many bytes of text the strto* function of field reads: 0 for no number.
size_t number_length(std::string_view text, XmlField field) {
  if (field == XmlField::kInt32 || field == XmlField::kTime) {
    size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const size_t digits = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > digits ? i : 0;
  }
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  if (c_locale == nullptr) return text.size();
  const std::string copy(text);
  char *end = nullptr;
  strtod_l(copy.c_str(), &end, c_locale);
  return static_cast<size_t>(end - copy.c_str());
}

// Whether text is a number as the format writes it for field: a decimal with an optional sign
// and point, white space around it allowed, for fixed-point values; digits with an optional sign
// for identifiers, and digits alone for the time.
bool plain_number(std::string_view text, XmlField field) {
  const bool integer = field == XmlField::kInt32 || field == XmlField::kTime;
  size_t i = 0, end = text.size();
  if (!integer) {
    while (i < end && is_xml_space(text[i])) ++i;
    while (end > i && is_xml_space(text[end - 1])) --end;
  }
  if (i < end && (text[i] == '-' || text[i] == '+') && field != XmlField::kTime) ++i;
  const char *const first = text.data() + i, *const stop = text.data() + end;
  if (integer) {
    const char *const digits_end = std::find_if_not(first, stop, is_digit);
    return digits_end == stop && digits_end != first;
  }
  const DecimalDigits d = scan_decimal(first, stop);
  return d.end == stop && d.count > 0;
}

// The magnitude of an integer text beyond 64 bits, and whether it is negative.
bool integer_overflows(std::string_view text, bool *negative, uint64_t *magnitude) {
  size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  *negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t end = i;
  while (end < text.size() && is_digit(text[end])) ++end;
  *magnitude = 0;
  return std::from_chars(text.data() + i, text.data() + end, *magnitude).ec ==
         std::errc::result_out_of_range;
}

}  // namespace

XmlFindings::Item XmlFindings::make(SceneXmlSeverity severity, SceneXmlCode code, const char *at,
                                    std::initializer_list<std::string_view> message) const {
  // Parts from the document (names, values) are cut short and keep to one line.
  Item item{severity, code, static_cast<size_t>(at - text_), in_object_, object_id_, {}};
  for (std::string_view part : message) item.message += part.size() > 80 ? shown(part) : part;
  for (char &c : item.message)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return item;
}

void XmlFindings::add(SceneXmlSeverity severity, SceneXmlCode code, const char *at,
                      std::initializer_list<std::string_view> message) noexcept {
  if (warnings_.size() >= kMaxFindings) {
    ++left_out_;
    return;
  }
  try {
    warnings_.push_back(make(severity, code, at, message));
  } catch (...) {
    out_of_memory_ = true;
  }
}

void XmlFindings::warn(SceneXmlCode code, const char *at,
                       std::initializer_list<std::string_view> message) noexcept {
  add(SCENE_XML_WARNING, code, at, message);
}

void XmlFindings::error(SceneXmlCode code, const char *at,
                        std::initializer_list<std::string_view> message) noexcept {
  if (all_) {
    add(SCENE_XML_ERROR, code, at, message);
    return;
  }
  try {
    error_ = make(SCENE_XML_ERROR, code, at, message);
    has_error_ = true;
  } catch (...) {
    out_of_memory_ = true;
  }
}

void XmlFindings::check_number(std::string_view element, std::string_view attribute,
                               std::string_view text, const char *at, XmlField field) noexcept {
  try {
    const std::string what =
        std::string(element) + " " + std::string(attribute) + "=\"" + shown(text) + "\"";
    const size_t length = number_length(text, field);
    if (length == 0) {
      warn(SCENE_XML_PARTIAL_NUMBER, at, {what, " holds no number: reads as 0"});
      return;
    }
    // A text read whole in a form the format does not write gets a warning of its own unless
    // another one already says what it reads as.
    const size_t before = warnings_.size() + left_out_;
    if (!std::all_of(text.begin() + static_cast<ptrdiff_t>(length), text.end(), is_c_space)) {
      warn(SCENE_XML_PARTIAL_NUMBER, at,
           {what, " is read only as far as \"", shown(text.substr(0, length)), "\""});
    }
    const unsigned bits = frac_bits_ % 32;
    const double scale = std::ldexp(1.0, static_cast<int>(bits));
    const std::string at_bits = " fraction bits (";
    switch (field) {
      case XmlField::kFixed16: {
        const int32_t wide = read_xml_fixed(text, frac_bits_);
        const int16_t narrow = read_xml_fixed16(text, frac_bits_);
        if (wide != narrow) {
          warn(SCENE_XML_OUT_OF_RANGE, at,
               {what, " does not fit 16 bits at ", decimal(bits), at_bits, decimal(-32768 / scale),
                " to ", decimal(32767 / scale), "): reads as ", decimal(narrow / scale)});
        }
        break;
      }
      case XmlField::kFixed32: {
        const int64_t scaled = read_xml_scaled(text, frac_bits_);
        if (scaled < INT32_MIN || scaled > INT32_MAX || std::isnan(read_xml_double(text))) {
          warn(SCENE_XML_OUT_OF_RANGE, at,
               {what, " does not fit 32 bits at ", decimal(bits), at_bits,
                decimal(-2147483648.0 / scale), " to ", decimal(2147483647.0 / scale),
                "): reads as ", decimal(read_xml_fixed(text, frac_bits_) / scale)});
        }
        break;
      }
      case XmlField::kInt32: {
        bool negative = false;
        uint64_t magnitude = 0;
        const bool overflows = integer_overflows(text, &negative, &magnitude);
        if (overflows || magnitude > (negative ? uint64_t{1} << 31 : INT32_MAX)) {
          warn(SCENE_XML_OUT_OF_RANGE, at,
               {what, " does not fit 32 bits (-2147483648 to 2147483647): reads as ",
                decimal(read_xml_int(text))});
        }
        break;
      }
      case XmlField::kTime: {
        bool negative = false;
        uint64_t magnitude = 0;
        if (integer_overflows(text, &negative, &magnitude) || (negative && magnitude != 0)) {
          warn(SCENE_XML_OUT_OF_RANGE, at,
               {what, " does not fit 64 bits unsigned (0 to 18446744073709551615): reads as ",
                decimal(read_xml_time(text))});
        }
        break;
      }
    }
    if (warnings_.size() + left_out_ == before && !plain_number(text, field)) {
      warn(SCENE_XML_NUMBER_FORM, at,
           {what, field == XmlField::kTime    ? " is not written as digits alone"
                  : field == XmlField::kInt32 ? " is not written as digits with an optional sign"
                                              : " is not written as a plain decimal number"});
    }
  } catch (...) {
    out_of_memory_ = true;
  }
}

int32_t XmlFindings::finish(SceneXmlFinding **out) noexcept {
  *out = nullptr;
  if (out_of_memory_) return -1;
  try {
    std::vector<Item> items = std::move(warnings_);
    // At most kMaxFindings, the error among them; the note on what was left out comes after.
    const size_t room = kMaxFindings - (has_error_ ? 1 : 0);
    if (items.size() > room) {
      left_out_ += items.size() - room;
      items.resize(room);
    }
    if (has_error_) items.push_back(std::move(error_));
    std::stable_sort(items.begin(), items.end(),
                     [](const Item &a, const Item &b) { return a.offset < b.offset; });
    const size_t length = std::strlen(text_);
    if (left_out_ > 0) {
      in_object_ = false;
      object_id_ = 0;
      items.push_back(make(SCENE_XML_WARNING, SCENE_XML_MORE_FINDINGS, text_ + length,
                           {decimal(left_out_), " further findings are left out"}));
    }
    if (items.empty()) return 0;
    size_t bytes = items.size() * sizeof(SceneXmlFinding);
    for (const Item &item : items) bytes += item.message.size() + 1;
    auto *findings = static_cast<SceneXmlFinding *>(g_try_malloc(bytes));
    if (findings == nullptr) return -1;
    char *messages = reinterpret_cast<char *>(findings + items.size());
    // Lines and columns in one sweep over the text, the findings being in order.
    uint32_t line = 1;
    size_t line_start = 0, scanned = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const Item &item = items[i];
      for (; scanned < item.offset && scanned < length; ++scanned) {
        if (text_[scanned] == '\n') {
          ++line;
          line_start = scanned + 1;
        }
      }
      std::memcpy(messages, item.message.c_str(), item.message.size() + 1);
      findings[i] = {item.severity,
                     item.code,
                     item.offset,
                     line,
                     static_cast<uint32_t>(item.offset - line_start + 1),
                     item.in_object ? 1 : 0,
                     item.object_id,
                     messages};
      messages += item.message.size() + 1;
    }
    *out = findings;
    return static_cast<int32_t>(items.size());
  } catch (...) {
    return -1;
  }
}

}  // namespace libscene::detail
