/*
 * Starts a program with its output on a pipe, collects that output against a deadline and reaps
 * the process. run_child() drives the whole path: start(), read() until the output ends or time
 * runs out, then wait(). Timeouts are turned into absolute times on the monotonic clock, with a
 * negative value for no limit. Output must be read before wait(), which closes the pipe once the
 * child is reaped.
 */
#include "core/formats/io/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

extern char **environ;

namespace {

std::int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int remaining_ms(std::int64_t deadline) {
    // -1 is also poll()'s value for no limit; a passed deadline gives 0, which makes poll() return
    // at once.
    if (deadline < 0) return -1;
    std::int64_t left = deadline - now_ms();
    return left <= 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill();
        wait();
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

bool ChildProcess::start(const std::vector<std::string> &argv, bool keep_stderr,
                         bool merge_stderr) {
    if (pid_ > 0 || argv.empty()) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copy on descriptor 1 does not inherit close-on-exec and so survives into the program,
    // while the pipe's original ends close there.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (merge_stderr)
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    else if (!keep_stderr)
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    // The parent's write end is closed next: while it stayed open, read() would never see the end
    // of the output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return false;
    }
    pid_ = pid;
    out_fd_ = fds[0];
    timed_out_ = false;
    return true;
}

std::size_t ChildProcess::read(void *dst, std::size_t n, int timeout_ms) {
    timed_out_ = false;
    if (out_fd_ < 0) return 0;
    std::int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    auto *p = static_cast<char *>(dst);
    std::size_t got = 0;
    while (got < n) {
        pollfd pfd{out_fd_, POLLIN, 0};
        int pr = poll(&pfd, 1, remaining_ms(deadline));
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) {
            timed_out_ = true;
            break;
        }
        if (pr < 0) break;
        // A hang-up also wakes poll(), and read() then returns 0 once the pipe is drained.
        ssize_t r = ::read(out_fd_, p + got, n - got);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

int ChildProcess::wait(int timeout_ms) {
    if (pid_ <= 0) return -1;
    std::int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        // Without a limit this blocks; with one it looks and returns, and the loop sleeps 5 ms
        // between looks. Even a timeout of 0 looks once before killing, so a child already ended
        // keeps its status.
        pid_t r = waitpid(pid_, &status, deadline < 0 ? 0 : WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (r == 0) {
            if (remaining_ms(deadline) == 0) {
                ::kill(pid_, SIGKILL);
                // SIGKILL cannot be caught, so the next waitpid() may block until the child is
                // reaped.
                deadline = -1;
                continue;
            }
            struct timespec ts {
                0, 5 * 1000 * 1000
            };
            nanosleep(&ts, nullptr);
        }
    }
    pid_ = -1;
    if (out_fd_ >= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

ChildResult run_child(const std::vector<std::string> &argv, int timeout_ms, std::size_t max_output,
                      bool merge_stderr) {
    ChildResult res;
    ChildProcess child;
    if (!child.start(argv, false, merge_stderr)) return res;
    res.started = true;
    std::int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    char buf[65536];
    for (;;) {
        std::size_t got = child.read(buf, sizeof buf, remaining_ms(deadline));
        // Output over max_output is still read and dropped, or the child would stall on a full
        // pipe.
        if (got > 0 && res.output.size() < max_output) {
            std::size_t keep = std::min(got, max_output - res.output.size());
            res.output.append(buf, keep);
        }
        if (child.timed_out()) {
            res.timed_out = true;
            child.kill();
            break;
        }
        // read() returns short only at the end, on an error or on a timeout, and the timeout was
        // ruled out above.
        if (got < sizeof buf) break;  // end of output
    }
    res.exit_status = child.wait(res.timed_out ? 0 : remaining_ms(deadline));
    if (res.timed_out) res.exit_status = -1;
    return res;
}

std::string absolute_path(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    std::string base(cwd);
    // The root folder already ends in a slash: "/" and "a.mov" give "/a.mov".
    if (base.empty() || base.back() != '/') base += '/';
    return base + path;
}
