/*
 * Exercises a ring of nine formats that is turned by keys, drags, taps and scrolling. Each test
 * works on fresh Hub objects, which tie a carousel to a clock moved by hand and collect the names
 * it announces. Input goes straight into the carousel's handlers, and the outcome is read back as
 * the front format, the angle or the computed placements, so nothing has to be drawn. Delayed
 * work, such as handing over a choice or releasing the scroll lock, runs only inside the clock's
 * advance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "app/workspace/model/FormatCarousel.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Time moves only when a test says so; due actions run in time order.
class ManualClock : public CarouselClock {
  public:
    double now() const override { return t_; }
    // Callbacks are filed under their absolute due time, and equal times keep the order they were
    // added in. The context object is ignored, so a callback is not dropped when that object dies;
    // the clock must not be advanced after that.
    void after(double seconds, QObject *, std::function<void()> fn) override {
        due_.emplace(t_ + seconds, std::move(fn));
    }
    // Time jumps to the end first, so a callback sees the final time, and a delay it asks for
    // counts from there.
    void advance(double seconds) {
        t_ += seconds;
        // The small margin lets an action run when adding up several steps leaves the time a
        // rounding error short.
        while (!due_.empty() && due_.begin()->first <= t_ + 1e-12) {
            // The entry is moved out and erased before the call, because fn may add new entries
            // and change which one comes first.
            auto fn = std::move(due_.begin()->second);
            due_.erase(due_.begin());
            fn();
        }
    }

  private:
    double t_ = 0;
    std::multimap<double, std::function<void()>> due_;
};

// The clock is declared before the carousel that holds its address, so it is built first and
// destroyed last. The connection captures this, so a Hub must stay where it was built.
struct Hub {
    ManualClock clock;
    FormatCarousel c{&clock};
    std::vector<QString> chosen;
    Hub() {
        QObject::connect(&c, &FormatCarousel::formatChosen,
                         [this](const FormatItem &f) { chosen.push_back(f.name); });
    }
    QString front() const { return c.selectedFormat().name; }
    // Includes a drag in progress. An orb that has no placement counts as not in front.
    bool inFront(int i) const {
        for (const OrbPlacement &p : c.placements(c.rotationAngle() + c.dragOffset(), 0, 1))
            if (p.index == i) return p.inFront;
        return false;
    }
};

TEST(FormatCarousel, CatalogueInDisplayOrder) {
    const auto &all = FormatItem::allFormats();
    ASSERT_EQ(all.size(), 9u);
    const char *names[] = {"ProRes RAW", "Blackmagic RAW", "ARRIRAW",   "RED R3D",   "CinemaDNG",
                           "Canon CRM",  "Nikon N-RAW",    "GoPro RAW", "Z CAM ZRAW"};
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].name, names[i]);
        EXPECT_TRUE(all[i].isActive);
        EXPECT_EQ(all[i].needsSDK, i == 3 || i == 6) << i;
    }
    EXPECT_EQ(all[3].initials, "R3D");
    EXPECT_EQ(all[0].imageName, "LogoProRes");
    EXPECT_DOUBLE_EQ(all[6].color.g, 0.82);
    // The same address on a second call shows that the list is built once and shared.
    EXPECT_EQ(&FormatItem::allFormats(), &all);
}

TEST(FormatCarousel, RestingRingDrawsFiveOrbsFrontLast) {
    Hub h;
    // One step is a ninth of a full turn, 2 * pi / 9 or 40 degrees.
    EXPECT_NEAR(h.c.step(), 0.6981317, 1e-7);
    EXPECT_EQ(h.front(), "ProRes RAW");
    std::vector<int> vis = h.c.visibleOrbIndices();
    ASSERT_EQ(vis.size(), 5u);
    // The front orb and two on either side, at 40 and 80 degrees; 7 and 8 are the left side,
    // reached by wrapping round below 0.
    EXPECT_EQ(std::set<int>(vis.begin(), vis.end()), (std::set<int>{7, 8, 0, 1, 2}));
    EXPECT_EQ(vis.back(), 0);
    // The back pair first, then the neighbours, by their computed cosines.
    EXPECT_TRUE((vis[0] == 2 || vis[0] == 7) && (vis[1] == 2 || vis[1] == 7));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(h.inFront(i), i == 8 || i == 0 || i == 1) << i;
}

TEST(FormatCarousel, GeometryAtRest) {
    Hub h;
    const auto ps = h.c.placements(0.0, 0.0, 1.0);
    const OrbPlacement &front = ps.back();
    EXPECT_EQ(front.index, 0);
    EXPECT_DOUBLE_EQ(front.x, 0.0);
    EXPECT_NEAR(front.y, 0.0, 1e-12);
    EXPECT_DOUBLE_EQ(front.scale, 1.0);
    EXPECT_DOUBLE_EQ(front.opacity, 1.0);
    EXPECT_DOUBLE_EQ(front.z, 100.0);
    const auto one = *std::find_if(ps.begin(), ps.end(), [](auto &p) { return p.index == 1; });
    // Maps the cosine from -1..1 to a depth of 0..1. For the neighbour at 40 degrees the formulas
    // below give x near 115.7, y near 0.52, scale near 0.947 and opacity near 0.924.
    const double d = (std::cos(2 * kPi / 9) + 1) / 2;  // 0.883
    EXPECT_NEAR(one.depth, d, 1e-12);
    EXPECT_NEAR(one.x, std::sin(2 * kPi / 9) * 180.0, 1e-9);
    EXPECT_NEAR(one.y, 3 * std::sin(2 * kPi / 9) - 12 * (1 - d), 1e-9);
    EXPECT_NEAR(one.scale, 0.55 + 0.45 * d, 1e-12);
    EXPECT_NEAR(one.opacity, 0.35 + 0.65 * d, 1e-12);
    // Bobbing: a quarter period later the front orb sits 3 points lower.
    EXPECT_NEAR(h.c.placements(0.0, 0.75, 1.0).back().y, 3.0, 1e-9);
}

TEST(FormatCarousel, KeysStepThroughTheFormatsInOrder) {
    struct Case {
        std::vector<FormatCarousel::Key> keys;
        const char *front;
    };
    using K = FormatCarousel::Key;
    // Left from index 0 wraps to the last format, and nine steps make a full turn back to the
    // first.
    const Case cases[] = {
        {{K::Left}, "Z CAM ZRAW"},
        {{K::Right}, "Blackmagic RAW"},
        {{K::D, K::D, K::D}, "RED R3D"},
        {{K::A, K::A}, "GoPro RAW"},
        {{K::Right, K::Right, K::Left}, "Blackmagic RAW"},
        {std::vector<K>(9, K::D), "ProRes RAW"},
    };
    for (const Case &c : cases) {
        Hub h;
        for (K k : c.keys) EXPECT_TRUE(h.c.handleKey(k));
        EXPECT_EQ(h.front(), c.front);
    }
}

TEST(FormatCarousel, StepAsksForItsSpring) {
    Hub h;
    std::vector<CarouselMotion> motions;
    QObject::connect(&h.c, &FormatCarousel::rotationChanged,
                     [&](CarouselMotion m) { motions.push_back(m); });
    h.c.stepCarousel(+1);
    ASSERT_EQ(motions.size(), 1u);
    EXPECT_EQ(motions[0], (CarouselMotion{CarouselMotion::Kind::Spring, 0.35, 0.8}));
    // Stepping forward lowers the angle: the next format sits at +40 degrees and has to come back
    // to 0.
    EXPECT_NEAR(h.c.rotationAngle(), -h.c.step(), 1e-12);
}

TEST(FormatCarousel, DragSnapsToTheNearestFormat) {
    struct Case {
        double points;
        const char *during;
        const char *after;
    };
    // 120 points turn the ring by one radian, so half a step, 0.349 rad, takes about 41.9 points.
    // -200 points are 2.39 steps and round to 2, which is ARRIRAW.
    const Case cases[] = {
        {60, "Z CAM ZRAW", "Z CAM ZRAW"},  // 0.5 rad: past half a step
        {41, "ProRes RAW", "ProRes RAW"},  // 0.34 rad: back
        {-60, "Blackmagic RAW", "Blackmagic RAW"},
        {-200, "ARRIRAW", "ARRIRAW"},  // 1.67 rad: 2.39 steps
    };
    for (const Case &c : cases) {
        Hub h;
        // The handler takes the whole distance since the drag began, not an increment. If calls
        // were summed, 41 points would count as 61.5 and wrongly pass the half step.
        h.c.handleDragChanged(c.points / 2);
        h.c.handleDragChanged(c.points);
        EXPECT_EQ(h.front(), c.during) << c.points;
        h.c.handleDragEnded();
        EXPECT_EQ(h.c.dragOffset(), 0.0);
        EXPECT_EQ(h.front(), c.after) << c.points;
        // After the snap the angle must be a whole number of steps, otherwise the ring would rest
        // between two formats.
        const double steps = h.c.rotationAngle() / h.c.step();
        EXPECT_NEAR(steps, std::round(steps), 1e-9) << c.points;
    }
}

TEST(FormatCarousel, TapsZoomTheFrontTurnTheRest) {
    {  // the neighbour at 40 degrees counts as in front: zoom and choose it
        Hub h;
        h.c.handleOrbTap(1, true);
        EXPECT_EQ(h.c.zoomingIndex(), 1);
        EXPECT_EQ(h.c.zoomScale(), 12.0);
        // 0.49 and then 0.51 enclose the half second between the tap and the announcement of the
        // choice.
        h.clock.advance(0.49);
        EXPECT_TRUE(h.chosen.empty());
        h.clock.advance(0.02);
        EXPECT_EQ(h.chosen, std::vector<QString>{"Blackmagic RAW"});
    }
    {  // at 80 degrees it only turns to the front
        Hub h;
        h.c.handleOrbTap(2, false);
        EXPECT_FALSE(h.c.zoomingIndex());
        EXPECT_EQ(h.front(), "ARRIRAW");
    }
    {  // index 7 from the start: the short way, +80 degrees
        Hub h;
        h.c.bringToFront(7);
        // Two steps one way instead of seven the other, -280 degrees.
        EXPECT_NEAR(h.c.rotationAngle(), 2 * h.c.step(), 1e-9);
        EXPECT_EQ(h.c.selectedIndex(), 7);
    }
}

TEST(FormatCarousel, ScrollStepsOncePerLockAndNeedsMoreThanFifteen) {
    Hub h;
    h.c.handleScroll(10);
    EXPECT_EQ(h.front(), "ProRes RAW");
    // Now 20 in total, which is more than 15: one step is taken and the sum starts again from 0.
    h.c.handleScroll(10);
    EXPECT_EQ(h.front(), "Z CAM ZRAW");  // positive: the previous format
    EXPECT_EQ(h.c.scrollAccumulator(), 0.0);
    EXPECT_TRUE(h.c.isScrolling());
    h.c.handleScroll(40);  // dropped, not gathered
    EXPECT_EQ(h.c.scrollAccumulator(), 0.0);
    h.clock.advance(0.3);
    EXPECT_FALSE(h.c.isScrolling());
    h.c.handleScroll(-7.5);
    h.c.handleScroll(-7.5);  // exactly 15: no step, kept for later
    EXPECT_EQ(h.front(), "Z CAM ZRAW");
    EXPECT_EQ(h.c.scrollAccumulator(), -15.0);
    // Adds to the -15 that was kept, and -15.5 is enough for a step forward.
    h.c.handleScroll(-0.5);
    EXPECT_EQ(h.front(), "ProRes RAW");
}

TEST(FormatCarousel, ZoomFreezesKeysUntilCancelled) {
    Hub h;
    EXPECT_TRUE(h.c.handleKey(FormatCarousel::Key::D));  // Blackmagic in front
    EXPECT_TRUE(h.c.handleKey(FormatCarousel::Key::D));
    EXPECT_TRUE(h.c.handleKey(FormatCarousel::Key::D));  // RED R3D
    EXPECT_TRUE(h.c.handleKey(FormatCarousel::Key::Return));
    EXPECT_EQ(h.c.zoomingIndex(), 3);  // a format that needs a kit zooms too
    // While zoomed the key is still reported as handled, yet the ring does not turn.
    EXPECT_TRUE(h.c.handleKey(FormatCarousel::Key::Right));
    EXPECT_EQ(h.front(), "RED R3D");
    const auto ps = h.c.placements(h.c.rotationAngle(), 0, 12.0);
    for (const OrbPlacement &p : ps) EXPECT_EQ(p.opacity, p.index == 3 ? 1.0 : 0.0);
    EXPECT_EQ(ps.back().index, 3);
    EXPECT_DOUBLE_EQ(ps.back().scale, 12.0);
    // The veil grows with the scale: 3 gives a half and 5 gives full cover, as (scale - 1) / 4
    // would.
    EXPECT_DOUBLE_EQ(h.c.veilOpacity(5.0), 1.0);
    EXPECT_DOUBLE_EQ(h.c.veilOpacity(3.0), 0.5);
    h.clock.advance(0.5);
    EXPECT_EQ(h.chosen, std::vector<QString>{"RED R3D"});

    // The owner refused the choice: the ring is usable again.
    h.c.cancelZoom();
    EXPECT_FALSE(h.c.zoomingIndex());
    EXPECT_EQ(h.c.zoomScale(), 1.0);
    EXPECT_EQ(h.c.veilOpacity(1.0), 0.0);
    h.c.handleKey(FormatCarousel::Key::Right);
    EXPECT_EQ(h.front(), "CinemaDNG");
}

TEST(FormatCarousel, CancelledZoomHandsNothingOver) {
    Hub h;
    h.c.zoomAndSelect(4);
    h.clock.advance(0.2);
    h.c.cancelZoom();
    // ManualClock cannot withdraw an action, so the one due at 0.5 still runs here; the carousel
    // itself has to notice that its zoom was cancelled.
    h.clock.advance(1.0);
    EXPECT_TRUE(h.chosen.empty());
}

}  // namespace
