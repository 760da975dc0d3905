/*
 * Builds the program's folder and file paths as plain strings, working them out afresh on each
 * call, so a changed environment variable shows in the next result.
 */
#include "app/engine/AppPaths.h"

#include <QDir>
#include <QStandardPaths>

namespace AppPaths {
namespace {

const QString kAppFolder = QStringLiteral("Calmgrain");

// An XDG base directory: the variable when it holds an absolute path, else
// the default below the home folder.
QString xdgBase(const char *variable, const QString &homeRelative) {
    // A relative value counts as unset: XDG_DATA_HOME=data still gives .local/share below the home
    // folder, so the result does not depend on the working directory.
    const QString v = qEnvironmentVariable(variable);
    if (!v.isEmpty() && QDir::isAbsolutePath(v)) return QDir::cleanPath(v);
    return QDir::homePath() + QLatin1Char('/') + homeRelative;
}

}  // namespace

QString dataDir() {
    return xdgBase("XDG_DATA_HOME", QStringLiteral(".local/share")) + QLatin1Char('/') + kAppFolder;
}

QString sessionsDir() {
    return dataDir() + QStringLiteral("/Sessions");
}

QString trainingDataDir() {
    return dataDir() + QStringLiteral("/training_data");
}

QString logDir() {
    return xdgBase("XDG_STATE_HOME", QStringLiteral(".local/state")) + QLatin1Char('/') +
           kAppFolder;
}

QString logFile() {
    return logDir() + QStringLiteral("/calmgrain.log");
}

QString cacheDir() {
    return xdgBase("XDG_CACHE_HOME", QStringLiteral(".cache")) + QLatin1Char('/') + kAppFolder;
}

QString moviesDir() {
    // Asks Qt, not xdgBase, and adds no application folder.
    return QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
}

}  // namespace AppPaths
