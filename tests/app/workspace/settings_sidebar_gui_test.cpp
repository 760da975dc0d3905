// The settings sidebar over a real session model: what each section shows in
// each engine state, and that every control writes the field it names and
// redraws when the model changes.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include "app/engine/FCPLibraryDetector.h"
#include "app/ui/Dialogs.h"
#include "app/ui/SegmentedControl.h"
#include "app/ui/Switch.h"
#include "app/workspace/WorkspaceStyle.h"
#include "app/workspace/sidebar/ActionButtons.h"
#include "app/workspace/sidebar/AnalysisReadouts.h"
#include "app/workspace/sidebar/DenoiseControls.h"
#include "app/workspace/sidebar/OutputSection.h"
#include "app/workspace/sidebar/SettingsSidebar.h"
#include "core/formats/frame_source.h"
#include "tests/app/ui/gui_app.h"
#include "tests/app/workspace/model/qt_print.h"
#include "tests/app/workspace/model_rig.h"

namespace {

// Answers save and folder panels with a prepared path (empty: dismissed).
class AnsweringDialogs : public ui::Dialogs {
  public:
    QString answer;
    QString suggested;
    // Counts both kinds of panel and goes up before the answer is given, so a test can tell a
    // dismissed panel from one that never opened.
    int panels = 0;
    // The callback runs before this returns, so a test can set the answer, click, and check the
    // model on the next line without spinning the event loop.
    void chooseSaveFile(QWidget *, const QString &, const QString &s,
                        std::function<void(QString)> chosen) override {
        ++panels;
        suggested = s;
        chosen(answer);
    }
    void chooseFolder(QWidget *, const QString &, std::function<void(QString)> chosen) override {
        ++panels;
        chosen(answer);
    }
};

// Member order matters. The application must exist before any widget is built, and the bar takes
// references to the model and the dialogs, so it is built after them and destroyed before them.
struct Sidebar {
    struct App {
        App() { guiApp(); }
    } app;
    ModelRig h{100, ModelRig::Start::Shown};
    AnsweringDialogs dialogs;
    SettingsSidebar bar{*h.model, dialogs};
    Sidebar() {
        bar.resize(268, 1400);
        // Showing the bar makes Qt lay out its children, so clicks aimed at a child's geometry
        // land where they should.
        bar.show();
    }
    SessionModel &m() { return *h.model; }
    DenoiseEngine &engine() { return h.model->engine(); }
    DenoiseControls &controls() { return *bar.denoiseControls(); }
    // Asks whether the widget would be visible if the bar were. A hidden parent between the two
    // still counts as hidden, but the state of the window itself does not matter.
    bool shown(QWidget *w) { return w->isVisibleTo(&bar); }
};

// Sends a real mouse click to the middle of the segment, so the control's own input handling and
// signals run. Setting the index directly would bypass the path under test.
void clickSegment(ui::SegmentedControl *seg, int i) {
    QTest::mouseClick(seg, Qt::LeftButton, {}, seg->segmentRect(i).center());
}

TEST(SettingsSidebar, FreshTabAndSectionHeaders) {
    Sidebar s;
    EXPECT_TRUE(s.shown(s.bar.denoiseHeader()));
    EXPECT_TRUE(s.shown(s.bar.outputHeader()));
    EXPECT_TRUE(s.shown(s.bar.lutHeader()));
    EXPECT_TRUE(s.shown(s.bar.denoiseControls()));
    EXPECT_TRUE(s.shown(s.bar.outputSection()));
    EXPECT_FALSE(s.shown(s.bar.lutHolder()));
    EXPECT_FALSE(s.shown(s.bar.motionRow()));
    EXPECT_FALSE(s.shown(s.bar.ghostingBadge()));
    // No clip has been loaded yet, so there is nothing to run or to queue.
    EXPECT_FALSE(s.bar.actionButtons()->denoiseButton()->isEnabled());
    EXPECT_FALSE(s.bar.actionButtons()->addToQueueButton()->isEnabled());

    struct Case {
        SectionHeader *header;
        QWidget *content;
    } cases[] = {{s.bar.denoiseHeader(), s.bar.denoiseControls()},
                 {s.bar.outputHeader(), s.bar.outputSection()},
                 {s.bar.lutHeader(), s.bar.lutHolder()}};
    for (const Case &c : cases) {
        // The starting state is read, not assumed, so one loop covers both directions. The LUT
        // section starts closed: its chevron goes from 0 to 90 and its content appears, while an
        // open section goes from 90 to 0.
        const bool open = c.header->isOpen();
        EXPECT_EQ(c.header->chevronAngle(), open ? 90 : 0);
        QTest::mouseClick(c.header, Qt::LeftButton);
        EXPECT_EQ(c.header->isOpen(), !open);
        EXPECT_EQ(s.shown(c.content), !open) << c.header->text().toStdString();
        // Read straight after the click, so the angle reported must already be the final one, not
        // a step of an animation.
        EXPECT_EQ(c.header->chevronAngle(), open ? 0 : 90);
    }
}

TEST(SettingsSidebar, FindingsShowOnlyAfterAnalysisOrAFailedOrCancelledRun) {
    Sidebar s;
    s.h.loadReady(s.h.clip("A001.mov"));
    // The camera box also needs metadata to show. With a model name set beforehand, the engine
    // state alone decides what each row below sees.
    s.engine().setCameraModel(QStringLiteral("S1M2"));
    struct Case {
        EngineState state;
        bool shown;
    } cases[] = {
        {EngineState::analyzing(0.3), false},
        {EngineState::ready(), true},
        {EngineState::processing(0.5, 5, 10, "x", 2), false},
        {EngineState::failed("Could not open input file."), true},
        {EngineState::cancelled(), true},
        {EngineState::done(QUrl::fromLocalFile("/o.mov")), false},
    };
    for (const Case &c : cases) {
        // The state is forced without a real run. Apart from failed to cancelled, each row expects
        // the opposite of the row before it, so a sidebar that missed a state change would fail
        // here.
        s.engine().setState(c.state);
        const int k = int(c.state.kind);
        EXPECT_EQ(s.shown(s.bar.motionRow()), c.shown) << k;
        EXPECT_EQ(s.shown(s.bar.isoBox()), c.shown) << k;
        EXPECT_EQ(s.shown(s.bar.ghostingBadge()), c.shown) << k;
    }
}

TEST(SettingsSidebar, CameraBoxByWhatTheMetadataHeld) {
    Sidebar s;
    s.h.loadReady(s.h.clip("A001.mov"));
    // Any one of a camera name or an ISO is enough to show the box. In the third row the matched
    // profile replaces the raw model name, and a sigma of 2.54 is shown to one decimal as 2.5.
    struct Case {
        std::optional<QString> model;
        std::optional<int> iso;
        std::optional<QString> profile;
        std::optional<float> sigma;
        bool box;
        QString name;
        std::optional<QString> chip, suggestion;
    } cases[] = {
        {"Cam X", {}, {}, {}, true, "Cam X", {}, {}},
        {{}, 800, {}, {}, true, "", "ISO 800", {}},
        {"cam-x raw", 1600, "Camera X", 2.54f, true, "Camera X", "ISO 1600", "Suggested: 2.5"},
        {{}, {}, {}, {}, false, "", {}, {}},
    };
    for (const Case &c : cases) {
        // All four values are set on each pass, the empty ones too, so nothing from the previous
        // row lingers. The last row relies on this: the box must go away after having been full.
        s.engine().setCameraModel(c.model);
        s.engine().setDetectedISO(c.iso);
        s.engine().setMatchedProfile(c.profile);
        s.engine().setSuggestedSigma(c.sigma);
        IsoBox *box = s.bar.isoBox();
        ASSERT_EQ(s.shown(box), c.box) << c.name.toStdString();
        if (!c.box) continue;
        EXPECT_EQ(box->cameraName(), c.name);
        EXPECT_EQ(box->isoText(), c.chip);
        EXPECT_EQ(box->suggestionText(), c.suggestion);
        // Apply has a purpose only when there is a sigma to apply, so it comes and goes with the
        // suggestion.
        EXPECT_EQ(box->applyButton()->isVisibleTo(box), c.suggestion.has_value());
    }
}

TEST(SettingsSidebar, MotionAndGhostingFollowTheEngineAndTheSliders) {
    Sidebar s;
    s.h.loadReady(s.h.clip("A001.mov"), 3.0f);
    EXPECT_EQ(s.bar.motionRow()->levelText(), "Motion: Medium");
    // The motion passed to loadReady comes back here as the average, with one decimal.
    EXPECT_EQ(s.bar.motionRow()->valueText(), "(3.0 px avg)");
    // Window 15, strength 1.5: score = motion / 5.
    EXPECT_EQ(s.bar.ghostingBadge()->text(), "Moderate ghosting risk");
    clickSegment(s.controls().presetPicker(), 0);  // Light: 0.8 and 7
    // Motion is still 3.0, so the drop from moderate to low comes from the preset's smaller
    // strength and window alone.
    EXPECT_EQ(s.bar.ghostingBadge()->text(), "Low ghosting risk");
    // The preset is still Light, so this time motion alone lifts the risk to high.
    s.engine().setMotionAvg(16.0f);
    EXPECT_EQ(s.bar.motionRow()->levelText(), "Motion: High");
    EXPECT_EQ(s.bar.ghostingBadge()->text(),
              QString::fromUtf8("High ghosting risk \u2014 reduce window or lower strength"));
    EXPECT_EQ(s.bar.ghostingBadge()->symbolName(), "xmark.circle.fill");

    QTest::mouseClick(s.bar.motionRow()->reanalyzeButton(), Qt::LeftButton);
    // One analysis comes from loading the clip and the second from this click.
    EXPECT_EQ(s.h.actions.analysed.size(), 2);
    EXPECT_TRUE(s.engine().state().is(EngineState::Kind::Analyzing));
}

TEST(DenoiseControls, PresetsSetTheSlidersAndAMovedSliderRenamesThePreset) {
    Sidebar s;
    DenoiseControls &c = s.controls();
    EXPECT_EQ(c.presetPicker()->currentIndex(), 2);  // Strong
    EXPECT_EQ(c.strengthText(), "1.5");
    EXPECT_EQ(c.windowText(), "15 frames");

    // Moves the slider by one step, as an arrow key would. The slider counts in tenths, so 15
    // becomes 14 and the strength 1.4.
    c.strengthSlider()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_FLOAT_EQ(s.m().strength(), 1.4f);
    EXPECT_EQ(s.m().selectedPreset(), DenoisePreset::custom);
    EXPECT_EQ(c.presetPicker()->currentIndex(), 3);
    c.strengthSlider()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    // The strength is back at 1.5 with a window of 15, exactly Strong's values. The preset is not
    // worked out by comparing values, so it does not return to Strong.
    EXPECT_EQ(s.m().selectedPreset(), DenoisePreset::custom)
        << "Custom stays until a preset is picked";

    clickSegment(c.presetPicker(), 0);  // Light
    EXPECT_FLOAT_EQ(s.m().strength(), 0.8f);
    EXPECT_EQ(s.m().windowSize(), 7.0);
    EXPECT_EQ(s.m().selectedPreset(), DenoisePreset::light);
    EXPECT_EQ(c.strengthSlider()->value(), 8);
    // The window slider holds a position, not a frame count. Position 2 stands for 7 frames and
    // position 6 for 15, which fits 2 × position + 3 and keeps the count odd.
    EXPECT_EQ(c.windowSlider()->value(), 2);
    EXPECT_EQ(c.presetCaption(), Presets::caption(DenoisePreset::light));

    clickSegment(c.presetPicker(), 3);  // Custom keeps the values
    EXPECT_FLOAT_EQ(s.m().strength(), 0.8f);
    EXPECT_EQ(s.m().windowSize(), 7.0);

    // A named preset must be selected first. The picker was on Custom, so without this click the
    // check for Custom below would pass whether or not the slider had any effect.
    clickSegment(c.presetPicker(), 1);  // Standard: 1.2 and 11
    c.windowSlider()->setValue(6);      // 15 frames
    EXPECT_EQ(s.m().windowSize(), 15.0);
    EXPECT_EQ(s.m().selectedPreset(), DenoisePreset::custom);
}

// Where the window is set, the window a run of this clip will use: fewer
// frames for fast motion or the ML denoiser, said beside the setting.
TEST(DenoiseControls, TheWindowARunUsesIsShownWhereItIsSet) {
    Sidebar s;
    DenoiseControls &c = s.controls();
    s.h.loadReady(s.h.clip("A001.mov"), 0.5f);
    // The set window is 15 throughout, from the starting preset. Motion of 3.0 cuts it to 9 and
    // 9.3 to 5, while the ML denoiser gives 5 even at a motion that would allow all 15.
    const struct {
        float motion;
        bool ml;
        QString value;
        QString noteHas;  // empty: no note
    } cases[] = {
        {0.5f, false, "15 frames", ""},
        {3.0f, false, "9 of 15 frames", "runs use 9 frames"},
        {9.3f, false, "5 of 15 frames", "runs use 5 frames"},
        {0.5f, true, "5 of 15 frames", "ML denoiser always uses 5 frames"},
    };
    for (const auto &k : cases) {
        s.engine().setUseML(k.ml);
        s.engine().setMotionAvg(k.motion);
        // The text gives the frames used first and the setting second, and falls back to the
        // setting alone when the two agree.
        EXPECT_EQ(c.windowText(), k.value) << k.motion;
        if (k.noteHas.isEmpty())
            EXPECT_TRUE(c.windowNote().isEmpty()) << c.windowNote().toStdString();
        else
            EXPECT_TRUE(c.windowNote().contains(k.noteHas)) << c.windowNote().toStdString();
    }
    // A window the motion allows is shown plainly.
    s.engine().setUseML(false);
    // This motion allows 9 frames, as in the second row above. Light asks for 7, which fits, so
    // there is neither an "of" nor a note.
    s.engine().setMotionAvg(3.0f);
    clickSegment(c.presetPicker(), 0);  // Light: 7 frames
    EXPECT_EQ(c.windowText(), "7 frames");
    EXPECT_TRUE(c.windowNote().isEmpty());
}

TEST(DenoiseControls, SlidersAndSwitchesWriteTheirFieldsAndRedrawFromTheModel) {
    Sidebar s;
    DenoiseControls &c = s.controls();
    c.spatialSlider()->setValue(1);
    EXPECT_FLOAT_EQ(s.m().spatialStrength(), 0.1f);
    EXPECT_EQ(c.spatialText(), "0.1");
    EXPECT_EQ(s.m().selectedPreset(), DenoisePreset::strong)
        << "spatial strength is no part of presets";
    // Going to 1 first makes this a real change, since a QSlider emits nothing when set to the
    // value it already has.
    c.spatialSlider()->setValue(0);
    EXPECT_EQ(c.spatialText(), "Off");
    // The slider's bare value would be read out as 0, so assistive tools are given the same word
    // as the visible label.
    EXPECT_EQ(c.spatialSlider()->accessibleDescription(), "Off");

    // The model's own changes reach the controls.
    s.m().setStrength(1.2f);
    EXPECT_EQ(c.strengthSlider()->value(), 12);
    EXPECT_EQ(c.strengthText(), "1.2");
    // The slider clamps to its lowest position and may signal that change. If the handler took it
    // for user input, the model's 2 would be overwritten, so the label has to come from the model
    // and not from the slider.
    s.m().setWindowSize(2);  // a two-frame clip: below the slider's range
    EXPECT_EQ(c.windowText(), "2 frames");
    EXPECT_DOUBLE_EQ(s.m().windowSize(), 2.0)
        << "drawing the slider at its end must not write it back";

    EXPECT_FALSE(c.invertSwitch()->isVisibleTo(&c));
    c.protectSwitch()->click();
    EXPECT_TRUE(s.engine().protectSubjects());
    ASSERT_TRUE(c.invertSwitch()->isVisibleTo(&c));
    c.invertSwitch()->click();
    EXPECT_TRUE(s.engine().invertMask());
    c.protectSwitch()->click();
    EXPECT_FALSE(c.invertSwitch()->isVisibleTo(&c));
    EXPECT_TRUE(s.engine().invertMask()) << "hidden, not reset";
    // Set through the engine and not the switch, so this also proves that the row redraws from the
    // model and picks up the inversion kept from before.
    s.engine().setProtectSubjects(true);
    EXPECT_TRUE(c.invertSwitch()->isChecked());

    EXPECT_TRUE(c.hotPixelSwitch()->isChecked());
    EXPECT_EQ(c.hotPixelCaption(),
              "Automatically detects and removes hot pixels from your footage");
    c.hotPixelSwitch()->click();
    // The hot pixel switch is backed by the engine's autoDarkFrame flag, and the caption follows
    // the same flag.
    EXPECT_FALSE(s.engine().autoDarkFrame());
    EXPECT_EQ(c.hotPixelCaption(), "Enable to detect and remove hot pixels from your footage");
}

TEST(ActionButtons, EnabledWithAClipAndNoQueueRun) {
    Sidebar s;
    ActionButtons &b = *s.bar.actionButtons();
    s.h.loadReady(s.h.clip("A001.mov"));
    EXPECT_TRUE(b.denoiseButton()->isEnabled());
    EXPECT_TRUE(b.addToQueueButton()->isEnabled());
    // The clip is still loaded and ready, so the running queue is the sole reason both buttons go
    // dark.
    s.engine().setQueueRunning(true);
    EXPECT_FALSE(b.denoiseButton()->isEnabled());
    EXPECT_FALSE(b.addToQueueButton()->isEnabled());
    s.engine().setQueueRunning(false);

    // Add to Queue queues the clip and clears the workspace for the next one.
    QTest::mouseClick(b.addToQueueButton(), Qt::LeftButton);
    // Must stop the test on failure, because the next line reads the first entry.
    ASSERT_EQ(s.engine().queue().size(), 1);
    EXPECT_EQ(s.engine().queue()[0].inputURL.toLocalFile(), s.h.root + "/clips/A001.mov");
    EXPECT_FALSE(b.denoiseButton()->isEnabled());

    // Queueing cleared the workspace, so Denoise needs a new clip before it can be clicked.
    s.h.loadReady(s.h.clip("A002.mov"));
    QTest::mouseClick(b.denoiseButton(), Qt::LeftButton);
    EXPECT_TRUE(s.engine().state().is(EngineState::Kind::Processing));
    // The engine reports Processing straight after the click. This wait confirms that the run also
    // reached the core.
    ASSERT_TRUE(s.h.core.waitForRunsStarted(1));
}

TEST(OutputSection, NameRowChangeAndFormatPickers) {
    Sidebar s;
    OutputSection &o = *s.bar.outputSection();
    s.h.loadReady(s.h.clip("A002", INPUT_FORMAT_DNG));
    // The picker is a null pointer for clips without a choice of format, so it is checked before
    // use and fetched again after each load.
    ASSERT_TRUE(o.formatPicker());
    EXPECT_EQ(o.formatPicker()->segments(), QStringList({"CinemaDNG", "ProRes RAW"}));
    EXPECT_EQ(o.formatPicker()->currentIndex(), 0);
    // The CinemaDNG name has no extension; the same clip gains .mov once ProRes RAW is picked
    // below.
    EXPECT_EQ(o.shownName(), "A002_denoised");
    EXPECT_TRUE(o.nameIsDefault());

    // A dismissed panel changes nothing; a chosen name is shown as chosen.
    QTest::mouseClick(o.changeButton(), Qt::LeftButton);
    // Proves that the panel did open, so the missing output path below is the result of dismissing
    // it.
    EXPECT_EQ(s.dialogs.panels, 1);
    EXPECT_FALSE(s.m().output().outputPath());
    s.dialogs.answer = s.h.root + "/Movies/picked";
    QTest::mouseClick(o.changeButton(), Qt::LeftButton);
    EXPECT_EQ(s.m().output().outputPath(), s.dialogs.answer);
    EXPECT_EQ(o.shownName(), "picked");
    EXPECT_FALSE(o.nameIsDefault());

    clickSegment(o.formatPicker(), 1);  // ProRes RAW
    EXPECT_EQ(s.m().output().outputFormat(), OUTPUT_FORMAT_PRORES_RAW);
    EXPECT_FALSE(s.m().output().outputPath()) << "a format change discards the chosen output";
    EXPECT_EQ(o.shownName(), "A002_denoised.mov");

    // A code kept from the CinemaDNG clip selects none of the R3D offers.
    s.h.loadReady(s.h.clip("B001.r3d", INPUT_FORMAT_R3D));
    ASSERT_TRUE(o.formatPicker());
    EXPECT_EQ(o.formatPicker()->segments(), QStringList({"ProRes 4444", "EXR Sequence"}));
    // The model still holds the ProRes RAW code, which matches neither segment. Showing the first
    // one as selected would misstate what the model holds.
    EXPECT_EQ(o.formatPicker()->currentIndex(), -1);
    clickSegment(o.formatPicker(), 1);
    EXPECT_EQ(s.m().output().outputFormat(), OUTPUT_FORMAT_EXR);

    for (int kind : {INPUT_FORMAT_PRORES_RAW_MOV, INPUT_FORMAT_BRAW, INPUT_FORMAT_ARRIRAW,
                     INPUT_FORMAT_ZRAW}) {
        // The format number goes into the file name, so each pass loads a different clip.
        s.h.loadReady(s.h.clip(QString("C%1.mov").arg(kind), kind));
        EXPECT_FALSE(o.formatPicker()) << kind;
    }
}

// The name shown is the name a run started now writes: an earlier output
// keeps its name, so the next one is numbered, and the field says so.
TEST(OutputSection, ShowsTheNumberedNameWhenTheDefaultIsTaken) {
    Sidebar s;
    OutputSection &o = *s.bar.outputSection();
    const QString clip = s.h.clip("D001.mov");
    s.h.loadReady(clip);
    EXPECT_EQ(o.shownName(), "D001_denoised.mov");
    s.h.writeFile("Movies/D001_denoised.mov", "earlier");
    // Loading again makes the name be worked out with the earlier file on disk. D001_denoised.mov
    // is taken, so the next name gets _2.
    s.h.loadReady(clip);
    EXPECT_EQ(o.shownName(), "D001_denoised_2.mov");
    EXPECT_TRUE(o.nameIsDefault());
    // A name chosen in the save panel was agreed to be replaced.
    s.dialogs.answer = s.h.root + "/Movies/D001_denoised.mov";
    QTest::mouseClick(o.changeButton(), Qt::LeftButton);
    EXPECT_EQ(o.shownName(), "D001_denoised.mov");
}

// The library box comes with the first library found: its name alone for
// one, a menu for more; the switch moves the default output beside it.
TEST(OutputSection, LibraryBoxFollowsTheLibrariesFound) {
    Sidebar s;
    const QString dir = s.h.root + "/Libraries";
    ASSERT_TRUE(QDir().mkpath(dir));
    // The detector is given the test's own folder, which holds no library yet.
    FCPLibraryDetector det(FCPLibraryDetector::Places{{dir}, {}});
    // The detector is wired in twice: here it steers where the model puts its default output, and
    // setLibraryDetector below feeds the box. Without this one the box would work but the path
    // would not move.
    s.h.libraryFolder = [&det] { return det.libraryFolder(); };
    OutputSection &o = *s.bar.outputSection();
    o.setLibraryDetector(&det);
    s.h.loadReady(s.h.clip("A001.mov"));
    det.refresh();
    EXPECT_FALSE(s.shown(o.libraryBox()));
    EXPECT_NE(QFileInfo(s.m().output().resolveOutputPath()).path(), dir);

    // A directory with the bundle suffix is enough to count as a library, and the suffix is
    // dropped from the name shown.
    ASSERT_TRUE(QDir(dir).mkpath("Edit.fcpbundle/Day 1/Original Media"));
    det.refresh();
    ASSERT_TRUE(s.shown(o.libraryBox()));
    EXPECT_TRUE(o.librarySwitch()->isChecked());
    EXPECT_TRUE(s.shown(o.libraryName()));
    EXPECT_EQ(o.libraryName()->text(), "Edit");
    EXPECT_FALSE(s.shown(o.libraryPicker()));
    EXPECT_TRUE(s.shown(o.libraryNote()));
    // The output goes into the folder that contains the bundle, not inside the bundle.
    EXPECT_EQ(s.m().output().resolveOutputPath(), dir + "/A001_denoised.mov");

    ASSERT_TRUE(QDir(dir).mkpath("Other.fcpbundle"));
    det.refresh();
    EXPECT_FALSE(s.shown(o.libraryName()));
    ASSERT_TRUE(s.shown(o.libraryPicker()));
    ASSERT_EQ(o.libraryPicker()->count(), 2);
    // Finding a second library must not change the one already in use.
    EXPECT_EQ(o.libraryPicker()->currentText(), "Edit");
    const int other = o.libraryPicker()->findText("Other");
    // QComboBox emits activated for a user's choice, not for a programmatic one, so the test emits
    // it by hand. That does not move the current index, so the index check below shows that the
    // picker was redrawn from the detector's selection.
    emit o.libraryPicker()->activated(other);
    ASSERT_TRUE(det.selectedLibrary().has_value());
    EXPECT_EQ(det.selectedLibrary()->name, "Other");
    EXPECT_EQ(o.libraryPicker()->currentIndex(), other);

    QTest::mouseClick(o.librarySwitch(), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_FALSE(det.enabled());
    // The box stays while the switch is off, or there would be no way to turn it on again.
    EXPECT_TRUE(s.shown(o.libraryBox()));
    EXPECT_FALSE(s.shown(o.libraryPicker()));
    EXPECT_FALSE(s.shown(o.libraryNote()));
    EXPECT_NE(QFileInfo(s.m().output().resolveOutputPath()).path(), dir);
}

// Every button style builds without a complaint from Qt, and a small filled
// button gets the small padding it asks for.
TEST(WorkspaceStyle, ButtonsBuildQuietlyWithTheirPadding) {
    guiApp();
    // Qt takes a plain function pointer as message handler, so the lambda cannot capture anything.
    // A static list can be reached without a capture.
    static QStringList warnings;
    // The static outlives the test, so a repeated run in the same process would otherwise start
    // with old messages.
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &msg) { warnings << msg; });
    // Owns the buttons built below and deletes them at the end of the test.
    QWidget parent;
    QPushButton *small = nullptr;
    for (ws::ButtonStyle style :
         {ws::ButtonStyle::Prominent, ws::ButtonStyle::Bordered, ws::ButtonStyle::Plain})
        for (ws::ButtonSize size :
             {ws::ButtonSize::Small, ws::ButtonSize::Regular, ws::ButtonSize::Large}) {
            QPushButton *b = ws::button(&parent, "Start Queue", style, size, "plus.circle");
            if (style == ws::ButtonStyle::Prominent && size == ws::ButtonSize::Small) small = b;
        }
    // The handler is process-wide and swallows messages, so it is put back before the checks, one
    // of which can leave the test early.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    ASSERT_NE(small, nullptr);
    EXPECT_TRUE(small->styleSheet().contains("padding:0 6px")) << small->styleSheet().toStdString();
}

}  // namespace
