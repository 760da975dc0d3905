// The workspace's pure rules, table by table.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <cmath>

#include <unistd.h>

#include "app/workspace/model/AnalysisReadout.h"
#include "app/workspace/model/DenoisePreset.h"
#include "app/workspace/model/DisplayTexts.h"
#include "app/workspace/model/FormatColor.h"
#include "app/workspace/model/OutputRules.h"
#include "core/formats/frame_source.h"
#include "tests/app/workspace/model/qt_print.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// Pins down the workspace's small decision rules: presets, frame ranges, output names and folders,
// display texts, motion and ghosting levels, the camera box and format colours. Many tests walk a
// table of inputs and expected results through one function, with values set on either side of a
// limit. Most of the rules take plain values and return plain values; those that look at folders
// and files on disk get a temporary folder filled by the test itself. An empty optional as a
// result means there is nothing to show, or, for the output check, nothing to object to.
TEST(Presets, MatchingTolerancesAreStrict) {
    struct Case {
        float s;
        double w;
        DenoisePreset want;
    } cases[] = {
        {0.8f, 7, DenoisePreset::light},     {1.2f, 11, DenoisePreset::standard},
        {1.5f, 15, DenoisePreset::strong},   {1.5f, 13, DenoisePreset::custom},
        {1.0f, 9, DenoisePreset::custom},    {1.54f, 15, DenoisePreset::strong},
        {1.46f, 15, DenoisePreset::strong},  {1.56f, 15, DenoisePreset::custom},
        {1.44f, 15, DenoisePreset::custom},  {1.5f, 14.6, DenoisePreset::strong},
        {1.5f, 14.5, DenoisePreset::custom}, {NAN, 15, DenoisePreset::custom},
        {1.5f, NAN, DenoisePreset::custom},
    };
    // Both values must lie near the preset's own. Strength 1.54 is 0.04 from 1.5 and still
    // matches, while 1.56 is 0.06 away and does not. Window 14.6 matches 15, but 14.5, exactly 0.5
    // away, is already Custom. A NaN is near nothing, so it gives Custom too.
    for (const Case &c : cases) EXPECT_EQ(Presets::matching(c.s, c.w), c.want) << c.s << " " << c.w;
}

TEST(Presets, RawValuesAndTables) {
    EXPECT_EQ(Presets::fromRawValue("Strong"), DenoisePreset::strong);
    // Raw values are matched with their case, and an unknown one gives no preset instead of
    // falling back to Custom.
    EXPECT_EQ(Presets::fromRawValue("strong"), std::nullopt);
    EXPECT_EQ(Presets::fromRawValue("Custom"), DenoisePreset::custom);
    for (DenoisePreset p : Presets::allCases)
        EXPECT_EQ(Presets::fromRawValue(Presets::rawValue(p)), p);
    EXPECT_EQ(Presets::strength(DenoisePreset::light), 0.8f);
    EXPECT_EQ(Presets::windowSize(DenoisePreset::standard), 11.0);
    // Custom has no strength of its own, so callers must handle the empty optional.
    EXPECT_FALSE(Presets::strength(DenoisePreset::custom));
    EXPECT_EQ(Presets::caption(DenoisePreset::custom), "Manual slider control");
}

TEST(FrameRanges, SortIsStableByStart) {
    FrameRange a{QUuid::createUuid(), 300, 400}, b{QUuid::createUuid(), 0, 100},
        c{QUuid::createUuid(), 0, 50};
    FrameRanges rs{a, b, c};
    sortRangesByStart(rs);
    // Both b and c start at 0 and keep the order they came in, although c ends sooner: the end
    // frame does not break ties.
    EXPECT_EQ(rs, (FrameRanges{b, c, a}));
    // The end frame is exclusive: 120 - 0 gives 120 frames, not 121.
    EXPECT_EQ((FrameRange{QUuid(), 0, 120}).length(), 120);
}

TEST(OutputRules, FormatCodeAndNameByInputKind) {
    struct Case {
        int kind;
        // The picker's value is a wish that the input kind can overrule. DNG and R3D rows keep it,
        // ZRAW turns 4 into 0, and BRAW turns 1 into 3.
        int picker;
        const char *input;
        int code;
        const char *name;
    } cases[] = {
        {INPUT_FORMAT_PRORES_RAW_MOV, 0, "/m/clip.mov", 0, "clip_denoised.mov"},
        {INPUT_FORMAT_CINEFORM, 0, "/m/cf.mov", 0, "cf_denoised.mov"},
        {INPUT_FORMAT_ZRAW, 4, "/m/z.mov", 0, "z_denoised.mov"},
        {INPUT_FORMAT_CRM, 0, "/m/c.crm", 0, "c_denoised.mov"},
        {INPUT_FORMAT_ARRIRAW, 0, "/m/a.ari", 0, "a_denoised.mov"},
        {INPUT_FORMAT_MXF, 0, "/m/x.mxf", 0, "x_denoised.mov"},
        {INPUT_FORMAT_DNG, 0, "/m/A001", 0, "A001_denoised"},
        {INPUT_FORMAT_DNG, 1, "/m/A001", 1, "A001_denoised.mov"},
        {INPUT_FORMAT_DNG, 0, "/m/A002/one.dng", 0, "A002_denoised"},  // one frame opens its folder
        {INPUT_FORMAT_DNG, 4, "/m/A001", 4, "A001_denoised"},
        {INPUT_FORMAT_BRAW, 1, "/m/b.braw", 3, "b_denoised.braw"},
        {INPUT_FORMAT_R3D, 0, "/m/r.r3d", 0, "r_denoised.mov"},
        {INPUT_FORMAT_R3D, 4, "/m/r.R3D", 4, "r_denoised_exr"},
        {INPUT_FORMAT_PRORES_RAW_MOV, 0, "/m/clip.v2.mov", 0, "clip.v2_denoised.mov"},
    };
    for (const Case &c : cases) {
        const OutputFormat picker{c.picker};
        EXPECT_EQ(OutputRules::formatCode(c.kind, picker), OutputFormat{c.code}) << c.input;
        // Only the last extension is replaced, so clip.v2.mov becomes clip.v2_denoised.mov. Names
        // without an extension are folders of frames, and R3D written as EXR marks its folder with
        // an added _exr.
        EXPECT_EQ(OutputRules::defaultOutputName(QString(c.input), c.kind, picker), c.name);
    }
    // Without an input the name is built on the word "output" and ends as a movie.
    EXPECT_EQ(OutputRules::defaultOutputName(std::nullopt, -1, OUTPUT_FORMAT_AUTO),
              "output_denoised.mov");
}

TEST(OutputRules, FolderOutputs) {
    // The automatic choice depends on the input: a DNG sequence gives a folder of frames again,
    // while the same choice for R3D or ProRes RAW gives one file.
    EXPECT_TRUE(OutputRules::writesFolder(INPUT_FORMAT_DNG, OUTPUT_FORMAT_AUTO));
    EXPECT_TRUE(OutputRules::writesFolder(INPUT_FORMAT_DNG, OUTPUT_FORMAT_EXR));
    EXPECT_FALSE(OutputRules::writesFolder(INPUT_FORMAT_DNG, OUTPUT_FORMAT_PRORES_RAW));
    EXPECT_TRUE(OutputRules::writesFolder(INPUT_FORMAT_R3D, OUTPUT_FORMAT_EXR));
    EXPECT_FALSE(OutputRules::writesFolder(INPUT_FORMAT_R3D, OUTPUT_FORMAT_AUTO));
    EXPECT_FALSE(OutputRules::writesFolder(INPUT_FORMAT_PRORES_RAW_MOV, OUTPUT_FORMAT_AUTO));
    // Input and format count together: EXR gives a folder for R3D and DNG inputs but not for a
    // ProRes RAW movie, for which DNG does.
    EXPECT_FALSE(OutputRules::writesFolder(INPUT_FORMAT_PRORES_RAW_MOV, OUTPUT_FORMAT_EXR));
    EXPECT_TRUE(OutputRules::writesFolder(INPUT_FORMAT_PRORES_RAW_MOV, OUTPUT_FORMAT_DNG));
    EXPECT_FALSE(OutputRules::writesFolder(INPUT_FORMAT_BRAW, OUTPUT_FORMAT_BRAW));
}

TEST(OutputRules, ResolveChoosesTheBaseFolder) {
    testkit::TempDir tmp;
    const QString root = QString::fromStdString(tmp.path());
    QDir(root).mkpath("Movies");
    QDir(root).mkpath("Out");
    QDir(root).mkpath("Lib");
    QFile f(root + "/afile");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();

    // The values are the Movies folder, the temporary folder, the default output directory (empty:
    // none chosen) and the library folder. The tests below change one of them at a time to see
    // which one wins.
    OutputRules::Places places{root + "/Movies", root + "/tmp", "", std::nullopt};
    const QString clip = root + "/in/clip.mov";
    EXPECT_EQ(OutputRules::resolveOutputPath(clip, INPUT_FORMAT_PRORES_RAW_MOV, OUTPUT_FORMAT_AUTO,
                                             places),
              root + "/Movies/clip_denoised.mov");
    EXPECT_EQ(OutputRules::resolveOutputPath(std::nullopt, -1, OUTPUT_FORMAT_AUTO, places),
              root + "/Movies/output_denoised.mov");

    places.defaultOutputDirectory = root + "/Out";
    EXPECT_EQ(OutputRules::resolveOutputPath(clip, INPUT_FORMAT_PRORES_RAW_MOV, OUTPUT_FORMAT_AUTO,
                                             places),
              root + "/Out/clip_denoised.mov");
    // A deleted folder and a plain file both fall back to the Movies folder.
    places.defaultOutputDirectory = root + "/gone";
    EXPECT_EQ(OutputRules::resolveOutputPath(clip, INPUT_FORMAT_PRORES_RAW_MOV, OUTPUT_FORMAT_AUTO,
                                             places),
              root + "/Movies/clip_denoised.mov");
    places.defaultOutputDirectory = root + "/afile";
    EXPECT_EQ(OutputRules::resolveOutputPath(clip, INPUT_FORMAT_PRORES_RAW_MOV, OUTPUT_FORMAT_AUTO,
                                             places),
              root + "/Movies/clip_denoised.mov");

    // A CinemaDNG sequence goes where the others go, never among its frames.
    places.defaultOutputDirectory = root + "/Out";
    EXPECT_EQ(OutputRules::resolveOutputPath(root + "/in/A001", INPUT_FORMAT_DNG,
                                             OUTPUT_FORMAT_AUTO, places),
              root + "/Out/A001_denoised");
    // One frame of a sequence stands for the whole sequence, so the name comes from its folder
    // A001 and not from frame_000000.
    EXPECT_EQ(OutputRules::resolveOutputPath(root + "/in/A001/frame_000000.dng", INPUT_FORMAT_DNG,
                                             OUTPUT_FORMAT_AUTO, places),
              root + "/Out/A001_denoised");
    // Cleared before the library folder is set, so that the library is the only preferred place
    // left and the cases below say nothing of an order between the two.
    places.defaultOutputDirectory.clear();

    // Library placement: beside the library.
    places.libraryFolder = root + "/Lib";
    EXPECT_EQ(OutputRules::resolveOutputPath(root + "/in/b.braw", INPUT_FORMAT_BRAW,
                                             OUTPUT_FORMAT_AUTO, places),
              root + "/Lib/b_denoised.braw");
    EXPECT_EQ(OutputRules::resolveOutputPath(root + "/in/A001", INPUT_FORMAT_DNG,
                                             OUTPUT_FORMAT_AUTO, places),
              root + "/Lib/A001_denoised");
    // EXR chosen for R3D still resolves to a movie name by default.
    EXPECT_EQ(OutputRules::resolveOutputPath(root + "/in/r.r3d", INPUT_FORMAT_R3D,
                                             OUTPUT_FORMAT_EXR, places),
              root + "/Lib/r_denoised.mov");

    // With no Movies folder either, the temporary folder is the last resort. The test never
    // creates root/tmp, so the path is returned whether or not that folder exists.
    places = {"", root + "/tmp", "", std::nullopt};
    EXPECT_EQ(OutputRules::resolveOutputPath(clip, INPUT_FORMAT_PRORES_RAW_MOV, OUTPUT_FORMAT_AUTO,
                                             places),
              root + "/tmp/clip_denoised.mov");
}

TEST(OutputRules, RangeOutputNames) {
    // The number after r counts from 1 and is given by the caller. The range's start and end
    // follow it, and the extension stays last.
    EXPECT_EQ(OutputRules::rangeOutputPath("/M/clip_denoised.mov", 1, {QUuid(), 0, 100}),
              "/M/clip_denoised_r1_0-100.mov");
    EXPECT_EQ(OutputRules::rangeOutputPath("/M/clip_denoised.mov", 2, {QUuid(), 300, 400}),
              "/M/clip_denoised_r2_300-400.mov");
    EXPECT_EQ(OutputRules::rangeOutputPath("/M/A001_denoised", 1, {QUuid(), 5, 9}),
              "/M/A001_denoised_r1_5-9.");
}

TEST(OutputRules, OutputTargetMustFitTheFormat) {
    testkit::TempDir tmp;
    const QString root = QString::fromStdString(tmp.path());
    QDir(root).mkpath("seq");
    QFile f(root + "/movie.mov");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // The result is an optional error text, so false means the target is accepted. The second
    // argument says whether the format writes a folder of frames. Targets that do not exist yet
    // pass for both kinds, as long as the folder around them is there.
    EXPECT_FALSE(OutputRules::checkOutputTarget(root + "/new.mov", false));
    EXPECT_FALSE(OutputRules::checkOutputTarget(root + "/movie.mov", false));  // overwrite a movie
    EXPECT_FALSE(OutputRules::checkOutputTarget(root + "/seq", true));
    EXPECT_FALSE(OutputRules::checkOutputTarget(root + "/newseq", true));
    // A mismatch of kinds is refused both ways: a movie cannot replace a folder, and frames cannot
    // go into a file.
    EXPECT_TRUE(OutputRules::checkOutputTarget(root + "/seq", false));
    EXPECT_TRUE(OutputRules::checkOutputTarget(root + "/movie.mov", true));
    const auto missing = OutputRules::checkOutputTarget(root + "/nowhere/x.mov", false);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->contains(root + "/nowhere"));

    // A folder nothing can be written into is named with the reason, before
    // any run starts. The permission bits do not stop a privileged user, so
    // as one the test writes into the kernel's folder, which no one can.
    QString locked = root + "/locked";
    QDir(root).mkpath("locked");
    // Read and enter but no write for the owner, which makes creating a file inside fail with
    // "Permission denied".
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
    if (geteuid() == 0) locked = "/sys/kernel";
    // The check must cover single files and folders of frames alike, with the same message for
    // both.
    for (const bool folder : {false, true}) {
        const auto readOnly = OutputRules::checkOutputTarget(locked + "/clip_denoised.mov", folder);
        ASSERT_TRUE(readOnly) << folder;
        EXPECT_EQ(*readOnly,
                  "Cannot write into the output folder " + locked + ": Permission denied");
    }
    // The path is written out because locked may by now name the kernel's folder, whose
    // permissions are not the test's to change.
    QFile::setPermissions(root + "/locked", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The probe leaves nothing behind.
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"locked", "movie.mov", "seq"}));
}

TEST(OutputRules, OwnOutputsAreRecognised) {
    EXPECT_TRUE(OutputRules::isOwnOutputName("clip_denoised.mov"));
    EXPECT_TRUE(OutputRules::isOwnOutputName("b_denoised.braw"));
    // Names made for a range count as well, so text may follow the _denoised part. The word at the
    // front of a name, as in denoised_clip.mov, does not count.
    EXPECT_TRUE(OutputRules::isOwnOutputName("clip_denoised_r2_300-400.mov"));
    EXPECT_FALSE(OutputRules::isOwnOutputName("clip.mov"));
    EXPECT_FALSE(OutputRules::isOwnOutputName("denoised_clip.mov"));
}

TEST(DisplayTexts, TimesPercentSpeedsAndSizes) {
    EXPECT_EQ(DisplayTexts::elapsedText(0), "0s elapsed");
    // Seconds are cut, not rounded, so 59.9 stays at 59 and never reads as "60s".
    EXPECT_EQ(DisplayTexts::elapsedText(59.9), "59s elapsed");
    EXPECT_EQ(DisplayTexts::elapsedText(65), "1m 5s elapsed");
    // Minutes are the largest unit: 3600 seconds are 60 minutes, not one hour.
    EXPECT_EQ(DisplayTexts::elapsedText(3600), "60m 0s elapsed");
    const struct {
        // 3725 is 62 × 60 + 5, hence "62m 5s". Anything under a full second, zero included, reads
        // "<1s" so that a quick run does not show as no time at all.
        double seconds;
        const char *pill;
    } pills[] = {{3725, "62m 5s"}, {60, "1m 0s"}, {1, "1s"},
                 {0.999, "<1s"},   {0.02, "<1s"}, {0, "<1s"}};
    for (const auto &p : pills)
        EXPECT_EQ(DisplayTexts::elapsedPill(p.seconds), p.pill) << p.seconds;
    // The percentage is cut as well, so 0.999 stays at 99% and 100% appears only once the work is
    // complete.
    EXPECT_EQ(DisplayTexts::percentText(0.456), "45%");
    EXPECT_EQ(DisplayTexts::percentText(0.999), "99%");
    EXPECT_EQ(DisplayTexts::percentText(1.0), "100%");
    // A speed near zero gives no text, since it would read as "0.0 fps"; 0.2 is enough to be
    // shown.
    EXPECT_FALSE(DisplayTexts::speedText(0.01));
    EXPECT_EQ(DisplayTexts::speedText(0.2), "0.2 fps");
    EXPECT_EQ(DisplayTexts::speedText(8.26), "8.3 fps");
    // A total of 0 means the count is not known yet, so the current frame number is ignored.
    EXPECT_EQ(DisplayTexts::frameCaption(5, 0), "Starting...");
    EXPECT_EQ(DisplayTexts::frameCaption(12, 240), "Frame 12 of 240");
    EXPECT_EQ(DisplayTexts::byteCountText(999), "999 bytes");
    // Units are powers of 1000, not 1024, and the decimals grow with the unit: none for KB, so
    // 1500 rounds up to 2, one for MB and two for GB.
    EXPECT_EQ(DisplayTexts::byteCountText(1500), "2 KB");
    EXPECT_EQ(DisplayTexts::byteCountText(1500000), "1.5 MB");
    EXPECT_EQ(DisplayTexts::byteCountText(2340000000LL), "2.34 GB");
}

// A frame sequence's size is its frames', as the completion view shows it.
TEST(DisplayTexts, FolderSizeIsItsFramesSize) {
    testkit::TempDir tmp;
    const QString seq = QString::fromStdString(tmp.path()) + "/A001_denoised";
    QDir().mkpath(seq);
    // Three frames of 500,000 bytes add up to the 1.5 MB expected for the folder.
    for (int i = 0; i < 3; ++i) {
        QFile f(seq + QStringLiteral("/frame_%1.dng").arg(i));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(500000, 'x'));
    }
    EXPECT_EQ(DisplayTexts::fileSizeText(seq), "1.5 MB");
    EXPECT_EQ(DisplayTexts::fileSizeText(seq + "/frame_0.dng"), "500 KB");
    // A path that does not exist gives no text, not a size of zero.
    EXPECT_FALSE(DisplayTexts::fileSizeText(seq + "/gone"));
}

TEST(DisplayTexts, QueueTrimLutAndSliderTexts) {
    // An end of -1 means up to the end of the clip, so there is no range to name.
    EXPECT_FALSE(DisplayTexts::rangeBadge(0, -1));
    EXPECT_EQ(DisplayTexts::rangeBadge(0, 120), QString::fromUtf8("[0–120]"));
    EXPECT_EQ(DisplayTexts::queueProgressLine(0, 0, 0, QString::fromUtf8("—")),
              QString::fromUtf8("Frame 0/0 — —"));
    EXPECT_EQ(DisplayTexts::queueProgressLine(4, 10, 2.26, "3s remaining"),
              QString::fromUtf8("Frame 4/10 · 2.3 fps — 3s remaining"));
    EXPECT_EQ(DisplayTexts::queueHeader(0), "Queue (0)");
    // The last argument is the number of sections. With none, the whole clip is meant and the
    // first number is ignored.
    EXPECT_EQ(DisplayTexts::trimSummary(0, 1200, 0), "All 1200 frames");
    EXPECT_EQ(DisplayTexts::trimSummary(120, 1200, 1), "120 of 1200 frames (1 section)");
    EXPECT_EQ(DisplayTexts::trimSummary(240, 1200, 2), "240 of 1200 frames (2 sections)");
    // The value must be rounded to the nearest percent. The float nearest to 0.35 lies just under
    // it, so cutting its hundredfold would give 34% for the step that should read 35%.
    EXPECT_EQ(DisplayTexts::lutIntensityText(0.75f), "75%");
    EXPECT_EQ(DisplayTexts::lutIntensityText(1.5f), "150%");
    // Every 5% step of the intensity slider reads as its own number.
    for (int step = 0; step <= 20; ++step)
        EXPECT_EQ(DisplayTexts::lutIntensityText(float(step) / 20.0f),
                  QString("%1%").arg(step * 5));
    EXPECT_EQ(DisplayTexts::lutDescription(true, 33), QString::fromUtf8("3D • 33 pts"));
    EXPECT_EQ(DisplayTexts::spatialStrengthText(0), "Off");
    EXPECT_EQ(DisplayTexts::spatialStrengthText(0.1f), "0.1");
}

TEST(AnalysisReadout, MotionAndGhostingLevels) {
    using AnalysisReadout::ghostingLevel;
    using AnalysisReadout::ghostingRisk;
    EXPECT_EQ(AnalysisReadout::motionLevel(0.99f).word, "Low");
    // Limits belong to the upper level: 1.0 is already orange and 4.0 already "High". A NaN lands
    // in the highest level.
    EXPECT_EQ(AnalysisReadout::motionLevel(1.0f).color, NamedColor::orange);
    EXPECT_EQ(AnalysisReadout::motionLevel(4.0f).word, "High");
    EXPECT_EQ(AnalysisReadout::motionLevel(NAN).word, "High");
    EXPECT_EQ(AnalysisReadout::motionValueText(0), "(0.0 px avg)");

    struct Case {
        float motion;
        double window;
        float strength;
        // The scores fit motion / 5 × (window - 1) / 14 × strength / 1.5. For motion 7, window 7
        // and strength 0.8 that is 1.4 × 0.4286 × 0.5333 = 0.32. Motion 0 gives 0.02, as if it
        // were 0.1, and a window of 1 gives 0 whatever the motion, because no neighbouring frame
        // is used.
        double score;
        NamedColor level;
    } cases[] = {
        {0, 15, 1.5f, 0.02, NamedColor::green},    {1.49f, 15, 1.5f, 0.298, NamedColor::green},
        {1.5f, 15, 1.5f, 0.3, NamedColor::orange}, {3.49f, 15, 1.5f, 0.698, NamedColor::orange},
        {3.5f, 15, 1.5f, 0.7, NamedColor::red},    {2.0f, 7, 0.8f, 0.0914, NamedColor::green},
        {7.0f, 7, 0.8f, 0.32, NamedColor::orange}, {16.0f, 7, 0.8f, 0.731, NamedColor::red},
        {20.0f, 3, 2.0f, 0.762, NamedColor::red},  {50.0f, 1, 1.5f, 0.0, NamedColor::green},
    };
    for (const Case &c : cases) {
        const double s = ghostingRisk(c.motion, c.window, c.strength);
        EXPECT_NEAR(s, c.score, 0.001) << c.motion << " " << c.window;
        // The level is taken from the computed score, not from the rounded one in the table. A
        // score of 0.3 is already orange and 0.7 already red.
        EXPECT_EQ(ghostingLevel(s).color, c.level) << c.motion << " " << c.window;
    }
    EXPECT_EQ(ghostingLevel(0.9).word,
              QString::fromUtf8("High ghosting risk — reduce window or lower strength"));
}

TEST(AnalysisReadout, CameraBox) {
    using AnalysisReadout::cameraBox;
    // The box appears as soon as one of the values is known and is left out only when all four are
    // missing.
    EXPECT_FALSE(cameraBox(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    auto model = cameraBox(QString("FX6"), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->name, "FX6");
    EXPECT_FALSE(model->isoChip);
    EXPECT_FALSE(model->suggestion);
    auto iso = cameraBox(std::nullopt, 800, std::nullopt, std::nullopt);
    ASSERT_TRUE(iso);
    // The ISO value alone is enough for a box, and its name is then empty.
    EXPECT_EQ(iso->name, "");
    EXPECT_EQ(iso->isoChip, "ISO 800");
    auto matched = cameraBox(QString("ILME-FX6"), 800, QString("Sony FX6"), 2.46f);
    // The matched camera's name takes the place of the one the clip reports, and the suggested
    // strength is rounded to one decimal.
    EXPECT_EQ(matched->name, "Sony FX6");
    EXPECT_EQ(matched->suggestion, "Suggested: 2.5");
}

TEST(FormatColor, ExactExtensions) {
    EXPECT_EQ(formatColor("mov"), (RgbColor{1.0, 0.58, 0.0}));
    EXPECT_EQ(formatColor("ari"), formatColor("mxf"));
    EXPECT_EQ(formatColor("nraw"), (RgbColor{0.98, 0.82, 0.0}));
    // Only lower-case extensions are known here, so a caller must lower the case of a file's
    // extension first.
    EXPECT_FALSE(formatColor("MOV"));
    EXPECT_FALSE(formatColor(""));
}

}  // namespace
