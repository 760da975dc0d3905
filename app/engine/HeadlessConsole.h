// The standard error of a headless run: the runner's own lines, the core's
// messages and the progress line, kept apart so that a message never lands in
// the middle of the progress line. The core's diagnostics (Info and Success
// lines) are shown only when asked for; warnings and errors always.
//
// On a terminal the progress line is one line rewritten in place with "\r"
// and taken away again before any other line and at the end; elsewhere
// progress goes out as plain lines now and then.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "app/engine/HeadlessProgress.h"
#include "core/formats/io/log_sink.h"

class HeadlessConsole final : public LogSink {
  public:
    // err: where every line goes (Success lines go to standard output);
    // terminal: whether err shows on a terminal.
    HeadlessConsole(std::FILE *err, bool terminal, bool verbose);

    static bool isTerminal(std::FILE *stream);

    // Lines of the runner's own, each ended by a line feed, written together.
    void print(std::string_view lines);
    // A line of the core's, from any thread.
    void write(LogLevel level, std::string_view text, LogOrigin origin) override;
    // done of total frames, from the thread that runs the job.
    void progress(int done, int total);
    // Takes the progress line off a terminal; what follows starts on a clean
    // line. Elsewhere the last count is said if it was not yet.
    void finish();
    // The same from a signal handler, followed by text: only calls that are
    // safe there, and no lock (a line half drawn is blanked all the same).
    void finishFromSignal(std::string_view text) const noexcept;

  private:
    void put(std::FILE *to, std::string_view text);
    void clear();
    void draw(const std::string &text);

    std::mutex mutex_;
    std::FILE *err_;
    bool terminal_;
    bool verbose_;
    HeadlessProgress progress_;
    std::string drawn_;  // the progress text on the terminal now, empty when none
    std::atomic<std::size_t> drawnWidth_{0};  // its length, for a signal handler
    int fd_;
};
