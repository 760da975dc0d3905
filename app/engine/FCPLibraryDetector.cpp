/*
 * Finds .fcpbundle packages and decides which folder a denoised clip is written to. Both kinds of
 * refresh run the static find, which lists the user folders, walks home and drops repeated paths;
 * take then stores the list, picks a selection and emits changed(). The background scan works on
 * its own copy of the places and hands its result back through a queued call, so detected_,
 * selected_ and enabled_ are touched on the object's thread alone and need no lock. outputPath
 * later reads the selection and the enabled flag.
 */
#include "app/engine/FCPLibraryDetector.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <deque>
#include <utility>

#include "app/engine/FormatCatalogue.h"

namespace {

const QString kExtension = QStringLiteral("fcpbundle");

// The extension as written: "A.FCPBUNDLE" is not a library.
bool isLibraryName(const QFileInfo &fi) {
    // suffix() is the part after the last dot, so "My.Film.fcpbundle" matches, and
    // completeBaseName() then gives "My.Film".
    return fi.suffix() == kExtension;
}

QString firstLocation(QStandardPaths::StandardLocation where) {
    // The list is in order of preference; an empty one becomes an empty string, which
    // scanUserFolder skips.
    const QStringList all = QStandardPaths::standardLocations(where);
    return all.isEmpty() ? QString() : all.first();
}

}  // namespace

FCPLibraryDetector::Places FCPLibraryDetector::userPlaces() {
    Places p;
    p.userFolders = {firstLocation(QStandardPaths::MoviesLocation),
                     firstLocation(QStandardPaths::DesktopLocation),
                     firstLocation(QStandardPaths::DocumentsLocation)};
    p.home = QDir::homePath();
    return p;
}

FCPLibraryDetector::FCPLibraryDetector(Places places, QObject *parent)
    : QObject(parent), places_(std::move(places)) {}

FCPLibraryDetector::~FCPLibraryDetector() {
    // The scan is bounded in time; its queued report dies with this object.
    if (worker_.joinable()) worker_.join();
}

FCPLibrary FCPLibraryDetector::makeLibrary(const QString &path) {
    const QFileInfo fi(path);
    // The random id takes part in operator==, so the same package found by two scans compares
    // unequal.
    return FCPLibrary{QUuid::createUuid(), fi.completeBaseName(), fi.absoluteFilePath(),
                      findMediaFolders(fi.absoluteFilePath())};
}

QList<FCPLibrary> FCPLibraryDetector::scanUserFolder(const QString &folder) {
    QList<FCPLibrary> out;
    if (folder.isEmpty()) return out;
    const QDir dir(folder);
    if (!dir.exists()) return out;
    for (const QFileInfo &fi :
         dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name))
        if (isLibraryName(fi)) out.append(makeLibrary(fi.absoluteFilePath()));
    return out;
}

QList<FCPLibrary> FCPLibraryDetector::searchHome(const Places &places) {
    QList<FCPLibrary> out;
    if (places.home.isEmpty() || !QFileInfo(places.home).isDir()) return out;
    QElapsedTimer clock;
    clock.start();
    // Breadth first, so what lies near home is found before the time runs
    // out; hidden folders, symbolic links and the packages themselves are
    // not entered.
    std::deque<std::pair<QString, int>> pending{{places.home, 0}};
    while (!pending.empty() && clock.elapsed() < places.searchTimeMs) {
        // A copy, not a reference: pop_front destroys the element it came from.
        const auto [folder, depth] = pending.front();
        pending.pop_front();
        // The clock is read only between folders, so a listing and the media walks it starts run
        // to their end even past the limit.
        const QFileInfoList entries = QDir(folder).entryInfoList(
            QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
        for (const QFileInfo &fi : entries) {
            // Home has depth 0. With searchDepth 6 the last folders listed have depth 5, so a
            // library six levels below home is still found, while plain folders at that level are
            // not entered.
            if (isLibraryName(fi))
                out.append(makeLibrary(fi.absoluteFilePath()));
            else if (depth + 1 < places.searchDepth)
                pending.emplace_back(fi.absoluteFilePath(), depth + 1);
        }
    }
    return out;
}

QStringList FCPLibraryDetector::findMediaFolders(const QString &library) {
    QStringList out;
    QDirIterator it(library, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    int examined = 0;
    while (it.hasNext()) {
        // The 501st entry ends the walk, keeping what was found before it. A library whose media
        // lies beyond that counts as having none when take chooses.
        if (++examined > kMediaWalkLimit) break;
        const QString path = it.next();
        const QFileInfo fi = it.fileInfo();
        if (fi.fileName() == QStringLiteral("Original Media") && fi.isDir()) out.append(path);
    }
    return out;
}

QList<FCPLibrary> FCPLibraryDetector::dedupeByPath(const QList<FCPLibrary> &libraries) {
    QList<FCPLibrary> out;
    QSet<QString> seen;
    for (const FCPLibrary &lib : libraries) {
        // The first of equal paths stays. User folders are scanned before home, so a library on
        // the Desktop keeps its early place when the home search meets it again.
        if (seen.contains(lib.path)) continue;
        seen.insert(lib.path);
        out.append(lib);
    }
    return out;
}

QList<FCPLibrary> FCPLibraryDetector::find(const Places &places) {
    QList<FCPLibrary> found;
    for (const QString &folder : places.userFolders) found += scanUserFolder(folder);
    found += searchHome(places);
    return dedupeByPath(found);
}

void FCPLibraryDetector::refresh() {
    take(find(places_));
}

void FCPLibraryDetector::refreshInBackground() {
    // The thread stays joinable until its report has been handled, not just until the scan ends,
    // so this also covers a result still waiting in the event queue.
    if (worker_.joinable()) return;
    worker_ = std::thread([this, places = places_] {
        const QList<FCPLibrary> found = find(places);
        // Delivered on the main thread; dropped if this object is gone, which
        // waits for this thread before it goes.
        QMetaObject::invokeMethod(
            this,
            [this, found] {
                // Posting this call is the thread's last act, so the join is short. It must come
                // before take: a slot on changed() then sees isScanning() false and can start
                // another scan.
                if (worker_.joinable()) worker_.join();
                take(found);
            },
            Qt::QueuedConnection);
    });
}

void FCPLibraryDetector::take(const QList<FCPLibrary> &found) {
    detected_ = found;
    const FCPLibrary *pick = nullptr;
    for (const FCPLibrary &lib : detected_)
        if (!lib.mediaFolders.isEmpty()) {
            pick = &lib;
            break;
        }
    // With no media anywhere the first library is used. When nothing was found at all, the earlier
    // selection and enabled flag stay as they were.
    if (!pick && !detected_.isEmpty()) pick = &detected_.first();
    if (pick) {
        selected_ = *pick;
        enabled_ = true;
    }
    emit changed();
}

void FCPLibraryDetector::setSelectedLibrary(const std::optional<FCPLibrary> &library) {
    if (selected_ == library) return;
    selected_ = library;
    emit changed();
}

void FCPLibraryDetector::setEnabled(bool on) {
    if (enabled_ == on) return;
    enabled_ = on;
    emit changed();
}

std::optional<QString> FCPLibraryDetector::libraryFolder() const {
    if (!enabled_ || !selected_) return std::nullopt;
    // The package is itself a folder; its parent is wanted: "/v/Movies/Trip.fcpbundle" gives
    // "/v/Movies".
    return QFileInfo(selected_->path).absolutePath();
}

QString FCPLibraryDetector::outputPath(const QString &input, const QString &defaultFolder,
                                       int inputFormat) const {
    const QString name = FormatCatalogue::movieOutputName(input, inputFormat);
    // Only the path is put together here; no folder is created and no existing file is looked for.
    const std::optional<QString> folder = libraryFolder();
    return QDir(folder ? *folder : defaultFolder).filePath(name);
}
