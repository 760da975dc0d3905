// The command line's progress: which frame a run has reached, how fast it goes
// and how long it has left, and when that is worth saying again. On a
// terminal the line is redrawn in place a few times a second; into a file or
// a pipe a plain line goes out now and then, never more than about a hundred
// for however long a run.
#pragma once

#include <chrono>
#include <optional>
#include <string>

class HeadlessProgress {
  public:
    using Clock = std::chrono::steady_clock;

    explicit HeadlessProgress(bool terminal) : terminal_(terminal) {}

    // done of total frames at now: the text to show, or nothing when the one
    // shown last is recent enough. The first call starts the clock.
    std::optional<std::string> update(int done, int total, Clock::time_point now);
    // The text of the last update when it was not shown, which counts as
    // shown from then on: said at the end, so that the last line is the
    // count the run ended on.
    std::optional<std::string> unshown(Clock::time_point now);

    // "Frame 24/240 (10%), 23.5 fps, 0:10 left"; without a speed (fps 0) only
    // the frame, and with nothing left no time.
    static std::string text(int done, int total, double fps);

  private:
    std::string shownText(int done, int total, Clock::time_point now) const;

    bool terminal_;
    bool started_ = false;
    Clock::time_point start_{};
    int start_done_ = 0;
    bool shown_ = false;
    Clock::time_point shown_at_{};
    int shown_percent_ = 0;
    int last_done_ = 0, last_total_ = 0;
    bool last_shown_ = true;
};
