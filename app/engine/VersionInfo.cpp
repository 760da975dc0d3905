/*
 * Serves the version macro set by the build as a string, with separate fallbacks for the log and
 * the update check.
 */
#include "app/engine/VersionInfo.h"

#ifndef CALMGRAIN_VERSION
#define CALMGRAIN_VERSION ""
#endif

namespace VersionInfo {

QString shortVersion() {
    return QStringLiteral(CALMGRAIN_VERSION);
}

QString versionForLog() {
    const QString v = shortVersion();
    return v.isEmpty() ? QStringLiteral("?") : v;
}

QString versionForUpdateCheck() {
    const QString v = shortVersion();
    return v.isEmpty() ? QStringLiteral("0.0") : v;
}

}  // namespace VersionInfo
