#include "tools/options.hh"

#include <cstdio>
#include <utility>

#include "tools/files.hh"

namespace scenetool {

const char kValuesHelp[] =
    "Values are fixed-point with F fraction bits. Boxes, points and colours hold 16 bits:\n"
    "-2^(15-F) to 2^(15-F) less one step, so -128 to 127.99609375 at F = 8; a value beyond\n"
    "that keeps its low bits (640 reads as -128). Pixel coordinates need F <= 5 up to 1023\n"
    "(640x480), F <= 4 up to 2047 (1920x1080), F <= 3 up to 4095 (3840x2160). Pan, tilt, zoom\n"
    "and velocity hold 32 bits: -2^(31-F) to 2^(31-F) less one step. The time is an unsigned\n"
    "64-bit count, by convention milliseconds since 1970-01-01 00:00 UTC.";

namespace {

std::string description_of(const Command &command) {
  std::string text = command.description != nullptr ? command.description : "";
  if (command.values_help) text += (text.empty() ? "" : "\n\n") + std::string(kValuesHelp);
  return text;
}

void print_usage(const Command &family, const std::string &program, FILE *to) {
  std::fprintf(to, "Usage: %s %s\n\n%s\n\nCommands:\n", program.c_str(), family.parameters,
               family.summary);
  for (const Command &command : family.commands) {
    std::fprintf(to, "  %-9s %s\n", command.name, command.brief);
  }
  const std::string description = description_of(family);
  std::fprintf(to, "\n'%s COMMAND --help' tells more of a command.\n%s%s", program.c_str(),
               description.c_str(), description.empty() ? "" : "\n");
}

const Command *named(const Command &family, std::string_view name) {
  for (const Command &command : family.commands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

int run(const Command &command, const std::string &program, int argc, char **argv) {
  const std::string name = program + " " + command.name;
  if (command.run == nullptr) return dispatch(command, name, argc, argv);
  CommandLine line(name, command);
  return command.run(line, argc, argv);
}

int no_command(const std::string &program, const char *name) {
  std::fprintf(stderr, "%s: no command named '%s'\nTry '%s --help'.\n", program.c_str(), name,
               program.c_str());
  return kBadUsage;
}

}  // namespace

int dispatch(const Command &family, const std::string &program, int argc, char **argv) {
  if (argc < 2) {
    print_usage(family, program, stderr);
    return kBadUsage;
  }
  const std::string_view first = argv[1];
  if (first == "help" && argc > 2) {
    const Command *command = named(family, argv[2]);
    if (command == nullptr) return no_command(program, argv[2]);
    char help[] = "--help";
    char *args[] = {argv[2], help, nullptr};
    return run(*command, program, 2, args);
  }
  if (first == "--help" || first == "-h" || first == "help") {
    print_usage(family, program, stdout);
    return kDone;
  }
  const Command *command = named(family, first);
  if (command == nullptr) return no_command(program, argv[1]);
  return run(*command, program, argc - 1, argv + 1);
}

CommandLine::CommandLine(std::string name, const Command &command)
    : name_(std::move(name)),
      context_(g_option_context_new(command.parameters)),
      main_(g_option_group_new(nullptr, nullptr, nullptr, nullptr, nullptr)) {
  g_option_context_set_summary(context_, command.summary);
  // GLib keeps a copy.
  const std::string description = description_of(command);
  if (!description.empty()) g_option_context_set_description(context_, description.c_str());
}

CommandLine::~CommandLine() {
  if (main_ != nullptr) g_option_group_unref(main_);
  g_option_context_free(context_);
  for (gchar *value : strings_) g_free(value);
  for (gchar **values : arrays_) g_strfreev(values);
}

void CommandLine::add(const char *long_name, GOptionArg kind, void *value, const char *help,
                      const char *placeholder, char short_name) {
  const GOptionEntry entry[] = {{long_name, short_name, 0, kind, value, help, placeholder},
                                {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_option_group_add_entries(main_, entry);
}

gchar *const &CommandLine::text(const char *long_name, const char *help, const char *placeholder,
                                bool filename, char short_name) {
  gchar *&value = strings_.emplace_back(nullptr);
  add(long_name, filename ? G_OPTION_ARG_FILENAME : G_OPTION_ARG_STRING, &value, help, placeholder,
      short_name);
  return value;
}

gchar **const &CommandLine::texts(const char *long_name, const char *help,
                                  const char *placeholder) {
  gchar **&values = arrays_.emplace_back(nullptr);
  add(long_name, G_OPTION_ARG_STRING_ARRAY, &values, help, placeholder);
  return values;
}

const char *CommandLine::keep(std::string text) {
  return texts_.emplace_back(std::move(text)).c_str();
}

bool CommandLine::parse(int &argc, char **&argv, int operands, int most) {
  if (most < operands) most = operands;
  g_option_context_set_main_group(context_, main_);
  main_ = nullptr;
  g_set_prgname(name_.c_str());
  GError *error = nullptr;
  if (!g_option_context_parse(context_, &argc, &argv, &error)) {
    usage_error(error->message);
    g_error_free(error);
    return false;
  }
  if (argc - 1 < operands || argc - 1 > most) {
    usage_error(argc - 1 < operands ? "missing operand" : "too many operands");
    return false;
  }
  return true;
}

void CommandLine::usage_error(std::string_view what) const {
  std::fprintf(stderr, "%s: %.*s\nTry '%s --help'.\n", name_.c_str(), static_cast<int>(what.size()),
               what.data(), name_.c_str());
}

bool CommandLine::in_range(const char *option, int value, int low, int high) const {
  if (value >= low && value <= high) return true;
  usage_error(std::string("--") + option +
              (high == INT_MAX
                   ? " must be at least " + std::to_string(low)
                   : " must lie between " + std::to_string(low) + " and " + std::to_string(high)));
  return false;
}

}  // namespace scenetool
