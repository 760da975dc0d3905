/*
 * Keeps the one process-wide mutex, recursive so its holder can lock again.
 */
#include "core/denoise/run_lock.h"

std::recursive_mutex &core_run_lock() {
    static std::recursive_mutex lock;
    return lock;
}
