#include "app/engine/HeadlessProgress.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// A terminal's line is redrawn at most this often: fast enough to look live,
// slow enough to cost the run nothing.
constexpr auto kRedraw = std::chrono::milliseconds(250);
// Plain lines: one as each tenth of the run is reached, but not within a
// second of the last, so a short run says little; between tenths one when ten
// seconds have passed and the run has moved on by a percent at least.
constexpr auto kTenthGap = std::chrono::seconds(1);
constexpr auto kQuietGap = std::chrono::seconds(10);

std::string clock_text(double seconds) {
    // Rounded up: a run with frames still to do never says no time is left.
    const long long s = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
    char buf[48];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

}  // namespace

std::string HeadlessProgress::text(int done, int total, double fps) {
    const int percent = total > 0 ? static_cast<int>(std::int64_t{done} * 100 / total) : 0;
    char buf[96];
    std::snprintf(buf, sizeof buf, "Frame %d/%d (%d%%)", done, total, percent);
    std::string out = buf;
    if (fps > 0 && std::isfinite(fps)) {
        std::snprintf(buf, sizeof buf, ", %.1f fps", fps);
        out += buf;
        if (done < total) out += ", " + clock_text((total - done) / fps) + " left";
    }
    return out;
}

std::optional<std::string> HeadlessProgress::update(int done, int total, Clock::time_point now) {
    if (total <= 0) return std::nullopt;
    done = std::clamp(done, 0, total);
    if (!started_) {
        started_ = true;
        start_ = now;
        start_done_ = done;
    }
    last_done_ = done;
    last_total_ = total;
    last_shown_ = false;
    const int percent = static_cast<int>(std::int64_t{done} * 100 / total);
    bool show;
    if (terminal_) {
        show = !shown_ || now - shown_at_ >= kRedraw || (done == total && shown_percent_ < 100);
    } else {
        const auto since = now - (shown_ ? shown_at_ : start_);
        show = (done == total && shown_percent_ < 100) ||
               (percent / 10 > shown_percent_ / 10 && since >= kTenthGap) ||
               (percent > shown_percent_ && since >= kQuietGap);
    }
    if (!show) return std::nullopt;
    shown_ = true;
    shown_at_ = now;
    shown_percent_ = percent;
    last_shown_ = true;
    return shownText(done, total, now);
}

std::optional<std::string> HeadlessProgress::unshown(Clock::time_point now) {
    if (last_shown_) return std::nullopt;
    last_shown_ = true;
    return shownText(last_done_, last_total_, now);
}

std::string HeadlessProgress::shownText(int done, int total, Clock::time_point now) const {
    // The speed since the first call: the set-up before it is not frame work.
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double fps = done > start_done_ && seconds > 0 ? (done - start_done_) / seconds : 0;
    return text(done, total, fps);
}
