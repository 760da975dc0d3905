#include "app/engine/HeadlessConsole.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

HeadlessConsole::HeadlessConsole(std::FILE *err, bool terminal, bool verbose)
    : err_(err), terminal_(terminal), verbose_(verbose), progress_(terminal), fd_(::fileno(err)) {
    static_assert(std::atomic<std::size_t>::is_always_lock_free);
}

bool HeadlessConsole::isTerminal(std::FILE *stream) {
    return ::isatty(::fileno(stream)) == 1;
}

void HeadlessConsole::print(std::string_view lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    put(err_, lines);
}

void HeadlessConsole::write(LogLevel level, std::string_view text, LogOrigin) {
    const bool diagnostic = level == LogLevel::Info || level == LogLevel::Success;
    if (diagnostic && !verbose_) return;
    std::string line(text);
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(mutex_);
    put(level == LogLevel::Success ? stdout : err_, line);
}

void HeadlessConsole::progress(int done, int total) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<std::string> text =
        progress_.update(done, total, HeadlessProgress::Clock::now());
    if (!text) return;
    if (terminal_) {
        draw(*text);
    } else {
        std::string line = *text;
        line.push_back('\n');
        put(err_, line);
    }
}

void HeadlessConsole::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    clear();
    // Plain lines end on the count the run ended on, though it came too soon
    // after the line before to be said then.
    if (terminal_) return;
    if (std::optional<std::string> last = progress_.unshown(HeadlessProgress::Clock::now())) {
        last->push_back('\n');
        put(err_, *last);
    }
}

void HeadlessConsole::finishFromSignal(std::string_view text) const noexcept {
    const auto out = [this](const char *p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    };
    if (const std::size_t width = drawnWidth_.load()) {
        char spaces[64];
        std::memset(spaces, ' ', sizeof spaces);
        out("\r", 1);
        for (std::size_t left = width + 1; left > 0;) {
            const std::size_t n = std::min(left, sizeof spaces);
            out(spaces, n);
            left -= n;
        }
        out("\r", 1);
    }
    out(text.data(), text.size());
}

void HeadlessConsole::put(std::FILE *to, std::string_view text) {
    // The progress line is taken away first and drawn again below what was
    // written, for standard output as much as for standard error (both
    // usually show on the one terminal).
    const std::string shown = drawn_;
    clear();
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
    if (!shown.empty()) draw(shown);
}

void HeadlessConsole::clear() {
    if (drawn_.empty()) return;
    // Spaces over the old text rather than a terminal's erase sequence: every
    // terminal understands them.
    std::string blank(drawn_.size() + 2, ' ');
    blank.front() = blank.back() = '\r';
    std::fwrite(blank.data(), 1, blank.size(), err_);
    std::fflush(err_);
    drawn_.clear();
    drawnWidth_.store(0);
}

void HeadlessConsole::draw(const std::string &text) {
    // A line wider than the terminal would wrap, and "\r" would go back to
    // the start of its last row only.
    std::string fitted = text;
    winsize ws{};
    if (::ioctl(::fileno(err_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 &&
        fitted.size() >= ws.ws_col)
        fitted.resize(ws.ws_col - 1u);
    std::string out(1, '\r');
    out += fitted;
    if (drawn_.size() > fitted.size()) out.append(drawn_.size() - fitted.size(), ' ');
    // Widest first: a signal that comes in between blanks all that is shown.
    drawnWidth_.store(std::max(drawn_.size(), fitted.size()));
    std::fwrite(out.data(), 1, out.size(), err_);
    std::fflush(err_);
    drawn_ = fitted;
    drawnWidth_.store(fitted.size());
}
