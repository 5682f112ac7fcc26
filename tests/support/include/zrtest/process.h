// SPDX-License-Identifier: GPL-3.0-or-later
// Running programs from tests: by argument vector (no shell), with standard output and error
// captured and an exit status to check.
//
// Run waits for the program; a program that outlives its limit is killed with SIGKILL. Safe from
// any one thread at a time per call; the calls share no state.
#ifndef ZRTEST_PROCESS_H_
#define ZRTEST_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zr::test {

struct RunOptions {
  // The whole environment ("NAME=value"); empty means this process's environment.
  std::vector<std::string> env;
  // Standard input (empty: /dev/null).
  std::string input;
  // The working folder; empty means this process's.
  std::string cwd;
  std::chrono::milliseconds limit = std::chrono::minutes(5);
};

struct RunResult {
  // The status as waitpid reports it; -1 when the program could not be started.
  int status = -1;
  std::string out;
  std::string err;
  // Whether the program ended by exit(code).
  bool Exited(int code = 0) const;
  // "exit N", "signal N" or "not started", for failure messages.
  std::string Describe() const;
};

// Runs argv[0] (looked up in PATH when it holds no slash) with the arguments that follow.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// This process's environment with each "NAME=value" of |set| in place of the variable of the same
// name, and every variable whose name starts with one of |drop| left out.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& drop = {});

// A child started in the background by argument vector, standard output and error to |log| (or
// /dev/null when empty). Returns the process id, or -1 when it could not be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            const std::string& log = "");

}  // namespace zr::test

#endif  // ZRTEST_PROCESS_H_
