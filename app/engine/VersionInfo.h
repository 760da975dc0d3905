// The program's version, from the build (the project version in CMake).
#pragma once

#include <QString>

namespace VersionInfo {

// "0.1.0"; empty only when the build gave none.
QString shortVersion();
// The version for the launch log line: "?" when there is none.
QString versionForLog();
// The version compared with the update feed: "0.0" when there is none.
QString versionForUpdateCheck();

}  // namespace VersionInfo
