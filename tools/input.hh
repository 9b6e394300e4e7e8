// The input of the commands that read one scene per file (dump, validate, convert, render):
// their --frac-bits and --max-bytes, and the file read and told apart.
#pragma once

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "libscene/scene.hpp"
#include "tools/files.hh"
#include "tools/options.hh"

namespace scenetool {

// The value of an integer option that was not given.
constexpr int kUnset = INT_MIN;

// --frac-bits auto|F and --allow-wrap, for every command that reads XML.
struct FracBitsOption {
  gchar *const *text = nullptr;
  gboolean allow_wrap = FALSE;
  FracBits value;
  bool given = false;  // --frac-bits was on the command line

  void add_to(CommandLine &line);
  // After parsing: the value, or false after a usage error.
  bool check(const CommandLine &line);
};

struct ReadOptions {
  FracBitsOption frac_bits;
  gint64 max_bytes = -1;

  void add_to(CommandLine &line);
  // After parsing: the defaults, and the ranges (false after a usage error).
  bool check(const CommandLine &line);
};

// The bytes of an operand file, their form and the fraction bits to read them with.
struct Input {
  std::vector<std::byte> bytes;
  Form form;
  FracBits frac_bits;
};

// The scenes of a file (one, or an ONVIF document's frames) and the form of the file.
struct Loaded {
  std::vector<libscene::Scene> frames;
  Form form;
  const libscene::Scene &scene() const { return frames.front(); }
};

// Reads the operand file and tells its form; empty with exit_code set (bad input, or bad usage
// for --frac-bits with an area) when it cannot be had.
std::optional<Input> read_input(const CommandLine &line, const std::string &path,
                                const ReadOptions &read, int &exit_code);

// Reads the operand file and makes its scenes.
std::optional<Loaded> load(const CommandLine &line, const std::string &path,
                           const ReadOptions &read, int &exit_code, ImageSize image = {});

}  // namespace scenetool
