// Runs a program for the suites that test what the build installs (the tool, the schema): its
// exit code, standard output and standard error.
#pragma once

#include <glib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace libscene::testing {

struct ProgramResult {
  int exit_code = -1;  // -1 when the program could not be started or did not exit
  std::string out;
  std::string err;
};

// argv[0] is the program, looked for in PATH when it holds no slash. The child's standard input
// is /dev/null.
inline ProgramResult RunProgram(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  ProgramResult result;
  if (g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                   &status, nullptr)) {
    result.out = out;
    result.err = err;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  }
  g_free(out);
  g_free(err);
  return result;
}

}  // namespace libscene::testing
