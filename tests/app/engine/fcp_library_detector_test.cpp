#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <memory>

#include "app/engine/FCPLibraryDetector.h"
#include "tests/fixtures/app/qt_app.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

struct Home {
    TempDir dir;
    QString root = QString::fromStdString(dir.path());

    QString mk(const QString &rel) {
        const QString p = root + "/" + rel;
        EXPECT_TRUE(QDir().mkpath(p)) << p.toStdString();
        return p;
    }

    FCPLibraryDetector::Places places(int depth = 6) const {
        FCPLibraryDetector::Places p;
        p.userFolders = {root + "/Movies", root + "/Desktop", root + "/Documents"};
        p.home = root;
        p.searchDepth = depth;
        p.searchTimeMs = 20000;
        return p;
    }
};

QStringList names(const QList<FCPLibrary> &libs) {
    QStringList out;
    for (const FCPLibrary &l : libs) out << l.name;
    return out;
}

}  // namespace

TEST(FCPLibraryDetector, FindsLibrariesInOrderOnceEachAndSelectsOneWithMedia) {
    ensure_qt_app();
    Home h;
    h.mk("Movies/Plain.fcpbundle/Event");
    h.mk("Movies/Shoot.fcpbundle/Day 1/Original Media");
    h.mk("Movies/UPPER.FCPBUNDLE");  // the extension as written only
    h.mk("Movies/.Hidden.fcpbundle");
    h.mk("Desktop/Desk.fcpbundle");
    h.mk("Documents/Projects/2024/Deep.fcpbundle/Original Media");
    h.mk("Documents/Projects/2024/Deep.fcpbundle/Inner.fcpbundle");  // inside a package
    h.mk(".cache/Cached.fcpbundle");  // hidden folders are not searched

    FCPLibraryDetector d(h.places());
    d.refresh();
    // Folder scans first (Movies, Desktop, Documents), then the home search,
    // without repeating what the scans found.
    EXPECT_EQ(names(d.detectedLibraries()), (QStringList{"Plain", "Shoot", "Desk", "Deep"}));
    ASSERT_TRUE(d.selectedLibrary().has_value());
    EXPECT_EQ(d.selectedLibrary()->name, "Shoot");
    EXPECT_EQ(d.selectedLibrary()->mediaFolders,
              QStringList{h.root + "/Movies/Shoot.fcpbundle/Day 1/Original Media"});
    EXPECT_TRUE(d.enabled());
    EXPECT_EQ(d.libraryFolder(), h.root + "/Movies");

    // The search depth bounds what the home search reaches.
    FCPLibraryDetector shallow(h.places(2));
    shallow.refresh();
    EXPECT_FALSE(names(shallow.detectedLibraries()).contains("Deep"));
}

// A scan in the background finds what a blocking one does and reports on
// the thread that asked; a detector going away mid-scan waits for it.
TEST(FCPLibraryDetector, BackgroundScanFindsTheSameWithoutHoldingTheCaller) {
    ensure_qt_app();
    Home h;
    h.mk("Movies/Shoot.fcpbundle/Original Media");
    h.mk("Documents/Projects/Deep.fcpbundle");
    FCPLibraryDetector d(h.places());
    int changes = 0;
    QObject::connect(&d, &FCPLibraryDetector::changed, [&] { ++changes; });
    d.refreshInBackground();
    d.refreshInBackground();  // one scan at a time
    EXPECT_EQ(changes, 0);    // nothing is reported from the scanning thread
    ASSERT_TRUE(wait_until([&] { return changes > 0 && !d.isScanning(); }));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(names(d.detectedLibraries()), (QStringList{"Shoot", "Deep"}));
    EXPECT_EQ(d.selectedLibrary()->name, "Shoot");

    auto gone = std::make_unique<FCPLibraryDetector>(h.places());
    gone->refreshInBackground();
    gone.reset();
    QCoreApplication::processEvents();
}

TEST(FCPLibraryDetector, NothingFoundLeavesSelectionAndSwitch) {
    ensure_qt_app();
    Home h;
    h.mk("Movies");
    FCPLibraryDetector d(h.places());
    d.refresh();
    EXPECT_TRUE(d.detectedLibraries().isEmpty());
    EXPECT_FALSE(d.selectedLibrary().has_value());
    EXPECT_FALSE(d.enabled());
    EXPECT_EQ(d.libraryFolder(), std::nullopt);
    // A missing user folder contributes nothing and breaks nothing.
    FCPLibraryDetector::Places p = h.places();
    p.userFolders << h.root + "/nope";
    FCPLibraryDetector e(p);
    e.refresh();
    EXPECT_TRUE(e.detectedLibraries().isEmpty());
}

TEST(FCPLibraryDetector, MediaWalkStopsAfterItsLimit) {
    ensure_qt_app();
    Home h;
    // A chain of single folders: the walk meets them one by one, so the
    // media folder at the end of the chain is entry depth + 1.
    auto chain = [&](const QString &lib, int depth) {
        QString rel = lib;
        for (int i = 0; i < depth; ++i) rel += "/a";
        h.mk(rel + "/Original Media");
        return h.root + "/" + lib;
    };
    EXPECT_EQ(FCPLibraryDetector::findMediaFolders(chain("Movies/Near.fcpbundle", 499)).size(), 1);
    EXPECT_TRUE(FCPLibraryDetector::findMediaFolders(chain("Movies/Far.fcpbundle", 500)).isEmpty());
    // A file named like the folder is not one.
    h.mk("Movies/Files.fcpbundle");
    QFile f(h.root + "/Movies/Files.fcpbundle/Original Media");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    EXPECT_TRUE(FCPLibraryDetector::findMediaFolders(h.root + "/Movies/Files.fcpbundle").isEmpty());
}

TEST(FCPLibraryDetector, OutputNameAndPlace) {
    ensure_qt_app();
    Home h;
    h.mk("Movies/Main.fcpbundle");
    FCPLibraryDetector d(h.places());
    EXPECT_EQ(d.outputPath("/Volumes/Card/A001.braw", h.root + "/Out", 2),
              h.root + "/Out/A001_denoised.braw");
    d.refresh();
    ASSERT_TRUE(d.enabled());
    EXPECT_EQ(d.outputPath("/Volumes/Card/A001.braw", h.root + "/Out", 2),
              h.root + "/Movies/A001_denoised.braw");
    EXPECT_EQ(d.outputPath("/Volumes/Card/A001.mov", h.root + "/Out", 0),
              h.root + "/Movies/A001_denoised.mov");
    d.setEnabled(false);
    EXPECT_EQ(d.outputPath("/Volumes/Card/A001.v2.mov", h.root + "/Out", 0),
              h.root + "/Out/A001.v2_denoised.mov");
}
