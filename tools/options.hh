// The one option layer of scenetool. Every command and sub-command is a Command in a table; a
// family of commands is one file that gives its table (ring.cc: "ring create", ..., "watch"),
// and scenetool.cc lists the families. The options of a command are parsed by GLib's GOption,
// which also answers --help; every usage error is one line "scenetool COMMAND: what" and the hint
// to --help, with exit code 2.
#pragma once

#include <glib.h>

#include <climits>
#include <deque>
#include <span>
#include <string>
#include <string_view>

namespace scenetool {

class CommandLine;

struct Command {
  const char *name;
  const char *parameters;             // after [OPTION...] in the usage line
  const char *brief;                  // in the list of commands
  const char *summary;                // at the top of --help
  const char *description = nullptr;  // after the options in --help
  bool values_help = false;           // whether --help ends with what the fixed-point values mean
  // Runs the command with its name in argv[0]; returns the exit code. Null for a family.
  int (*run)(CommandLine &line, int argc, char **argv) = nullptr;
  std::span<const Command> commands = {};  // a family's sub-commands
};

// What every fixed-point value means, for the help of the commands that read or write them.
extern const char kValuesHelp[];

// Runs the command that argv[1] names among family.commands, as "PROGRAM NAME", or answers
// "--help", "-h" and "help [NAME]". No name, or a name of no command, is bad usage.
int dispatch(const Command &family, const std::string &program, int argc, char **argv);

// The options of one command, for GOption.
class CommandLine {
 public:
  CommandLine(std::string name, const Command &command);
  ~CommandLine();
  CommandLine(const CommandLine &) = delete;
  CommandLine &operator=(const CommandLine &) = delete;

  // An option whose value GOption stores at value (not a string: see text()).
  void add(const char *long_name, GOptionArg kind, void *value, const char *help,
           const char *placeholder = nullptr, char short_name = 0);
  // A string or file name option; the value (null when not given) lives as long as the line.
  gchar *const &text(const char *long_name, const char *help, const char *placeholder,
                     bool filename = false, char short_name = 0);
  // A string option that may be given several times; the values (null when none) live as long as
  // the line.
  gchar **const &texts(const char *long_name, const char *help, const char *placeholder);
  // A help text made at run time, kept as long as the line.
  const char *keep(std::string text);

  // Leaves the operands in argc/argv (argv[0] first) and requires `operands` of them, or from
  // `operands` to `most` (INT_MAX: any number).
  bool parse(int &argc, char **&argv, int operands, int most = -1);
  // "scenetool COMMAND: what" and the hint to --help on stderr.
  void usage_error(std::string_view what) const;
  // Whether value lies from low to high; if not, says so as a usage error.
  bool in_range(const char *option, int value, int low, int high = INT_MAX) const;
  const std::string &name() const { return name_; }

 private:
  std::string name_;
  GOptionContext *context_;
  GOptionGroup *main_;
  std::deque<gchar *> strings_;  // the values of text(), freed with the line
  std::deque<gchar **> arrays_;  // the values of texts()
  std::deque<std::string> texts_;
};

}  // namespace scenetool
