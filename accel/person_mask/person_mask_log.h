// What a run's log says about subject protection: which backend makes the
// person masks (at the first frame), then whether a frame has people to
// protect, each time that changes, so a run that finds nobody never reads as
// protected.
#pragma once

#include <cstdint>
#include <string>

class PersonMaskLog {
  public:
    explicit PersonMaskLog(std::string backend) : backend_(std::move(backend)) {}

    // One frame's mask (count values in 0..1), or null when none could be made.
    void frame(const float *mask, std::int64_t count);

  private:
    enum class Outcome { None, NoMask, NoPerson, People };
    std::string backend_;
    Outcome last_ = Outcome::None;
};
