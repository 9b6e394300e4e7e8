/*
 * Turns the fraction-bit and size options into checked values, then reads one file under them and,
 * in load, makes its scenes. add_to registers the options before parsing; check must run after it,
 * because it reads what the parser stored. read_input and load return empty on failure, with the
 * reason in exit_code.
 */
#include "tools/input.hh"

#include <charconv>
#include <string_view>
#include <utility>

namespace scenetool {

void FracBitsOption::add_to(CommandLine &line) {
  text = &line.text(
      "frac-bits",
      line.keep("Fraction bits for reading XML: auto (default; the most up to " +
                std::to_string(kAutoFracBitsMost) + " that hold every value) or 0 to 31"),
      "auto|F");
  line.add("allow-wrap", G_OPTION_ARG_NONE, &allow_wrap,
           "With --frac-bits F, keep the low bits of values beyond their fields");
}

bool FracBitsOption::check(const CommandLine &line) {
  given = *text != nullptr;
  // An absent option leaves a null pointer, which must not become a string_view, so it reads as
  // "auto".
  const std::string_view given_text = given ? *text : "auto";
  int bits = kAutoFracBits;
  if (given_text != "auto") {
    const char *begin = given_text.data(), *end = begin + given_text.size();
    const auto parsed = std::from_chars(begin, end, bits);
    // The whole text must be the number: "12x" stops at the x and is refused, and so is an empty
    // text. "-1" parses and is left to the range test.
    if (parsed.ec != std::errc() || parsed.ptr != end) {
      line.usage_error("--frac-bits takes auto or a number from 0 to 31");
      return false;
    }
    if (!line.in_range("frac-bits", bits, 0, kMaxFracBits)) return false;
  }
  value = FracBits(bits, allow_wrap != FALSE);
  return true;
}

void ReadOptions::add_to(CommandLine &line) {
  frac_bits.add_to(line);
  line.add("max-bytes", G_OPTION_ARG_INT64, &max_bytes,
           "Refuse input longer than N bytes (default 268435456, 256 MiB)", "N");
}

bool ReadOptions::check(const CommandLine &line) {
  // The field's initial -1 means not given, and must be replaced before the range test would
  // refuse it.
  if (max_bytes == -1) max_bytes = kDefaultMaxBytes;
  if (max_bytes < 1) {
    line.usage_error("--max-bytes must be 1 or more");
    return false;
  }
  return frac_bits.check(line);
}

std::optional<Input> read_input(const CommandLine &line, const std::string &path,
                                const ReadOptions &read, int &exit_code) {
  // Stays kBadInput unless the usage branch changes it, even on success; load relies on that when
  // load_scenes fails.
  exit_code = kBadInput;
  auto bytes = read_file(path, read.max_bytes);
  if (!bytes) return std::nullopt;
  const Form form = detect_form(*bytes);
  // Tests given, not the value, so even an explicit "--frac-bits auto" is refused here.
  if (form != Form::kXml && read.frac_bits.given) {
    line.usage_error(shown_name(path) +
                     (form == Form::kArea ? " is a scene area" : " is the JSON of a scene") +
                     ", which carries its own fraction bits; --frac-bits applies to XML input");
    exit_code = kBadUsage;
    return std::nullopt;
  }
  return Input{std::move(*bytes), form, read.frac_bits.value};
}

std::optional<Loaded> load(const CommandLine &line, const std::string &path,
                           const ReadOptions &read, int &exit_code, ImageSize image) {
  auto input = read_input(line, path, read, exit_code);
  if (!input) return std::nullopt;
  auto scenes = load_scenes(shown_name(path), input->bytes, input->form, input->frac_bits, image);
  if (!scenes) return std::nullopt;
  return Loaded{std::move(*scenes), input->form};
}

}  // namespace scenetool
