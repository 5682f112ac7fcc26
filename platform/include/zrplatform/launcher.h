// SPDX-License-Identifier: GPL-3.0-or-later
// Starting programs and opening files or addresses with the desktop's program.
//
// Every program is started with an argument vector through posix_spawn; no shell ever sees the
// arguments. The process has one current Launcher (a DesktopLauncher until replaced); the server
// opens its user interface and documents through it, and tests put a RecordingLauncher in its
// place. Launchers may be called from any thread; SetLauncher is meant for start-up and tests.
#ifndef ZRPLATFORM_LAUNCHER_H_
#define ZRPLATFORM_LAUNCHER_H_

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens a file or an address with the desktop's program. Returns 0 when the program started,
  // -1 otherwise.
  virtual int Open(const std::string& target) = 0;
  // Starts argv[0] (a path, or a name looked up in PATH) with |argv|, without waiting for it.
  // Returns 0 when the program started, -1 otherwise (empty |argv|, program not found).
  virtual int Start(const std::vector<std::string>& argv) = 0;
};

// Opens with xdg-open, or with the program named by |opener| (split at blanks, double quotes
// group; the target is appended as the last argument). A target that starts with "-" is passed as
// "./" + target so that the opener never takes it for an option. Children are reaped in the
// background.
class DesktopLauncher : public Launcher {
 public:
  explicit DesktopLauncher(std::string opener = {});
  int Open(const std::string& target) override;
  int Start(const std::vector<std::string>& argv) override;
  // The argument vector Open would run for |target|.
  std::vector<std::string> OpenCommand(const std::string& target) const;

 private:
  std::vector<std::string> opener_;
};

// Records calls instead of starting anything; answers |result| to every call.
class RecordingLauncher : public Launcher {
 public:
  struct Call {
    std::string kind;  // "open" or "start"
    std::vector<std::string> args;
  };
  explicit RecordingLauncher(int result = 0) : result_(result) {}
  int Open(const std::string& target) override;
  int Start(const std::vector<std::string>& argv) override;
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  int result_;
};

// The process's current launcher.
std::shared_ptr<Launcher> CurrentLauncher();
// Replaces the current launcher; nullptr restores a DesktopLauncher with xdg-open.
void SetLauncher(std::shared_ptr<Launcher> launcher);

// Starts |argv| detached from the caller (own session, default signal handling, standard input,
// output and error on /dev/null) and reaps it in the background. Returns 0 and stores the process
// id in |*pid| (when not null), or -1.
int StartProgram(const std::vector<std::string>& argv, pid_t* pid = nullptr);

// Runs |argv|, collects up to |max_output| bytes of its standard output (the rest is read and
// dropped; standard error goes to /dev/null) and waits at most |timeout_ms| for it to end; a
// program still running then is killed. Returns 0 and the exit status (or 128 + signal) in
// |*exit_status|, or -1 when the program could not start or was killed for the time limit.
int RunProgram(const std::vector<std::string>& argv, int timeout_ms, size_t max_output,
               std::string* output, int* exit_status);

// Whether |name| (a path, or a name looked up in PATH) is an executable file.
bool FindProgram(const std::string& name);

// Limits of RunProgramLimited. Zero means no limit.
struct ProgramLimits {
  int timeout_ms = 30000;  // the whole run
  size_t max_output = 0;   // bytes of standard output passed on
  size_t max_memory = 0;   // address space of the program (RLIMIT_AS), in bytes
};

// How a run of RunProgramLimited ended.
enum class ProgramEnd {
  kExited,         // the program ended by itself; see exit_status
  kNotStarted,     // empty |argv|, program not found or not executable, no resources
  kTimedOut,       // still running at the time limit: killed
  kOutputTooLong,  // wrote more than max_output bytes: killed
  kWriteFailed     // its output could not be written to |out_fd|: killed
};

struct ProgramResult {
  ProgramEnd end = ProgramEnd::kNotStarted;
  int exit_status = -1;     // with kExited: the exit code, or 128 + the signal that ended it
  size_t output_bytes = 0;  // bytes written to |out_fd|
};

// Runs |argv| (argv[0] a path, or a name looked up in PATH; no shell) in a process group of its
// own, with standard input and error on /dev/null, its standard output copied to |out_fd| and its
// address space limited. A program that exceeds a limit is killed together with everything it
// started (the whole process group), and the run ends at once; at most max_output bytes reach
// |out_fd| then. Signal mask and the handling of the signals the server catches are reset in the
// child. Safe to call from any thread; the call waits for the program.
ProgramResult RunProgramLimited(const std::vector<std::string>& argv, int out_fd,
                                const ProgramLimits& limits);

// A program that answers requests one after another: started once, asked many times, so that a
// caller with many small jobs pays its start once. Each request goes to its standard input as a
// line "LENGTH" and LENGTH bytes; it answers on its standard output with a line "STATUS LENGTH"
// (STATUS a number, 0 or more) and LENGTH bytes. Standard error goes to /dev/null. It runs as
// RunProgramLimited's programs do (process group of its own, address space limited by
// |limits.max_memory|); each request is bounded by |limits.timeout_ms|, and an answer by
// |limits.max_output| bytes (the rest is read and dropped). A program that ends, exceeds the time
// or breaks the protocol is killed with its group and started again by the next Ask. One thread
// at a time may use an object; the destructor ends the program.
class ServingProgram {
 public:
  ServingProgram(std::vector<std::string> argv, ProgramLimits limits);
  ~ServingProgram();
  ServingProgram(const ServingProgram&) = delete;
  ServingProgram& operator=(const ServingProgram&) = delete;

  // Sends |request| (starting the program when it is not running) and stores the answer in
  // |*answer|. Returns the answer's status, or -1 when no answer came (the program could not
  // start, ended, exceeded the time or broke the protocol).
  int Ask(std::string_view request, std::string* answer);
  // The running program's process id, or -1.
  pid_t pid() const { return pid_; }

 private:
  bool Start();
  void Stop(bool at_once);

  std::vector<std::string> argv_;
  ProgramLimits limits_;
  pid_t pid_ = -1;
  int fd_ = -1;  // our end of the socket that is the program's standard input and output
};

}  // namespace zr

#endif  // ZRPLATFORM_LAUNCHER_H_
