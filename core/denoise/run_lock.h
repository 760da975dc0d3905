// The entry points of the core share process-wide accelerator state (the
// frame ring, the frame-header template, the ProRes 4444 writer slot) that
// holds no lock of its own, so they take this lock for their whole run: jobs
// started together run one after another.
#pragma once

#include <mutex>

std::recursive_mutex &core_run_lock();
