// Where the program keeps its files, after the XDG base directories. Nothing
// here creates a folder: each user makes its own when it first writes.
#pragma once

#include <QString>

namespace AppPaths {

// $XDG_DATA_HOME/Calmgrain (~/.local/share/Calmgrain).
QString dataDir();
// Session snapshots: dataDir()/Sessions.
QString sessionsDir();
// Training batches and their manifest: dataDir()/training_data.
QString trainingDataDir();
// $XDG_STATE_HOME/Calmgrain (~/.local/state/Calmgrain): the log.
QString logDir();
// logDir()/calmgrain.log.
QString logFile();
// $XDG_CACHE_HOME/Calmgrain (~/.cache/Calmgrain).
QString cacheDir();
// The user's Movies (Videos) folder; empty when the system names none.
QString moviesDir();

}  // namespace AppPaths
