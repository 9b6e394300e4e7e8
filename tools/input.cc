#include "tools/input.hh"

#include <utility>

namespace scenetool {

void ReadOptions::add_to(CommandLine &line) {
  line.add(
      "frac-bits", G_OPTION_ARG_INT, &frac_bits,
      line.keep("Fraction bits for reading XML (default " + std::to_string(kDefaultFracBits) + ")"),
      "F");
  line.add("max-bytes", G_OPTION_ARG_INT64, &max_bytes,
           "Refuse input longer than N bytes (default 268435456, 256 MiB)", "N");
}

bool ReadOptions::check(const CommandLine &line) {
  if (max_bytes == -1) max_bytes = kDefaultMaxBytes;
  if (max_bytes < 1) {
    line.usage_error("--max-bytes must be 1 or more");
    return false;
  }
  return frac_bits == kUnset || line.in_range("frac-bits", frac_bits, 0, kMaxFracBits);
}

std::optional<Input> read_input(const CommandLine &line, const std::string &path,
                                const ReadOptions &read, int &exit_code) {
  exit_code = kBadInput;
  auto bytes = read_file(path, read.max_bytes);
  if (!bytes) return std::nullopt;
  const Form form = detect_form(*bytes);
  if (form == Form::kArea && read.frac_bits != kUnset) {
    line.usage_error(shown_name(path) +
                     " is a scene area, which carries its own fraction bits; "
                     "--frac-bits applies to XML input");
    exit_code = kBadUsage;
    return std::nullopt;
  }
  const auto frac_bits =
      read.frac_bits != kUnset ? static_cast<uint32_t>(read.frac_bits) : kDefaultFracBits;
  return Input{std::move(*bytes), form, frac_bits};
}

std::optional<Loaded> load(const CommandLine &line, const std::string &path,
                           const ReadOptions &read, int &exit_code, ImageSize image) {
  auto input = read_input(line, path, read, exit_code);
  if (!input) return std::nullopt;
  auto scene = load_scene(shown_name(path), input->bytes, input->form, input->frac_bits, image);
  if (!scene) return std::nullopt;
  return Loaded{std::move(*scene), input->form};
}

}  // namespace scenetool
