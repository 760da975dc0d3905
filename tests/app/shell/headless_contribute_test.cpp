/*
 * Runs the built program headless on a generated clip and inspects the training data it leaves on
 * disk. Both runs pass --contribute-data, so the stored preference is what differs between them.
 * Each run gets a fresh home, which keeps batches of the first from being seen by the second.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "core/formats/io/child_process.h"
#include "tests/fixtures/sample_clip.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// The real program in a home of its own: preferences under
// XDG_CONFIG_HOME, training data under XDG_DATA_HOME.
ChildResult headless(const TempDir &home, const std::string &clip, bool consent) {
    QDir().mkpath(QString::fromStdString(home.file("config/Calmgrain")));
    QFile conf(QString::fromStdString(home.file("config/Calmgrain/Calmgrain.ini")));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write(consent ? "[General]\ntrainingDataConsent=true\n"
                       : "[General]\ntrainingDataConsent=false\n");
    // Closing flushes the settings to disk before the program starts and reads them.
    conf.close();
    // The variables are set in the test process itself for the length of the run, and unset
    // afterwards so that they do not reach later tests.
    setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    ChildResult r = run_child(
        {std::string(CG_BINARY_DIR) + "/calmgrain", "--headless", "--input", clip, "--output",
         home.file("out.mov"), "--window", "3", "--contribute-data", "--verbose"},
        300000, 1 << 20, /*merge_stderr=*/true);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    return r;
}

}  // namespace

TEST(HeadlessContribute, CollectsBatchesOnlyWithConsent) {
    TempDir dir;
    const std::string clip = dir.file("clip.mov");
    ASSERT_TRUE(make_sample_clip(clip, 14, "512x320", 120000));
    {
        // Declared inside the block, so this home is gone before the run without consent begins.
        TempDir home;
        ChildResult r = headless(home, clip, true);
        ASSERT_EQ(r.exit_status, 0) << r.output;
        const QString td = QString::fromStdString(home.file("data/Calmgrain/training_data"));
        QFile manifest(td + "/manifest.json");
        ASSERT_TRUE(manifest.open(QIODevice::ReadOnly)) << r.output;
        auto list = nlohmann::json::parse(manifest.readAll().toStdString());
        // Guards the list[0] lookups below, which need at least one entry.
        ASSERT_GE(list.size(), 1u);
        EXPECT_EQ(list[0]["status"], "pending");
        EXPECT_EQ(list[0]["patch_count"], 20);
        EXPECT_TRUE(QFileInfo(td + "/" + QString::fromStdString(list[0]["filename"])).isFile());
        // The store's account of a batch is a diagnostic, shown with --verbose.
        EXPECT_NE(r.output.find("TrainingDataManager: wrote batch batch_"), std::string::npos);
        // No temporary file is left behind by the exit.
        EXPECT_EQ(QDir(td).entryList(QDir::Files).size(), qsizetype(list.size() + 1));
    }
    {
        TempDir home;
        ChildResult r = headless(home, clip, false);
        // Checked first, so that a missing manifest cannot come merely from a run that failed.
        ASSERT_EQ(r.exit_status, 0) << r.output;
        EXPECT_FALSE(QFileInfo::exists(
            QString::fromStdString(home.file("data/Calmgrain/training_data/manifest.json"))));
    }
}
