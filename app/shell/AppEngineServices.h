// What every session's engine works with in the window application: the real
// core, the shared preferences and log, the desktop's feedback services, the
// training store's flush and the remux that carries the source's sound and
// timecode into a finished movie. The one place these are joined.
#pragma once

#include "app/engine/DenoiseEngine.h"

namespace AppEngineServices {

// Services for a new session's engine (main thread); feedback outlives it,
// claims is the one set of outputs under way and jobs the one pool of
// threads, both shared by every session.
EngineServices forSession(DesktopFeedback &feedback, std::shared_ptr<OutputClaims> claims,
                          std::shared_ptr<JobPool> jobs);

}  // namespace AppEngineServices
