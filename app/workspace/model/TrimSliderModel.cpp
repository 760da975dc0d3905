/*
 * Turns pointer positions, typed text and toolbar actions into edits of a list of half-open frame
 * ranges that the host owns. Each edit reads a fresh copy through the binding, finds its range by
 * id, changes the copy and writes the whole list back. Between calls only the selected id and the
 * grabbed edge or body are kept. A drag starts in the first dragChanged that hits something, goes
 * on through later calls and must be closed by dragEnded, which also moves a dropped body off its
 * neighbours. Scrubbing reports the frame to show through onScrub_.
 */
#include "app/workspace/model/TrimSliderModel.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include "app/workspace/model/DisplayTexts.h"

TrimSliderModel::TrimSliderModel(Binding ranges, qint64 totalFrames, qint64 minRangeFrames,
                                 std::function<void(qint64)> onScrub)
    : binding_(std::move(ranges)),
      total_(totalFrames),
      minFrames_(minRangeFrames),
      onScrub_(std::move(onScrub)) {}

qsizetype TrimSliderModel::indexOf(const FrameRanges &rs, const QUuid &id) {
    for (qsizetype i = 0; i < rs.size(); ++i)
        if (rs[i].id == id) return i;
    return -1;
}

std::optional<FrameRange> TrimSliderModel::selectedRange() const {
    if (!selected_) return std::nullopt;
    const FrameRanges rs = ranges();
    const qsizetype i = indexOf(rs, *selected_);
    if (i < 0) return std::nullopt;
    return rs[i];
}

double TrimSliderModel::xOf(qint64 frame, double width) const {
    if (total_ < 1) return 0;
    return static_cast<double>(frame) / static_cast<double>(total_) * width;
}

qint64 TrimSliderModel::frameAt(double x, double width) const {
    // A track without width has no frame positions: everything maps to 0.
    if (!(width > 0) || total_ < 1) return 0;
    // The result is not limited to the clip: a negative x gives a negative frame, which body drags
    // need for moves to the left. The cast cuts toward zero.
    const double f = x / width * static_cast<double>(total_);
    if (!std::isfinite(f)) return 0;
    // Casting a double outside the qint64 range is undefined, so the value is held just inside it
    // first.
    return static_cast<qint64>(std::clamp(f, -9.0e18, 9.0e18));
}

// Allows one slot per 40 points and takes the largest listed step that is no longer than the
// frames per slot. With 400 points and 950 frames, n is 10 and r is 95, so the step is 50. A track
// under 40 points gets the whole clip as its step.
qint64 TrimSliderModel::tickStep(double width, qint64 totalFrames) {
    const double slotCount = std::isfinite(width) ? width / 40.0 : 0.0;
    const qint64 n = slotCount >= 1 ? static_cast<qint64>(std::min(slotCount, 9.0e18)) : 0;
    if (n < 1) return totalFrames;
    const qint64 r = totalFrames / n;
    static constexpr qint64 steps[] = {1, 2, 5, 10, 20, 30, 50, 100, 200, 500, 1000, 2000, 5000};
    qint64 step = 1;
    for (qint64 s : steps)
        if (s <= r) step = s;
    return step;
}

std::vector<qint64> TrimSliderModel::tickFrames(double width) const {
    std::vector<qint64> out;
    if (total_ < 1) return out;
    // The loop below advances only with a step of at least 1.
    const qint64 s = std::max<qint64>(tickStep(width, total_), 1);
    for (qint64 f = 0; f <= total_; f += s) out.push_back(f);
    return out;
}

std::vector<TrimSliderModel::Bar> TrimSliderModel::bars(double width) const {
    std::vector<Bar> out;
    const auto sel = selectedRange();
    for (const FrameRange &r : ranges()) {
        Bar b;
        b.id = r.id;
        b.rangeWidth = total_ < 1
                           ? 0.0
                           : static_cast<double>(r.length()) / static_cast<double>(total_) * width;
        b.width = std::max(b.rangeWidth, 4.0);
        // Centred on the true width, so a bar widened to 4 points grows equally on both sides. On
        // 500 points for 1000 frames, range 100 to 104 is 2 points wide, drawn as 4, with its
        // centre at 51.
        b.centerX = xOf(r.start, width) + b.rangeWidth / 2;
        b.selected = sel && sel->id == r.id;
        if (b.rangeWidth > 60) b.label = QStringLiteral("%1\u2013%2").arg(r.start).arg(r.end);
        out.push_back(b);
    }
    return out;
}

// A click on the selected range deselects it, a click on another selects it and scrubs to its
// start, and a click outside them all clears the selection.
void TrimSliderModel::selectRange(double x, double width) {
    const qint64 f = frameAt(x, width);
    for (const FrameRange &r : ranges()) {
        if (r.start <= f && f < r.end) {
            if (selected_ && *selected_ == r.id) {
                selected_.reset();
            } else {
                selected_ = r.id;
                scrub(r.start);
            }
            return;
        }
    }
    selected_.reset();
}

FrameRanges TrimSliderModel::hitTestOrder() const {
    FrameRanges rs = ranges();
    if (!selected_) return rs;
    const qsizetype i = indexOf(rs, *selected_);
    // Covers both a selected id that has left the list (-1) and one that is already first.
    if (i <= 0) return rs;
    const FrameRange first = rs.takeAt(i);
    rs.prepend(first);
    return rs;
}

void TrimSliderModel::dragChanged(QPointF startLocation, QPointF location, QPointF translation,
                                  double width) {
    // Only the first hit decides what is dragged; later calls keep it even when the pointer
    // crosses other ranges.
    if (!drag_) {
        const double sx = startLocation.x();
        const FrameRanges order = hitTestOrder();
        for (const FrameRange &r : order) {
            // Edges within 12 points are tried for all ranges before any body, so an edge can be
            // grabbed from just outside its range. The left edge wins when both are in reach, and
            // the selected range comes first where two ranges meet.
            if (std::fabs(sx - xOf(r.start, width)) < 12) {
                drag_ = DragEdge{DragEdge::Kind::left, r.id, r.start};
            } else if (std::fabs(sx - xOf(r.end, width)) < 12) {
                drag_ = DragEdge{DragEdge::Kind::right, r.id, r.end};
            }
            if (drag_) break;
        }
        if (!drag_) {
            const qint64 f = frameAt(sx, width);
            for (const FrameRange &r : order) {
                if (r.start <= f && f < r.end) {
                    drag_ = DragEdge{DragEdge::Kind::body, r.id, r.start};
                    break;
                }
            }
        }
        if (!drag_) return;
        selected_ = drag_->id;
    }

    const QUuid id = drag_->id;
    switch (drag_->kind) {
        case DragEdge::Kind::left: {
            moveLeftEdge(id, frameAt(location.x(), width));
            const FrameRanges rs = ranges();
            // Read back after the move, because moveLeftEdge may have stopped short of the
            // pointer's frame.
            if (const qsizetype i = indexOf(rs, id); i >= 0) scrub(rs[i].start);
            break;
        }
        case DragEdge::Kind::right: {
            moveRightEdge(id, frameAt(location.x(), width));
            const FrameRanges rs = ranges();
            // The end is exclusive, so the last frame inside the range is shown.
            if (const qsizetype i = indexOf(rs, id); i >= 0) scrub(rs[i].end - 1);
            break;
        }
        case DragEdge::Kind::body: {
            FrameRanges rs = ranges();
            const qsizetype i = indexOf(rs, id);
            if (i < 0) break;
            const qint64 d = frameAt(translation.x(), width);
            const qint64 len = rs[i].length();
            // The translation counts from the start of the drag, so it is added to the grabbed
            // start, not the current one. With 1000 frames and a length of 50, a start of 100
            // moved by 900 is held at 950.
            qint64 s = drag_->initial + d;
            s = std::min(s, total_ - len);
            s = std::max<qint64>(s, 0);
            rs[i].start = s;
            rs[i].end = s + len;
            binding_.set(rs);
            scrub(s);
            break;
        }
    }
}

void TrimSliderModel::dragEnded() {
    // Edge moves stop at neighbours as they go; a body may pass over them and is settled only on
    // the drop.
    if (drag_ && drag_->kind == DragEdge::Kind::body) resolveOverlaps(drag_->id);
    drag_.reset();
}

void TrimSliderModel::moveLeftEdge(const QUuid &id, qint64 frame) {
    FrameRanges rs = ranges();
    const qsizetype i = indexOf(rs, id);
    if (i < 0) return;
    const qint64 e = rs[i].end;
    qint64 s = std::max<qint64>(std::min(frame, e - minFrames_), 0);
    // s only rises here, so list order does not matter. Pulling the start of 300 to 400 down to
    // 150 past a neighbour at 100 to 200 stops it at 200.
    for (qsizetype k = 0; k < rs.size(); ++k)
        if (k != i && rs[k].end > s && rs[k].start < e) s = rs[k].end;
    s = std::min(s, e - minFrames_);
    rs[i].start = s;
    binding_.set(rs);
}

void TrimSliderModel::moveRightEdge(const QUuid &id, qint64 frame) {
    FrameRanges rs = ranges();
    const qsizetype i = indexOf(rs, id);
    if (i < 0) return;
    const qint64 b = rs[i].start;
    qint64 e = std::min(std::max(frame, b + minFrames_), total_);
    // The mirror case: e only falls, to the start of the nearest range in the way.
    for (qsizetype k = 0; k < rs.size(); ++k)
        if (k != i && rs[k].start < e && b < rs[k].end) e = rs[k].start;
    e = std::max(e, b + minFrames_);
    rs[i].end = e;
    binding_.set(rs);
}

// Pushes the range to the nearer side of the first range it overlaps, then checks again, as the
// new place may overlap another. A range of 50 frames dropped at 120 on 100 to 200 could go to 50
// or 200; 50 is 70 frames away against 80, so it wins.
void TrimSliderModel::resolveOverlaps(const QUuid &id) {
    FrameRanges rs = ranges();
    const qsizetype i = indexOf(rs, id);
    if (i < 0) return;
    const qint64 len = rs[i].length();
    qint64 c = rs[i].start;
    FrameRanges others = rs;
    others.removeAt(i);
    sortRangesByStart(others);
    // The pass limit ends the search when two neighbours keep pushing the range back and forth.
    for (qsizetype pass = 0; pass <= others.size(); ++pass) {
        const FrameRange *hit = nullptr;
        for (const FrameRange &o : others) {
            if (c < o.end && o.start < c + len) {
                hit = &o;
                break;
            }
        }
        if (!hit) break;
        const qint64 before = hit->start - len;
        const qint64 after = hit->end;
        const qint64 dBefore = before > c ? before - c : c - before;
        const qint64 dAfter = after > c ? after - c : c - after;
        // A tie goes to the front side. When that side would start below 0, the far side is taken
        // if the range still fits in the clip.
        if (dAfter < dBefore || before < 0) {
            if (after + len <= total_) {
                c = after;
            } else if (before >= 0) {
                c = before;
            } else {
                break;
            }
        } else {
            c = before;
        }
    }
    const qint64 s = std::max<qint64>(std::min(c, total_ - len), 0);
    rs[i].start = s;
    rs[i].end = s + len;
    binding_.set(rs);
}

QString TrimSliderModel::summary() const {
    const FrameRanges rs = ranges();
    qint64 sum = 0;
    // Frames shared by two ranges during a body drag count twice.
    for (const FrameRange &r : rs) sum += r.length();
    return DisplayTexts::trimSummary(sum, total_, rs.size());
}

// Puts a range of a tenth of the clip, or the minimum if longer, into the first gap that can hold
// the minimum, cut to fit. With 1000 frames and ranges 0 to 100 and 300 to 400, the new one is 100
// to 200.
void TrimSliderModel::addRange() {
    FrameRanges rs = ranges();
    const qint64 len = std::max(total_ / 10, minFrames_);
    qint64 g = 0, h = total_;
    if (!rs.isEmpty()) {
        FrameRanges sorted = rs;
        sortRangesByStart(sorted);
        if (sorted[0].start >= minFrames_) {
            h = sorted[0].start;
        } else {
            bool found = false;
            for (qsizetype i = 1; i <= sorted.size(); ++i) {
                // The last round measures the gap between the last range and the clip's end.
                const qint64 next = i < sorted.size() ? sorted[i].start : total_;
                if (next - sorted[i - 1].end >= minFrames_) {
                    g = sorted[i - 1].end;
                    h = next;
                    found = true;
                    break;
                }
            }
            if (!found) return;
        }
    }
    const qint64 e = std::min(g + len, h);
    // Still needed for an empty list, where a clip shorter than the minimum gets no range.
    if (e - g < minFrames_) return;
    FrameRange r;
    r.start = g;
    r.end = e;
    rs.append(r);
    binding_.set(rs);
    selected_ = r.id;
    scrub(g);
}

void TrimSliderModel::removeSelectedRange(const QUuid &id) {
    FrameRanges rs = ranges();
    rs.removeIf([&](const FrameRange &r) { return r.id == id; });
    binding_.set(rs);
    selected_.reset();
}

void TrimSliderModel::clearRanges() {
    binding_.set({});
    selected_.reset();
}

void TrimSliderModel::setSelectedStart(qint64 v) {
    if (!selected_) return;
    FrameRanges rs = ranges();
    const qsizetype i = indexOf(rs, *selected_);
    if (i < 0) return;
    // With an end of 100 and a minimum of 2, typing 250 gives 98.
    rs[i].start = std::max<qint64>(std::min(v, rs[i].end - minFrames_), 0);
    binding_.set(rs);
}

void TrimSliderModel::setSelectedEnd(qint64 v) {
    if (!selected_) return;
    FrameRanges rs = ranges();
    const qsizetype i = indexOf(rs, *selected_);
    if (i < 0) return;
    rs[i].end = std::min(std::max(v, rs[i].start + minFrames_), total_);
    binding_.set(rs);
}

namespace {
std::optional<qint64> parseLocaleInteger(const QString &text) {
    bool ok = false;
    // Reads by the default locale's rules, so "1,200" is 1200 in an English one; ok is also false
    // for a number too large for qint64.
    const qint64 v = QLocale().toLongLong(text.trimmed(), &ok);
    if (!ok) return std::nullopt;
    return v;
}
}  // namespace

bool TrimSliderModel::commitStartText(const QString &text) {
    const auto v = parseLocaleInteger(text);
    if (v) setSelectedStart(*v);
    // True means the text was a number, even when nothing is selected or the value was clamped.
    return v.has_value();
}

bool TrimSliderModel::commitEndText(const QString &text) {
    const auto v = parseLocaleInteger(text);
    if (v) setSelectedEnd(*v);
    return v.has_value();
}
