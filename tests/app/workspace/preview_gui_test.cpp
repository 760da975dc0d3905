// The preview pane, its compare view and scopes, and the LUT section, over a
// real session model whose engine pictures the test publishes.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <cmath>

#include "app/ui/Dialogs.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/SegmentedControl.h"
#include "app/workspace/FittedImage.h"
#include "app/workspace/model/LutApplier.h"
#include "app/workspace/preview/CompareView.h"
#include "app/workspace/preview/PreviewImageArea.h"
#include "app/workspace/preview/PreviewPane.h"
#include "app/workspace/preview/ScopeView.h"
#include "app/workspace/sidebar/LutSection.h"
#include "app/workspace/trim/TrimTrack.h"
#include "tests/app/ui/gui_app.h"
#include "tests/app/workspace/model_rig.h"
#include "tests/fixtures/app/qt_app.h"

namespace {

// Answers the file panel with a chosen path.
class ChosenFile : public ui::Dialogs {
  public:
    QString path;
    int asked = 0;
    void chooseFile(QWidget *, const QString &, const QStringList &,
                    std::function<void(QString)> chosen) override {
        ++asked;
        // Answers before chooseFile() returns, so the load has been started by the time a test's
        // click is over. An empty path plays a cancelled panel.
        chosen(path);
    }
};

bool finite(const QRectF &r) {
    return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) &&
           std::isfinite(r.height());
}

class PreviewPaneTest : public ::testing::Test {
  protected:
    // Qt needs its application object before the first widget, and the test bodies build widgets
    // right away.
    void SetUp() override { guiApp(); }
};

TEST_F(PreviewPaneTest, GenerateFollowsInputAndPassesFrameAndSettings) {
    ModelRig rig(100);
    PreviewPane pane(rig.model.get());
    pane.resize(600, 500);
    pane.show();
    EXPECT_FALSE(pane.generateButton()->isEnabled());
    EXPECT_TRUE(pane.frameRow()->isHidden());

    rig.loadClip();
    rig.model->setWindowSize(11.0);
    rig.model->setStrength(1.2f);
    ASSERT_TRUE(pane.generateButton()->isEnabled());
    ASSERT_FALSE(pane.frameRow()->isHidden());
    // Frames count from 0, so a clip of 100 ends at 99.
    EXPECT_EQ(pane.frameSlider()->maximum(), 99);
    EXPECT_EQ(pane.frameLabel()->text(), "0/99");
    pane.frameSlider()->setValue(42);
    EXPECT_EQ(pane.frameLabel()->text(), "42/99");
    QTest::mouseClick(pane.generateButton(), Qt::LeftButton);
    // The click only records the request; no picture follows until the test publishes one. This
    // lets the test look at the states in between.
    ASSERT_EQ(rig.actions.previews.size(), 1u);
    EXPECT_EQ(rig.actions.previews[0].frame, 42);
    // The model was given 11.0, and the engine receives a whole number of frames.
    EXPECT_EQ(rig.actions.previews[0].window, 11);
    EXPECT_EQ(rig.actions.previews[0].strength, 1.2f);

    // While the engine renders, "Generating..." stands in for the button.
    rig.engine().setPreviewLoading(true);
    EXPECT_TRUE(pane.generateButton()->isHidden());
    EXPECT_FALSE(pane.loadingRow()->isHidden());
    EXPECT_EQ(pane.loadingText(), "Generating...");
    // A render waiting for another job's use of the core says so.
    rig.engine().setPreviewWaiting(true);
    EXPECT_EQ(pane.loadingText(), "Waiting for another job to finish...");
    rig.engine().setPreviewWaiting(false);
    EXPECT_EQ(pane.loadingText(), "Generating...");
    rig.engine().setPreviewLoading(false);
    EXPECT_FALSE(pane.generateButton()->isHidden());
}

// A loaded clip shows its first frame as shot before anything is rendered,
// and a picture of another frame than the slider's is marked as such.
TEST_F(PreviewPaneTest, FrameAsShotFirstAndAStalePictureIsMarked) {
    ModelRig rig(100);
    PreviewPane pane(rig.model.get());
    pane.resize(600, 500);
    pane.show();
    rig.loadClip();
    EXPECT_TRUE(pane.imageArea()->isHidden());
    EXPECT_TRUE(pane.noteLabel()->isHidden());
    FrameImage shot{16, 9, QByteArray(16 * 9 * 4, char(120))};
    // Only the original is published, as there is no render yet. That is enough to show the image
    // area, but not to compare, and the note says which frame it is.
    rig.engine().setOriginalPreviewImage(shot);
    EXPECT_FALSE(pane.imageArea()->isHidden());
    EXPECT_FALSE(pane.imageArea()->comparing());
    EXPECT_FALSE(pane.noteLabel()->isHidden());
    EXPECT_EQ(pane.noteLabel()->text(), PreviewPane::sourceNote(0));

    // Moving the slider renders nothing, so the picture is still frame 0 and the note changes
    // instead.
    pane.frameSlider()->setValue(42);
    EXPECT_EQ(pane.noteLabel()->text(), PreviewPane::staleNote(0, 42));
    EXPECT_EQ(pane.noteLabel()->text(),
              "This is frame 0, not the chosen frame 42: Generate renders frame 42.");
    QTest::mouseClick(pane.generateButton(), Qt::LeftButton);
    // While the render is on its way the frame as shot stays, still said to
    // be frame 0.
    rig.engine().setPreviewLoading(true);
    EXPECT_FALSE(pane.imageArea()->isHidden());
    // The request for frame 42 does not yet change which frame the picture is said to show; that
    // happens only when the rendered pictures have arrived.
    EXPECT_EQ(rig.model->preview().previewFrame(), 0);
    EXPECT_EQ(pane.noteLabel()->text(), PreviewPane::staleNote(0, 42));
    rig.engine().setPreviewImage(shot);
    rig.engine().setOriginalPreviewImage(shot);
    rig.engine().setPreviewLoading(false);
    EXPECT_EQ(rig.model->preview().previewFrame(), 42);
    EXPECT_TRUE(pane.noteLabel()->isHidden()) << pane.noteLabel()->text().toStdString();
    EXPECT_TRUE(pane.imageArea()->comparing());
    // The note depends on slider and picture together: one step away brings it back, and returning
    // to 42 hides it without a new render.
    pane.frameSlider()->setValue(43);
    EXPECT_EQ(pane.noteLabel()->text(), PreviewPane::staleNote(42, 43));
    pane.frameSlider()->setValue(42);
    EXPECT_TRUE(pane.noteLabel()->isHidden());
}

TEST_F(PreviewPaneTest, FrameRowNeedsTwoFrames) {
    for (int count : {1, 2}) {
        ModelRig rig(count);
        rig.loadClip();
        // The pane is built after the clip is loaded, so it must take its state from the model at
        // once and not wait for a change. It is declared after the rig and so is destroyed before
        // the model it points to.
        PreviewPane pane(rig.model.get());
        EXPECT_EQ(pane.frameRow()->isHidden(), count < 2) << count;
        if (count == 2) {
            EXPECT_EQ(pane.frameSlider()->maximum(), 1);
            EXPECT_EQ(pane.frameLabel()->text(), "0/1");
        }
    }
}

TEST_F(PreviewPaneTest, SingleImageThenCompareAndDividerPercentage) {
    ModelRig rig;
    rig.loadClip();
    PreviewPane pane(rig.model.get());
    pane.resize(600, 500);
    pane.show();
    PreviewImageArea *area = pane.imageArea();
    EXPECT_TRUE(area->isHidden()) << "no picture, no image area";

    // A denoised picture alone is shown singly; the comparison starts when the original joins it.
    rig.engine().setPreviewImage(solidImage(160, 90, 200, 10, 10));
    ASSERT_FALSE(area->isHidden());
    EXPECT_FALSE(area->comparing());
    rig.engine().setOriginalPreviewImage(solidImage(160, 90, 10, 10, 200));
    ASSERT_TRUE(area->comparing());
    CompareView *cv = area->compareView();
    EXPECT_EQ(cv->accessibilityValue(), "50% original visible");
    // The compare view has the picture's aspect ratio.
    EXPECT_NEAR(double(cv->width()) / cv->height(), 16.0 / 9.0, 0.02);

    QTest::mousePress(cv, Qt::LeftButton, {}, QPoint(cv->width() / 4, cv->height() / 2));
    QTest::mouseRelease(cv, Qt::LeftButton, {}, QPoint(cv->width() / 4, cv->height() / 2));
    // The expected value repeats the widget's steps: the pixel is a whole number and the
    // percentage is cut, not rounded. A view 402 wide would be pressed at 100, and 24.87 would
    // read as 24%.
    EXPECT_EQ(
        cv->accessibilityValue(),
        QString("%1% original visible").arg(int(double(cv->width() / 4) / cv->width() * 100)));
    // Past the edges the divider keeps 5% of either side.
    QTest::mousePress(cv, Qt::LeftButton, {}, QPoint(1, 5));
    // Built by hand to give a position outside the widget while the left button is held. A move
    // event names no button of its own, so the held one is passed only in the set of buttons.
    QMouseEvent move(QEvent::MouseMove, QPointF(-50, 5), cv->mapToGlobal(QPointF(-50, 5)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(cv, &move);
    EXPECT_EQ(cv->dividerFraction(), 0.05);
    QAccessibleInterface *acc = QAccessible::queryAccessibleInterface(cv);
    ASSERT_NE(acc, nullptr);
    // A screen reader must get the clamped value too.
    EXPECT_EQ(acc->text(QAccessible::Value), "5% original visible");
    // Arrow keys are the adjustable action: five steps reach the far end.
    for (int i = 0; i < 12; ++i) QTest::keyClick(cv, Qt::Key_Right);
    EXPECT_EQ(cv->dividerFraction(), 0.95);

    // A new render takes the compare view away; it comes back in the middle.
    rig.publishPreview(solidImage(160, 90, 200, 10, 10), solidImage(160, 90, 10, 10, 200));
    EXPECT_TRUE(area->comparing());
    // The divider was left at 0.95, so 0.5 shows that it was reset. The same view is used again:
    // `cv` still points to it after both pictures were cleared and replaced.
    EXPECT_EQ(cv->dividerFraction(), 0.5);
}

TEST_F(PreviewPaneTest, ScopeSwitchModeAndRedraw) {
    ModelRig rig;
    rig.loadClip();
    PreviewPane pane(rig.model.get());
    pane.resize(600, 500);
    pane.show();
    // Switched on before any render: the picker shows, nothing else.
    QTest::mouseClick(pane.scopeToggle(), Qt::LeftButton);
    EXPECT_TRUE(rig.model->preview().scopeEnabled());
    EXPECT_FALSE(pane.modePicker()->isHidden());
    EXPECT_EQ(pane.scopeToggle()->accessibleName(), "Hide video scope");
    EXPECT_TRUE(pane.imageArea()->isHidden());

    rig.publishPreview(bandsImage(320, 180, {0x000000, 0x404040, 0x808080, 0xffffff}));
    // The scope is measured in the background, so its data must not be read before this returns.
    ASSERT_TRUE(rig.settle());
    ScopeView *scope = pane.imageArea()->scopeView();
    ASSERT_FALSE(scope->isHidden());
    ASSERT_TRUE(scope->data().has_value());
    EXPECT_EQ(scope->data(), rig.model->preview().scopeData());
    // Along the bottom of the image area, inset 8 points.
    EXPECT_EQ(scope->geometry().bottom() + 1, pane.imageArea()->height() - 8);
    EXPECT_EQ(scope->width(), pane.imageArea()->width() - 16);
    // Kept to prove that the mode switch below changes the drawing and not just the mode.
    const QImage histogram = scope->grab().toImage();

    QTest::mouseClick(pane.modePicker(), Qt::LeftButton, {},
                      pane.modePicker()->segmentRect(1).center());
    EXPECT_EQ(rig.model->preview().scopeMode(), ScopeMode::waveform);
    EXPECT_FALSE(rig.model->backgroundBusy()) << "a mode switch measures nothing again";
    EXPECT_EQ(scope->accessibleName(), "Waveform scope");
    EXPECT_NE(scope->grab().toImage(), histogram);

    QTest::mouseClick(pane.scopeToggle(), Qt::LeftButton);
    EXPECT_TRUE(scope->isHidden());
    EXPECT_TRUE(pane.modePicker()->isHidden());
}

TEST_F(PreviewPaneTest, ScopeDrawingFollowsTheMeasurement) {
    guiApp();
    // One column, every pixel at luma level 64: one band at full 60% opacity.
    ScopeData d;
    d.waveformColumns = {std::vector<std::uint8_t>(10, 64)};
    ScopeView v;
    // The view is never shown or resized; its geometry functions take the size as an argument, so
    // the numbers below do not depend on a layout.
    v.setData(d);
    const QSizeF size(300, 120);
    const auto bands = v.waveformBands(size);
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_NEAR(bands[0].opacity, 0.6, 1e-6);
    // Levels run upwards over 95% of the height above a margin of 2.5%: 120 - 28.61 - 3 - 0.5 puts
    // the top at about 87.89. The half point centres a band one point high on its level.
    EXPECT_DOUBLE_EQ(bands[0].rect.top(), 120 - (64 / 255.0) * 0.95 * 120 - 0.025 * 120 - 0.5);
    // A tenth of the width is left free on either side, and the single column fills the 240 points
    // between.
    EXPECT_DOUBLE_EQ(bands[0].rect.left(), 30.0);
    EXPECT_DOUBLE_EQ(bands[0].rect.width(), 240.0);
    // A level under a third of its column's largest count is drawn fainter.
    d.waveformColumns = {{10, 10, 10, 10, 10, 10, 10, 10, 10, 200}};
    v.setData(d);
    const auto two = v.waveformBands(size);
    ASSERT_EQ(two.size(), 2u);
    // The column holds level 10 nine times and level 200 once. The full band has 0.6; the other
    // has 1/9 of the largest count, times 3, times 0.6, which is 0.2. Checking the sum of 0.8
    // leaves the order of the bands open.
    EXPECT_NEAR(two[0].opacity + two[1].opacity, 0.6 + float(1.0 / 9 * 3) * 0.6, 1e-6);

    // A full histogram bin stops 10% below the top.
    d.rHist.fill(0);
    d.rHist[128] = 1.0f;
    v.setData(d);
    const QPolygonF red = v.histogramPath(0, size);
    // One point for each of the 256 bins, so the index of a point is its level. Bin 128 lies at x
    // 150, and its full height ends at y 12.
    ASSERT_EQ(red.size(), 256);
    EXPECT_DOUBLE_EQ(red[128].y(), 120 - 0.9 * 120);
    EXPECT_DOUBLE_EQ(red[128].x(), 128 * 300 / 256.0);
    // No columns: the background alone.
    d.waveformColumns.clear();
    v.setData(d);
    EXPECT_TRUE(v.waveformBands(size).empty());
}

TEST_F(PreviewPaneTest, ZeroWidthGeometryStaysFinite) {
    CompareView cv;
    cv.resize(0, 100);
    cv.setImages(QImage(16, 9, QImage::Format_RGBA8888), QImage(16, 9, QImage::Format_RGBA8888));
    // A press would normally move the divider to the pointer's share of the width. Without a width
    // there is no such share, so it stays in the middle.
    QTest::mousePress(&cv, Qt::LeftButton, {}, QPoint(0, 5));
    EXPECT_EQ(cv.dividerFraction(), 0.5);
    EXPECT_EQ(cv.accessibilityValue(), "50% original visible");
    EXPECT_TRUE(std::isfinite(cv.dividerX()));
    cv.repaint();

    ScopeData d;
    d.waveformColumns = {std::vector<std::uint8_t>(3, 7), std::vector<std::uint8_t>(3, 9)};
    ScopeView scope;
    scope.setData(d);
    for (const auto &b : scope.waveformBands(QSizeF(0, 0))) EXPECT_TRUE(finite(b.rect));
    for (const QPointF &p : scope.histogramPath(3, QSizeF(0, 120)))
        EXPECT_TRUE(std::isfinite(p.x()) && std::isfinite(p.y()));

    // A track without width, and a clip without frames.
    for (qint64 total : {qint64(0), qint64(100)}) {
        FrameRanges ranges{{QUuid::createUuid(), 10, 20}, {QUuid::createUuid(), 0, 0}};
        // The model works on the local list by reference, so `ranges` is declared first and
        // outlives it.
        TrimSliderModel m({[&] { return ranges; }, [&](const FrameRanges &r) { ranges = r; }},
                          total, 2);
        TrimTrack track(m, 32, 8);
        for (double w : {0.0, 300.0})
            for (const auto &s : track.shapes(w)) {
                EXPECT_TRUE(finite(s.body) && finite(s.leftHandle) && finite(s.rightHandle));
                EXPECT_FALSE(s.label.contains("nan", Qt::CaseInsensitive));
            }
        track.resize(0, 32);
        // A whole gesture on a track without width: whatever it does to the ranges, none may end
        // up with its start past its end.
        QTest::mousePress(&track, Qt::LeftButton, {}, QPoint(0, 10));
        QTest::mouseMove(&track, QPoint(5, 10));
        QTest::mouseRelease(&track, Qt::LeftButton, {}, QPoint(5, 10));
        for (const FrameRange &r : ranges) EXPECT_LE(r.start, r.end);
        EXPECT_FALSE(m.summary().contains("nan", Qt::CaseInsensitive));
    }
}

// An inverting 1D table: 0 -> 255, 255 -> 0.
const char kInvert[] = "TITLE \"Invert\"\nLUT_1D_SIZE 2\n1 1 1\n0 0 0\n";

TEST_F(PreviewPaneTest, LutChangesPreviewPixelsAsTheApplierSaysAndRemovalRestores) {
    ModelRig rig;
    rig.loadClip();
    ChosenFile dialogs;
    dialogs.path = rig.writeFile("invert.cube", kInvert);
    // The section and the pane share only the rig's model. A table loaded in one reaches the
    // picture in the other through it.
    LutSection section(rig.model.get(), &dialogs);
    PreviewPane pane(rig.model.get());
    pane.resize(600, 500);
    pane.show();
    section.show();
    EXPECT_FALSE(section.emptyLabel()->isHidden());
    EXPECT_TRUE(section.controls()->isHidden());

    const std::array<quint32, 4> colours{0x102030, 0x805020, 0xf0e0d0, 0x00ff7f};
    const FrameImage source = bandsImage(400, 100, colours);
    rig.publishPreview(source);
    ASSERT_TRUE(rig.settle());
    FittedImage *shown = pane.imageArea()->singleImage();
    // The centre of each band, in the widget, against the picture it shows.
    auto probe = [&](int band) {
        // The picture may not fill the widget, so the point is taken inside the rectangle it is
        // drawn in. The centres lie at 12.5%, 37.5%, 62.5% and 87.5% of its width, clear of the
        // borders where scaling could mix two colours.
        const QRectF r = shown->imageRect();
        const QPointF at(r.left() + r.width() * (band + 0.5) / 4, r.center().y());
        return shown->grab().toImage().pixelColor(at.toPoint());
    };
    // The mask drops the alpha byte, which the band colours do not have.
    for (int b = 0; b < 4; ++b) EXPECT_EQ(probe(b).rgb() & 0xffffff, colours[b]) << b;

    QTest::mouseClick(section.loadButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs.asked, 1);
    ASSERT_TRUE(rig.model->preview().loadedLUT().has_value());
    EXPECT_EQ(section.titleLabel()->text(), "Invert");
    EXPECT_EQ(section.kindLabel()->text(), QString::fromUtf8("1D • 2 pts"));
    EXPECT_TRUE(section.enableSwitch()->isChecked());
    EXPECT_EQ(section.intensityLabel()->text(), "100%");
    // The table is applied in the background; probing earlier could still find the old picture.
    ASSERT_TRUE(rig.settle());

    // What the applier makes of each band colour at full intensity.
    for (int b = 0; b < 4; ++b) {
        std::uint8_t px[4] = {std::uint8_t(colours[b] >> 16), std::uint8_t(colours[b] >> 8),
                              std::uint8_t(colours[b]), 255};
        // The expected colour comes from the applier itself, run on one pixel, so this checks that
        // the pane shows its result unchanged. The table takes the first band's red of 16 to about
        // 239.
        ASSERT_TRUE(LutApplier::applyInPlace(*rig.model->preview().loadedLUT(), px, 1, 1, 1.0f));
        EXPECT_EQ(probe(b).rgb() & 0xffffff, quint32(px[0]) << 16 | quint32(px[1]) << 8 | px[2])
            << b;
    }

    // The switch, clicked anywhere on its row, turns the table off and on.
    const quint32 withLut = probe(0).rgb() & 0xffffff;
    // The table is on after loading, so the first click turns it off. The loop ends with it on
    // again, as the steps below need.
    for (bool on : {false, true}) {
        QTest::mouseClick(section.enableSwitch(), Qt::LeftButton, {}, QPoint(4, 4));
        EXPECT_EQ(section.enableSwitch()->isChecked(), on);
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(probe(0).rgb() & 0xffffff, on ? withLut : colours[0]);
    }

    // Half intensity: the slider's steps are 5%.
    section.intensitySlider()->setValue(10);
    EXPECT_EQ(rig.model->preview().lutBlend(), 0.5f);
    EXPECT_EQ(section.intensityLabel()->text(), "50%");
    ASSERT_TRUE(rig.settle());
    // Half way between the red of 16 and its inverted 239 is 127.5, which comes out as 127.
    EXPECT_EQ(probe(0).red(), 127);

    // The worker writes new pictures into old bytes, but never into a picture
    // someone still holds.
    const FrameImage held = rig.model->preview().displayedImage();
    // Built from pointer and length to get bytes of its own. A plain copy of a QByteArray shares
    // its data, so an overwrite of those bytes would change both sides of the comparison and go
    // unnoticed.
    const QByteArray heldBytes(held.rgba.constData(), held.rgba.size());
    // Several renders in a row give the worker old buffers to write into while `held` is still
    // alive. The last step is 10 again, so the red value must return to 127.
    for (int step : {4, 16, 6, 10}) {
        section.intensitySlider()->setValue(step);
        ASSERT_TRUE(rig.settle());
    }
    EXPECT_EQ(held.rgba, heldBytes);
    EXPECT_EQ(probe(0).red(), 127);

    // The colours are probed without settle(), so the source picture has to be back as soon as the
    // click is handled.
    QTest::mouseClick(section.removeButton(), Qt::LeftButton);
    EXPECT_FALSE(rig.model->preview().loadedLUT().has_value());
    EXPECT_FALSE(section.emptyLabel()->isHidden());
    for (int b = 0; b < 4; ++b) EXPECT_EQ(probe(b).rgb() & 0xffffff, colours[b]) << b;
}

TEST_F(PreviewPaneTest, FailedLutLoadKeepsTheTableAndSaysWhy) {
    ModelRig rig;
    rig.loadClip();
    ChosenFile dialogs;
    dialogs.path = rig.writeFile("invert.cube", kInvert);
    LutSection section(rig.model.get(), &dialogs);
    QTest::mouseClick(section.loadButton(), Qt::LeftButton);
    // A good table has to be in place first, or the failed load would have nothing to keep.
    ASSERT_TRUE(rig.model->preview().loadedLUT().has_value());
    // A 3D table of size 33 needs 33 x 33 x 33 = 35937 entries and this text has one, which gives
    // the two numbers in the message.
    dialogs.path = rig.writeFile("short.cube", "LUT_3D_SIZE 33\n0 0 0\n");
    QTest::mouseClick(section.loadButton(), Qt::LeftButton);
    // The title still names the first table, and the reason for the failure is left in the model's
    // input error.
    EXPECT_EQ(section.titleLabel()->text(), "Invert");
    ASSERT_TRUE(rig.model->inputError().has_value());
    EXPECT_EQ(*rig.model->inputError(), "Failed to load LUT: Expected 35937 entries, got 1");
    // A cancelled panel changes nothing.
    dialogs.path.clear();
    // An empty path must be taken neither as a file to load nor as a wish to remove the table.
    QTest::mouseClick(section.loadButton(), Qt::LeftButton);
    EXPECT_EQ(section.titleLabel()->text(), "Invert");
}

}  // namespace
