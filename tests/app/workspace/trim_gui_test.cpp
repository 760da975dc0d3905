// The trim section: the multi-range slider driven with the pointer and the
// keyboard over a session's ranges, its toolbar and frame fields, and the
// scrub thumbnail the engine answers with.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include "app/workspace/trim/ScrubThumbnail.h"
#include "app/workspace/trim/TrimSection.h"
#include "app/workspace/trim/TrimSlider.h"
#include "app/workspace/trim/TrimToolbar.h"
#include "app/workspace/trim/TrimTrack.h"
#include "tests/app/ui/gui_app.h"
#include "tests/app/workspace/model_rig.h"

namespace {

// One point per frame: a clip of 1000 frames on a track 1000 points wide.
class TrimTest : public ::testing::Test {
  protected:
    TrimTest() : rig(1000) {
        guiApp();
        rig.loadClip();
        section = std::make_unique<TrimSection>(rig.model.get());
        section->setFixedWidth(1000);
        section->show();
        QCoreApplication::processEvents();
    }
    TrimTrack *track() const { return section->slider()->track(); }
    TrimToolbar *bar() const { return section->slider()->toolbar(); }
    void setRanges(const FrameRanges &r) { rig.model->trim().setSelectedRanges(r); }
    const FrameRanges &ranges() const { return rig.model->trim().selectedRanges(); }
    // A drag from one x to another along the middle of the track.
    void drag(int fromX, int toX) {
        const int y = 16;
        QTest::mousePress(track(), Qt::LeftButton, {}, QPoint(fromX, y));
        QTest::mouseMove(track(), QPoint((fromX + toX) / 2, y));
        QTest::mouseMove(track(), QPoint(toX, y));
        QTest::mouseRelease(track(), Qt::LeftButton, {}, QPoint(toX, y));
    }
    void click(int x) { QTest::mouseClick(track(), Qt::LeftButton, {}, QPoint(x, 16)); }

    ModelRig rig;
    std::unique_ptr<TrimSection> section;
};

TEST_F(TrimTest, EdgeDragsStopAtNeighboursAndScrub) {
    ASSERT_EQ(track()->width(), 1000);
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    setRanges({{a, 100, 200}});
    // The right edge of a lone range to frame 250 scrubs to its last frame.
    drag(200, 250);
    EXPECT_EQ(ranges()[0].end, 250);
    EXPECT_EQ(rig.model->trim().scrubFrame(), 249);
    EXPECT_EQ(rig.actions.scrubRequests.back(), 249);
    EXPECT_EQ(section->thumbnail()->frameLabel()->text(), "Frame 249");
    EXPECT_TRUE(section->thumbnailRow()->isHidden()) << "the picture waits for the engine";
    rig.engine().setScrubThumbnail(solidImage(64, 36, 90, 90, 90));
    EXPECT_FALSE(section->thumbnailRow()->isHidden());

    // A left edge dragged towards 0 stops at its neighbour's end; a right
    // edge at its neighbour's start; neither goes below two frames.
    setRanges({{a, 100, 200}, {b, 300, 400}});
    drag(300, 20);
    EXPECT_EQ(ranges()[1].start, 200);
    EXPECT_EQ(rig.model->trim().scrubFrame(), 200);
    setRanges({{a, 100, 200}, {b, 300, 400}});
    drag(200, 500);
    EXPECT_EQ(ranges()[0].end, 300);
    drag(300, 10);  // a's right edge is still selected first at 300
    EXPECT_EQ(ranges()[0].end, 102);
}

TEST_F(TrimTest, BodyDropMovesOffTheRangeBelowOnTheNearerSide) {
    const QUuid r = QUuid::createUuid(), a = QUuid::createUuid();
    setRanges({{r, 0, 50}, {a, 100, 200}});
    // Grab R in its middle and let go with it at {180, 230}.
    drag(25, 205);
    EXPECT_EQ(ranges()[0].start, 200);
    EXPECT_EQ(ranges()[0].end, 250);
    EXPECT_EQ(ranges()[1].start, 100) << "the range below stays";
    // A tie goes before: let go at {125, 175}.
    setRanges({{r, 0, 50}, {a, 100, 200}});
    drag(25, 150);
    EXPECT_EQ(ranges()[0].start, 50);
    EXPECT_EQ(ranges()[0].end, 100);
    // Past the end the length never changes.
    drag(75, 5000);
    EXPECT_EQ(ranges()[0].start, 950);
    EXPECT_EQ(ranges()[0].end, 1000);
}

TEST_F(TrimTest, ClicksSelectDeselectAndShowFrameFields) {
    const QUuid a = QUuid::createUuid();
    setRanges({{a, 100, 300}});
    EXPECT_TRUE(bar()->frameFields()->isHidden());
    click(150);
    ASSERT_EQ(section->slider()->model().selectedId(), a);
    EXPECT_EQ(rig.actions.scrubRequests.back(), 100);
    EXPECT_FALSE(bar()->frameFields()->isHidden());
    EXPECT_FALSE(bar()->removeButton()->isHidden());
    EXPECT_EQ(bar()->inField()->text(), "100");
    EXPECT_EQ(bar()->lengthLabel()->text(), "200 frames");
    const auto scrubs = rig.actions.scrubRequests.size();
    click(150);  // the selected range again: deselected, no scrub
    EXPECT_FALSE(section->slider()->model().selectedId().has_value());
    EXPECT_EQ(rig.actions.scrubRequests.size(), scrubs);
    EXPECT_TRUE(bar()->frameFields()->isHidden());
    click(150);
    click(600);  // empty track
    EXPECT_FALSE(section->slider()->model().selectedId().has_value());
}

TEST_F(TrimTest, TypedFrameNumbersAreClampedToTheRange) {
    const QUuid a = QUuid::createUuid();
    setRanges({{a, 0, 100}});
    click(50);
    struct Case {
        bool in;
        QString typed;
        qint64 start, end;
    } cases[] = {
        {false, "5000", 0, 1000}, {true, "-10", 0, 1000},   {true, "999", 998, 1000},
        {false, "1", 998, 1000},  {true, "abc", 998, 1000}, {true, "0", 0, 1000},
    };
    for (const Case &c : cases) {
        QLineEdit *f = c.in ? bar()->inField() : bar()->outField();
        f->setFocus();
        f->selectAll();
        QTest::keyClicks(f, c.typed);
        QTest::keyClick(f, Qt::Key_Return);
        EXPECT_EQ(ranges()[0].start, c.start) << c.typed.toStdString();
        EXPECT_EQ(ranges()[0].end, c.end) << c.typed.toStdString();
        // The field shows the stored value again, unparseable text included.
        EXPECT_EQ(f->text(), QLocale().toString(c.in ? c.start : c.end)) << c.typed.toStdString();
    }
}

TEST_F(TrimTest, ToolbarAddsRemovesAndClears) {
    ModelRig rig1200(1200);
    rig1200.loadClip();
    TrimSection s(rig1200.model.get());
    s.setFixedWidth(600);
    s.show();
    TrimToolbar *t = s.slider()->toolbar();
    EXPECT_EQ(t->summary()->text(), "All 1200 frames");
    EXPECT_TRUE(t->clearButton()->isHidden());
    EXPECT_TRUE(t->removeButton()->isHidden());
    QTest::mouseClick(t->addButton(), Qt::LeftButton);
    QTest::mouseClick(t->addButton(), Qt::LeftButton);
    QTest::mouseClick(t->addButton(), Qt::LeftButton);
    const FrameRanges &r = rig1200.model->trim().selectedRanges();
    ASSERT_EQ(r.size(), 3);
    EXPECT_EQ(r[1].start, 120);
    EXPECT_EQ(r[2].end, 360);
    EXPECT_EQ(rig1200.actions.scrubRequests.back(), 240);
    EXPECT_EQ(t->summary()->text(), "360 of 1200 frames (3 sections)");
    EXPECT_EQ(t->inField()->text(), "240");

    QTest::mouseClick(t->removeButton(), Qt::LeftButton);
    EXPECT_EQ(r.size(), 2);
    EXPECT_TRUE(t->removeButton()->isHidden());
    EXPECT_TRUE(t->frameFields()->isHidden());
    const double scrub = rig1200.model->trim().scrubFrame();
    QTest::mouseClick(t->clearButton(), Qt::LeftButton);
    EXPECT_TRUE(r.isEmpty());
    EXPECT_TRUE(t->clearButton()->isHidden());
    EXPECT_EQ(t->summary()->text(), "All 1200 frames");
    EXPECT_EQ(rig1200.model->trim().scrubFrame(), scrub) << "clearing does not scrub";
}

TEST_F(TrimTest, ShownForClipsOfTwoFramesAndMore) {
    ModelRig two(2);
    two.loadClip();
    TrimSection s(two.model.get());
    QTest::mouseClick(s.slider()->toolbar()->addButton(), Qt::LeftButton);
    ASSERT_EQ(two.model->trim().selectedRanges().size(), 1);
    EXPECT_EQ(two.model->trim().selectedRanges()[0].start, 0);
    EXPECT_EQ(two.model->trim().selectedRanges()[0].end, 2);
}

}  // namespace
