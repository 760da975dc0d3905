// Runs an outside program (ffprobe, ffmpeg) with posix_spawn and an argument
// list: no shell ever sees a path, so a file name cannot become a command.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();  // kills a child still running and reaps it
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // argv[0] is the program's absolute path. Standard input is /dev/null,
    // standard output is captured, standard error goes to /dev/null unless
    // keep_stderr (inherited) or merge_stderr (captured with standard
    // output). False when the program cannot be started.
    bool start(const std::vector<std::string> &argv, bool keep_stderr = false,
               bool merge_stderr = false);
    bool running() const { return pid_ > 0; }

    // Reads up to n bytes of the child's output, waiting for them until the
    // output ends or timeout_ms passes (-1: no limit). Returns the bytes read.
    std::size_t read(void *dst, std::size_t n, int timeout_ms = -1);
    // True when the last read stopped because the time ran out.
    bool timed_out() const { return timed_out_; }

    // Waits for the child to end, killing it after timeout_ms (-1: no limit).
    // Returns its exit status, or -1 when it was killed or ended by a signal.
    int wait(int timeout_ms = -1);
    void kill();

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool timed_out_ = false;
};

struct ChildResult {
    bool started = false;
    bool timed_out = false;
    int exit_status = -1;  // -1 when not started, killed or signalled
    std::string output;    // standard output, up to max_output bytes
};

// Runs a program to completion and captures its standard output.
ChildResult run_child(const std::vector<std::string> &argv, int timeout_ms,
                      std::size_t max_output = 16u << 20, bool merge_stderr = false);

// The absolute form of a path (relative paths joined to the working
// directory), so a program never reads a file name that starts with "-" as an
// option.
std::string absolute_path(const std::string &path);
