/*
 * Fetches one frame at a time from an open source into a reused sample buffer and renders it with
 * the clip's white balance applied. Reading depends on the source's own frame_index, so a failed
 * read or seek leads to a re-open from the stored path rather than carrying on from an unknown
 * position.
 */
#include "app/engine/ClipFrameReader.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

ClipFrameReader::~ClipFrameReader() {
    if (open_) frame_source_close(&src_);
}

bool ClipFrameReader::open(const QString &path) {
    if (open_) frame_source_close(&src_);
    open_ = false;
    path_ = QFileInfo(path).absoluteFilePath().toStdString();
    if (!reopen()) return false;
    float rg = 1.0f, bg = 1.0f;
    // Gains are taken only as a pair, both finite and between 0 and 16; otherwise the stored ones
    // stay.
    if (probe_wb_gains(path_.c_str(), &rg, &bg) == 0 && std::isfinite(rg) && std::isfinite(bg) &&
        rg > 0 && bg > 0 && rg < 16 && bg < 16) {
        redGain_ = rg;
        blueGain_ = bg;
    }
    return true;
}

bool ClipFrameReader::reopen() {
    if (open_) frame_source_close(&src_);
    open_ = frame_source_open(&src_, path_.c_str()) == 0;
    if (!open_) return false;
    if (src_.width < 1 || src_.height < 1 || src_.width > 65536 || src_.height > 65536) {
        frame_source_close(&src_);
        open_ = false;
        return false;
    }
    const std::size_t samples = static_cast<std::size_t>(src_.width) * src_.height;
    // An RGB source needs three samples per pixel: 1920 x 1080 takes 6220800 samples, against
    // 2073600 for a Bayer one.
    buffer_.resize(src_.is_rgb ? samples * 3 : samples);
    return true;
}

bool ClipFrameReader::readFrame(int index) {
    auto readNext = [this] {
        return src_.is_rgb ? frame_source_read_rgb(&src_, buffer_.data()) == 0
                           : frame_source_read(&src_, buffer_.data()) == 0;
    };
    const auto target = static_cast<std::uint32_t>(index);
    if (src_.seek) {
        if (frame_source_seek(&src_, target) == 0) return readNext();
        // A failed seek may have moved the source: read forward afresh.
        if (!reopen()) return false;
    } else if (target < src_.frame_index && !reopen()) {
        return false;
    }
    // Skipped frames are read into the same buffer and overwritten: from frame_index 3 to target
    // 5, frames 3 and 4 are read here and 5 by the last call.
    while (src_.frame_index < target)
        if (!readNext()) return false;
    return readNext();
}

FrameImage ClipFrameReader::render(int index, const RenderOptions &options) {
    // After a failed read the path is kept, so the next call tries to open the clip again.
    if (!open_ && (path_.empty() || !reopen())) return {};
    const int last = std::max(0, frameCount() - 1);
    index = std::clamp(index, 0, last);
    if (!readFrame(index)) {
        // A failed read can leave the source anywhere: start afresh next time.
        frame_source_close(&src_);
        open_ = false;
        return {};
    }
    RenderOptions o = options;
    // The clip's gains multiply the caller's, in a copy: a caller's 1.5 on a clip gain of 2
    // renders with 3.
    o.redGain *= redGain_;
    o.blueGain *= blueGain_;
    return src_.is_rgb ? renderRgbPlanes(buffer_.data(), width(), height(), o)
                       : renderBayer(buffer_.data(), width(), height(), o);
}
