// Finds the user's editor libraries (".fcpbundle" packages) so a denoised
// clip can be written next to one: the Movies, Desktop and Documents folders
// one level deep, then a search of the home folder bounded in depth and time.
// Main thread only; refresh() blocks while it scans, refreshInBackground()
// scans on a thread of its own and reports on the main thread. The editor's
// own import has no form on this system: the detector only reports what it
// finds.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>
#include <thread>

struct FCPLibrary {
    QUuid id;                  // new on every refresh
    QString name;              // the package's name without its extension
    QString path;              // the package
    QStringList mediaFolders;  // its "Original Media" folders, in walk order
    bool operator==(const FCPLibrary &) const = default;
};

class FCPLibraryDetector : public QObject {
    Q_OBJECT

  public:
    // Where to look. Empty user folders are skipped; an empty home skips the
    // search.
    struct Places {
        QStringList userFolders;  // scanned one level deep, in order
        QString home;             // searched below, within the limits
        int searchDepth = 6;      // folder levels below home
        int searchTimeMs = 750;   // the search stops after this long
    };
    // The user's Movies, Desktop and Documents folders and home.
    static Places userPlaces();

    // Entries a library's walk examines before it stops.
    static constexpr int kMediaWalkLimit = 500;

    explicit FCPLibraryDetector(Places places = userPlaces(), QObject *parent = nullptr);
    // Waits for a background scan still under way.
    ~FCPLibraryDetector() override;

    void refresh();
    // As refresh(), without holding the caller: the search may take its whole
    // time on a large home folder, and a window opening many clips at once
    // would stand still meanwhile. changed() comes when it is done; a call
    // while a scan is under way does nothing.
    void refreshInBackground();
    bool isScanning() const { return worker_.joinable(); }

    QList<FCPLibrary> detectedLibraries() const { return detected_; }
    std::optional<FCPLibrary> selectedLibrary() const { return selected_; }
    void setSelectedLibrary(const std::optional<FCPLibrary> &library);
    bool enabled() const { return enabled_; }
    void setEnabled(bool on);

    // The default output of input: "<stem>_denoised.braw" for Blackmagic RAW
    // input (inputFormat 2), else ".mov", beside the selected library while
    // enabled, else in defaultFolder.
    QString outputPath(const QString &input, const QString &defaultFolder, int inputFormat) const;
    // The folder of the selected library while enabled; none otherwise.
    std::optional<QString> libraryFolder() const;

    static QList<FCPLibrary> scanUserFolder(const QString &folder);
    static QList<FCPLibrary> searchHome(const Places &places);
    // Every library the places hold, once each.
    static QList<FCPLibrary> find(const Places &places);
    static QStringList findMediaFolders(const QString &library);
    static QList<FCPLibrary> dedupeByPath(const QList<FCPLibrary> &libraries);

  signals:
    void changed();

  private:
    static FCPLibrary makeLibrary(const QString &path);
    // Takes a scan's findings and selects one, preferring one with media.
    void take(const QList<FCPLibrary> &found);

    Places places_;
    QList<FCPLibrary> detected_;
    std::optional<FCPLibrary> selected_;
    bool enabled_ = false;
    std::thread worker_;
};
