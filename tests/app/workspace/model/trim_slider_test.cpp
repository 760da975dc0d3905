// The trim slider's geometry, gestures and toolbar, at one point per frame
// unless a case says otherwise.
#include <gtest/gtest.h>

#include "app/workspace/model/CompareDivider.h"
#include "app/workspace/model/TrimSliderModel.h"
#include "tests/app/workspace/model/qt_print.h"

namespace {

// The slider keeps no list of its own here: it reads and writes `ranges` through two callbacks
// that capture `this`, so a test can also change the list behind its back. For the same reason a
// Host must stay where it was built. `ranges` and `scrubs` are declared before `slider` so that
// they exist before it and outlive it.
struct Host {
    FrameRanges ranges;
    std::vector<qint64> scrubs;
    TrimSliderModel slider;
    explicit Host(qint64 total, FrameRanges initial = {})
        : ranges(std::move(initial)),
          slider({[this] { return ranges; }, [this](const FrameRanges &r) { ranges = r; }}, total,
                 2, [this](qint64 f) { scrubs.push_back(f); }) {}
    FrameRange &at(int i) { return ranges[i]; }
    // A drag from x0 to x1 on a track of width w.
    void drag(double x0, double x1, double w = 1000) {
        // One change event stands for the whole gesture, with the translation already at its final
        // value. Until dragEnded() the slider still holds what it grabbed, which some tests below
        // rely on by calling dragChanged() alone.
        slider.dragChanged({x0, 10}, {x1, 10}, {x1 - x0, 0}, w);
        slider.dragEnded();
    }
};

FrameRange range(qint64 s, qint64 e) {
    return {QUuid::createUuid(), s, e};
}

TEST(TrimSlider, TickSteps) {
    // Marks include both ends, so their number is t / step + 1: 1000 frames in steps of 100 give
    // 0, 100 ... 1000, which is 11, and 3000 in steps of 200 give 16. The 7-frame clip shows that
    // a step does not go below one whole frame.
    struct Case {
        double w;
        qint64 t, step, marks;
    } cases[] = {{400, 1000, 100, 11}, {400, 3000, 200, 16}, {30, 50, 50, 2}, {800, 7, 1, 8}};
    for (const Case &c : cases) {
        EXPECT_EQ(TrimSliderModel::tickStep(c.w, c.t), c.step);
        Host h(c.t);
        EXPECT_EQ(h.slider.tickFrames(c.w).size(), size_t(c.marks));
    }
    Host none(0);
    EXPECT_TRUE(none.slider.tickFrames(400).empty());
}

TEST(TrimSlider, ZeroWidthOrNoFramesDoNotDivideByZero) {
    Host h(0, {range(0, 10)});
    EXPECT_EQ(h.slider.frameAt(50, 400), 0);
    EXPECT_EQ(h.slider.xOf(5, 400), 0);
    Host w(100, {range(0, 10)});
    EXPECT_EQ(w.slider.frameAt(50, 0), 0);
    w.drag(0, 50, 0);  // grabs the range's left edge at x 0, moves nothing harmful
    EXPECT_GE(w.at(0).start, 0);
    EXPECT_EQ(w.slider.bars(0).front().width, 4.0);
}

TEST(TrimSlider, BarsAndClicks) {
    Host h(1000, {range(10, 20), range(100, 200)});
    const auto bars = h.slider.bars(1000);
    EXPECT_FALSE(bars[0].label);  // 10 points wide
    EXPECT_EQ(bars[1].label, QString::fromUtf8("100–200"));
    Host longClip(100000, {range(5, 6)});
    // One frame of 100000 on 1000 points would be 0.01 points wide, so the bar is widened to 4 to
    // stay visible.
    EXPECT_EQ(longClip.slider.bars(1000)[0].width, 4.0);

    h.slider.selectRange(20, 1000);  // frame 20 is past the first range
    EXPECT_FALSE(h.slider.selectedId());
    h.slider.selectRange(15, 1000);
    EXPECT_EQ(h.slider.selectedId(), h.at(0).id);
    // The click was on frame 15, but the scrub goes to the start of the range.
    EXPECT_EQ(h.scrubs, std::vector<qint64>{10});
    h.slider.selectRange(12, 1000);  // the selected one again: deselect, no scrub
    EXPECT_FALSE(h.slider.selectedId());
    EXPECT_EQ(h.scrubs.size(), 1u);
    h.slider.selectRange(150, 1000);
    // A click on a frame outside both ranges clears the selection made just before.
    h.slider.selectRange(500, 1000);
    EXPECT_FALSE(h.slider.selectedId());
}

TEST(TrimSlider, GrabbingPrefersTheSelectionThenLeftEdges) {
    {
        // Both ranges have an edge at x 200. With nothing selected the grab goes to the earlier
        // one, and grabbing an edge also selects its range, which is how the test sees the choice.
        Host h(1000, {range(100, 200), range(200, 300)});
        h.drag(200, 200);
        EXPECT_EQ(h.slider.selectedId(), h.at(0).id);  // A's right edge
    }
    {
        Host h(1000, {range(100, 200), range(200, 300)});
        // Selecting the second range first turns the same press at 200 over to its left edge.
        h.slider.selectRange(250, 1000);
        h.slider.dragChanged({200, 0}, {200, 0}, {0, 0}, 1000);
        EXPECT_EQ(h.slider.dragEdge()->kind, TrimSliderModel::DragEdge::Kind::left);
        EXPECT_EQ(h.slider.dragEdge()->id, h.at(1).id);
    }
    {
        Host h(1000, {range(100, 200)});
        // The press is 11 points left of the edge at 100 and still grabs it. The next case presses
        // 12 points away and grabs nothing, so its drag must leave the range alone.
        h.slider.dragChanged({89, 0}, {89, 0}, {0, 0}, 1000);
        ASSERT_TRUE(h.slider.dragEdge());
        EXPECT_EQ(h.slider.dragEdge()->kind, TrimSliderModel::DragEdge::Kind::left);
    }
    {
        Host h(1000, {range(100, 200)});
        h.slider.dragChanged({88, 0}, {60, 0}, {-28, 0}, 1000);
        EXPECT_FALSE(h.slider.dragEdge());
        EXPECT_EQ(h.at(0).start, 100);
    }
}

TEST(TrimSlider, EdgesStopAtNeighboursAndMinimumLength) {
    Host h(1000, {range(100, 200), range(300, 400)});
    h.drag(300, 0);  // left edge of the second toward 0
    EXPECT_EQ(h.at(1).start, 200);
    EXPECT_EQ(h.scrubs.back(), 200);
    h.drag(200, 500);  // right edge of A runs into the second, now at 200
    EXPECT_EQ(h.at(0).end, 200);

    Host lone(1000, {range(100, 200)});
    lone.drag(200, 250);
    EXPECT_EQ(lone.at(0).end, 250);
    // A range's end is exclusive, so dragging it to 250 scrubs to 249, the last frame kept.
    EXPECT_EQ(lone.scrubs.back(), 249);
    lone.drag(100, 900);  // left edge past the end
    // The left edge stops two frames before the end: 250 - 2 = 248. The right edge below obeys the
    // same rule from the other side, 248 + 2 = 250, and at the far end stops at the clip's 1000
    // frames.
    EXPECT_EQ(lone.at(0).start, 248);
    lone.slider.moveRightEdge(lone.at(0).id, 0);
    EXPECT_EQ(lone.at(0).end, 250);  // at least two frames
    lone.slider.moveRightEdge(lone.at(0).id, 5000);
    EXPECT_EQ(lone.at(0).end, 1000);
}

TEST(TrimSlider, BodyDropsResolveOverlaps) {
    // The other range is {100, 200}, so R can rest at 50 on its left or at 200 on its right.
    // Dropped at 180 it goes to the nearer 200, but in a clip of 240 frames 200 + 50 does not fit
    // and it goes to 50. At 125 both places are 75 frames away and the left one wins. The last two
    // cases only meet the clip's ends, 0 and 1000 - 50.
    struct Case {
        qint64 total;
        qint64 dropAt;  // where R {0, 50} is let go
        qint64 start;
    } cases[] = {
        {1000, 180, 200}, {240, 180, 50}, {1000, 125, 50}, {1000, -500, 0}, {1000, 2000, 950}};
    for (const Case &c : cases) {
        Host h(c.total, {range(0, 50), range(100, 200)});
        // Drag R's body from frame 25 by the drop offset; the track is one point per frame.
        const double w = double(c.total);
        // Frame 25 is the middle of R, too far from either edge to grab one, so the body moves. R
        // starts at 0, so the translation equals the start at which it is dropped.
        h.slider.dragChanged({25, 0}, {25 + double(c.dropAt), 0}, {double(c.dropAt), 0}, w);
        h.slider.dragEnded();
        EXPECT_EQ(h.at(0).start, c.start) << c.total << " " << c.dropAt;
        EXPECT_EQ(h.at(0).length(), 50);
    }
    // No room on either side: left where dropped, clamped.
    Host h(120, {range(0, 50), range(10, 110)});
    // The left side would need a start of 10 - 50 = -40, and the right side an end of 110 + 50 =
    // 160 in a clip of 120.
    h.slider.resolveOverlaps(h.at(0).id);
    EXPECT_EQ(h.at(0).start, 0);
}

TEST(TrimSlider, AddRangeFindsTheFirstGap) {
    // A new range takes a tenth of the clip, 120 of 1200, but at least two frames: 15 frames give
    // 2, not 1. A shorter gap limits it, as with 100 to 105, and a gap of one frame is passed
    // over.
    struct Case {
        qint64 total;
        FrameRanges initial;
        qint64 start, end;  // -1: nothing added
    } cases[] = {
        {1200, {}, 0, 120},
        {1200, {range(0, 120)}, 120, 240},
        {15, {}, 0, 2},
        {2, {}, 0, 2},
        {1000, {range(50, 100)}, 0, 50},
        {1000, {range(0, 100), range(105, 900)}, 100, 105},
        {1000, {range(0, 100), range(101, 1000)}, -1, -1},
        {1000, {range(0, 500), range(200, 300)}, 300, 400},
    };
    for (const Case &c : cases) {
        Host h(c.total, c.initial);
        h.slider.addRange();
        if (c.start < 0) {
            EXPECT_EQ(h.ranges.size(), c.initial.size());
            EXPECT_TRUE(h.scrubs.empty());
            continue;
        }
        ASSERT_EQ(h.ranges.size(), c.initial.size() + 1);
        EXPECT_EQ(h.ranges.back().start, c.start);
        EXPECT_EQ(h.ranges.back().end, c.end);
        EXPECT_EQ(h.slider.selectedId(), h.ranges.back().id);
        EXPECT_EQ(h.scrubs, std::vector<qint64>{c.start});
    }
}

TEST(TrimSlider, ToolbarAndFrameFields) {
    Host h(1200);
    EXPECT_EQ(h.slider.summary(), "All 1200 frames");
    h.slider.addRange();
    h.slider.addRange();
    // The two adds lie end to end, 0 to 120 and 120 to 240. The second is the selected one, so
    // removing the selection leaves the first 120 frames.
    EXPECT_EQ(h.slider.summary(), "240 of 1200 frames (2 sections)");
    h.slider.removeSelectedRange(*h.slider.selectedId());
    EXPECT_FALSE(h.slider.selectedId());
    EXPECT_EQ(h.slider.summary(), "120 of 1200 frames (1 section)");
    h.slider.clearRanges();
    EXPECT_TRUE(h.ranges.isEmpty());
    EXPECT_EQ(h.scrubs.size(), 2u);  // only the adds scrubbed

    Host f(1000, {range(0, 100)});
    f.slider.selectRange(50, 1000);
    // Selecting the range scrubbed to its start; that entry is dropped so that the check below
    // sees only what typing does.
    f.scrubs.clear();
    // A number beyond the clip is accepted and clamped, while text that is no number is refused
    // and leaves the field's value as it was.
    EXPECT_TRUE(f.slider.commitEndText("5000"));
    EXPECT_EQ(f.at(0).end, 1000);
    f.slider.setSelectedEnd(100);
    f.slider.setSelectedStart(-10);
    EXPECT_EQ(f.at(0).start, 0);
    f.slider.setSelectedStart(99);
    EXPECT_EQ(f.at(0).start, 98);
    f.slider.setSelectedStart(0);
    f.slider.setSelectedEnd(1);
    EXPECT_EQ(f.at(0).end, 2);
    EXPECT_FALSE(f.slider.commitStartText("abc"));
    EXPECT_EQ(f.at(0).start, 0);
    EXPECT_TRUE(f.scrubs.empty());  // typed numbers do not scrub
    // A selection whose range left the list acts as none.
    f.ranges = {range(0, 10)};
    // range() makes a new id each time, so the id still selected matches nothing in the new list.
    EXPECT_FALSE(f.slider.selectedRange());
    f.slider.setSelectedStart(5);
    EXPECT_EQ(f.at(0).start, 0);
}

}  // namespace

namespace {

TEST(CompareDivider, ClampsAndStepsAndSurvivesZeroWidth) {
    CompareDivider d;
    EXPECT_EQ(d.accessibilityValue(), "50% original visible");
    d.dragTo(100, 400);
    EXPECT_EQ(d.fraction(), 0.25);
    EXPECT_EQ(d.accessibilityValue(), "25% original visible");
    d.dragTo(-30, 400);
    EXPECT_EQ(d.fraction(), CompareDivider::kMin);
    d.dragTo(900, 400);
    EXPECT_EQ(d.fraction(), CompareDivider::kMax);
    // The divider stands at kMax here and not at its initial half, so a reset to the middle would
    // show as well as a move.
    d.dragTo(10, 0);  // no width: no division, no change
    EXPECT_EQ(d.fraction(), CompareDivider::kMax);
    // Two dividers, so that each starts from the middle and five steps must cover the whole way to
    // its own limit.
    CompareDivider up, down;
    for (int i = 0; i < 5; ++i) {
        up.increment();
        down.decrement();
    }
    EXPECT_EQ(up.fraction(), CompareDivider::kMax);
    EXPECT_EQ(down.fraction(), CompareDivider::kMin);
}

}  // namespace
