// Frames of a clip already found unreadable during the current run.
//
// A run opens several sources on the same clip (the frame loop, the
// dark-frame estimate, the motion probe). The first one that meets a damaged
// frame says what is wrong with it; the others pass over the frame without
// decoding it again and without repeating the message. Outside a run nothing
// is kept, so a clip that is replaced between runs is read afresh.
#pragma once

#include <cstdint>
#include <string>

// Keeps the list for as long as it lives; one run at a time.
class BadFrameRun {
  public:
    BadFrameRun();
    ~BadFrameRun();
    BadFrameRun(const BadFrameRun &) = delete;
    BadFrameRun &operator=(const BadFrameRun &) = delete;
};

// True when frame n of path was found unreadable earlier in this run.
bool bad_frame_known(const std::string &path, std::uint32_t n);
// Notes frame n of path as unreadable; nothing outside a run.
void bad_frame_note(const std::string &path, std::uint32_t n);
