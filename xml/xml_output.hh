// The text writer of the XML writer and the scene serializer: XML syntax, piece by piece, into a
// caller's bounded buffer.
//
// The text consists of pieces (a "<", a name, a value text, ...). Each piece is written whole if
// it fits together with the NUL after it, and is counted in every case, so the result is the
// length of the whole text. What a buffer too small holds depends on the cut: xml_serialize's
// buffer holds a beginning of the text that ends at the end of a piece (the bytes after it up to
// the NUL untouched); the scene and ONVIF writers' buffers hold the text's exact beginning, the
// first piece that did not fit written as far as it goes. The writer owns all of that: the tag
// writers only say which pieces follow.
//
// Pieces go into a window that the caller's buffer takes whole. Where that buffer has ample
// room left, the window is the buffer itself and every piece goes straight to its place. Near its
// end the window is a small staging buffer no larger than the room left, flushed into the buffer.
// A piece that does not fit the window is the slow path: a flush, then either a next window, or
// the end of writing, since once a piece has not fitted no later piece may be written; from there
// on the staging buffer only serves to count. So the fast path is one comparison per piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "libscene/xml.h"
#include "platform/fixmath/fixmath.hh"

namespace libscene::detail {

// The first piece of every document.
inline constexpr std::string_view kXmlHeader = "<?xml version=\"1.0\"?>";

// What a buffer that the text does not fit holds before its NUL.
enum class XmlCut : bool {
  kWholePieces,  // the pieces that fitted
  kExactPrefix,  // the text's first size - 1 bytes
};

class XmlOutput {
 public:
  // A text longer than this has no length in the result type of the printing calls.
  static constexpr uint64_t kMaxLength = INT32_MAX;

  // buffer may be none when size is 0 (measuring only).
  XmlOutput(char *buffer, uint32_t size, XmlCut cut = XmlCut::kWholePieces) noexcept
      : buffer_(buffer), usable_(size > 0 ? size - 1 : 0), size_(size), cut_(cut) {
    next_window();
  }
  XmlOutput(const XmlOutput &) = delete;
  XmlOutput &operator=(const XmlOutput &) = delete;

  // Length of the whole text so far, written or not: 64 bits, so it never wraps.
  uint64_t length() const noexcept { return flushed_ + static_cast<size_t>(at_ - window_); }

  // One piece as it stands.
  [[gnu::always_inline]] void put(std::string_view piece) noexcept {
    if (char *at = take(piece.size())) {
      copy(at, piece);
    } else if (cut_room_ > 0) {
      cut(piece);
    }
  }

  // A string value as one piece in its escaped form, so that outside text cannot change the
  // document's structure. Most strings need no escaping and are copied as they stand.
  void put_escaped(const char *text) noexcept {
    const size_t plain = std::strcspn(text, "&<>\"");
    if (text[plain] == '\0') return put({text, plain});
    put_escaped(std::string_view(text, plain + std::strlen(text + plain)));
  }
  // The same for a string of known length.
  void put_escaped(std::string_view text) noexcept {
    size_t plain = 0;
    while (plain < text.size() && escape(text[plain]).size() == 1) ++plain;
    if (plain == text.size()) return put(text);
    size_t total = plain;
    for (size_t i = plain; i < text.size(); ++i) total += escape(text[i]).size();
    char *at = take(total);
    if (at == nullptr) {
      cut(text.substr(0, plain));
      for (size_t i = plain; i < text.size() && cut_room_ > 0; ++i) cut(escape(text[i]));
      return;
    }
    at = copy(at, text.substr(0, plain));
    for (size_t i = plain; i < text.size(); ++i) at = copy(at, escape(text[i]));
  }

  // A number as one piece: format(at) writes at most kFxMaxTextLength characters (and perhaps a
  // NUL after them) at at and returns their count.
  template <class Format>
  [[gnu::always_inline]] void put_number(Format format) noexcept {
    if (room() >= kNumberRoom) {
      at_ += format(at_);
      return;
    }
    char scratch[kFxTextSize];
    put({scratch, format(scratch)});
  }

  // ---- The syntax, in pieces ----
  void open_tag(std::string_view element) noexcept {
    put("<");
    put(element);
  }
  // The attribute space, name and equals, then the value through value(*this), then the end.
  template <class Value>
  void attribute(std::string_view name, Value value) noexcept {
    put(" ");
    put(name);
    put("=\"");
    value(*this);
    put("\"");
  }
  void end_empty_tag() noexcept { put("/>"); }
  void end_tag() noexcept { put(">"); }
  void close_tag(std::string_view element) noexcept {
    put("</");
    put(element);
    put(">");
  }

  // Flushes, ends the text with its NUL and gives the result of the printing calls: the whole
  // length, or -1 beyond kMaxLength.
  int32_t finish() noexcept {
    flush();
    if (size_ > 0) buffer_[flushed_ < usable_ ? flushed_ : usable_] = '\0';
    return flushed_ <= kMaxLength ? static_cast<int32_t>(flushed_) : -1;
  }

 private:
  static constexpr size_t kStageSize = 2048;
  static constexpr size_t kNumberRoom = kFxMaxTextLength + 1;  // the digits and the NUL
  // Every number is followed by a piece of one or two characters ("\"", "<" or "</"). A window
  // in the caller's buffer ends this many bytes before the last byte of text the buffer takes, so
  // that piece always fits and covers the NUL the formatter leaves after the digits.
  static constexpr size_t kNumberSlack = 2;

  // Names are short: up to 16 bytes are copied with two overlapping moves of a fixed size, which
  // the compiler inlines, in place of a call.
  static char *copy(char *at, std::string_view text) noexcept {
    const char *from = text.data();
    const size_t n = text.size();
    if (n > 16) {
      std::memcpy(at, from, n);
    } else if (n >= 8) {
      std::memcpy(at, from, 8);
      std::memcpy(at + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(at, from, 4);
      std::memcpy(at + n - 4, from + n - 4, 4);
    } else if (n != 0) {
      at[0] = from[0];
      at[n / 2] = from[n / 2];
      at[n - 1] = from[n - 1];
    }
    return at + n;
  }

  // The escaped form of c, or c itself.
  static std::string_view escape(const char &c) noexcept {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      case '"': return "&quot;";
      default: return {&c, 1};
    }
  }

  size_t room() const noexcept { return static_cast<size_t>(end_ - at_); }

  // Counts a piece of n characters and gives where they go, or none when they are only counted.
  [[gnu::always_inline]] char *take(size_t n) noexcept {
    if (n > room()) return take_slow(n);
    char *at = at_;
    at_ += n;
    return at;
  }

  [[gnu::noinline]] char *take_slow(size_t n) noexcept {
    flush();
    if (!counting_ && flushed_ + n > usable_) {
      // The first piece that does not fit: for an exact prefix, the caller writes what fits of
      // it through cut(), and nothing is written after it.
      counting_ = true;
      if (cut_ == XmlCut::kExactPrefix) {
        cut_room_ = static_cast<size_t>(usable_ - flushed_);
        cut_at_ = cut_room_ > 0 ? buffer_ + flushed_ : nullptr;
        flushed_ += n;
        next_window();
        return nullptr;
      }
      next_window();
    }
    if (n <= room()) return take(n);
    // Longer than any window: straight into the caller's buffer, where it fits.
    char *at = counting_ ? nullptr : buffer_ + flushed_;
    flushed_ += n;
    next_window();
    return at;
  }

  // Writes what fits of the piece that did not: the buffer is then full.
  void cut(std::string_view text) noexcept {
    const size_t n = text.size() < cut_room_ ? text.size() : cut_room_;
    if (n > 0) std::memcpy(cut_at_, text.data(), n);
    cut_at_ += n;
    cut_room_ -= n;
  }

  void flush() noexcept {
    const auto n = static_cast<size_t>(at_ - window_);
    if (staged_ && n > 0) std::memcpy(buffer_ + flushed_, stage_, n);
    flushed_ += n;
    next_window();
  }

  // While writing, flushed_ is at most usable_: every window and long piece fitted.
  void next_window() noexcept {
    const uint64_t left = counting_ ? 0 : usable_ - flushed_;
    staged_ = !counting_ && left < kStageSize + kNumberSlack;
    if (!counting_ && !staged_) {
      window_ = buffer_ + flushed_;
      end_ = buffer_ + usable_ - kNumberSlack;
    } else {
      window_ = stage_;
      end_ = stage_ + (staged_ && left < kStageSize ? static_cast<size_t>(left) : kStageSize);
    }
    at_ = window_;
  }

  char *const buffer_;     // the caller's buffer; none when only measuring
  const uint64_t usable_;  // characters of text it takes before its NUL
  const uint32_t size_;
  uint64_t flushed_ = 0;  // length of the text before the window
  char *window_ = nullptr;
  char *at_ = nullptr;     // where the next piece goes
  char *end_ = nullptr;    // end of the window
  bool staged_ = false;    // the window is the staging buffer, and the caller's buffer takes it
  bool counting_ = false;  // a piece did not fit: nothing more is written
  const XmlCut cut_;
  char *cut_at_ = nullptr;  // where the rest of the piece that did not fit goes
  size_t cut_room_ = 0;     // and how much of it fits
  char stage_[kStageSize];
};

// xml_serialize with the cut chosen: the ONVIF writer prints its document with the exact prefix.
int32_t print_document(const XmlDoc *doc, char *buffer, uint32_t size, XmlCut cut) noexcept;

}  // namespace libscene::detail
