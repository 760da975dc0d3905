// What every session's engine works with in the window application: the real
// core, the shared preferences and log, the desktop's feedback services on the
// session bus and the training store's flush. The one place these are joined.
#pragma once

#include "app/engine/DenoiseEngine.h"

class DBusDesktopFeedback;

namespace AppEngineServices {

// The process-wide desktop feedback, made on first use (main thread).
DBusDesktopFeedback &desktopFeedback();

// Services for a new session's engine (main thread).
EngineServices forSession();

}  // namespace AppEngineServices
