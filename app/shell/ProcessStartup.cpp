// What the program does to its own process before and around the loading of
// its shared libraries: process state, so it is built into the program's
// executable alone and no library carries it into other programs.
//
// The BLAS library starts a thread per usable core while it loads, before
// main, each taking a large work buffer; under an address-space limit a
// thread that cannot start makes it raise SIGINT, and one that cannot have
// its buffer retries for ever, so that ending it (single_threaded_blas)
// waits for ever. It counts the cores the process may run on: code in
// .preinit_array, which runs before every shared library's initialiser,
// leaves the process one core while they load (the environment cannot be
// set that early: the C library's own start-up puts the original back), and
// the program's first constructor, which runs after them, gives the rest
// back. The library then starts no thread at all.
#include <sched.h>

#include <cstdlib>

namespace {

cpu_set_t g_cores_at_start;
bool g_cores_narrowed = false;

void one_core_while_loading(int, char **, char **) {
    if (::sched_getaffinity(0, sizeof g_cores_at_start, &g_cores_at_start) != 0 ||
        CPU_COUNT(&g_cores_at_start) < 2)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &g_cores_at_start)) {
            CPU_SET(c, &one);
            break;
        }
    g_cores_narrowed = ::sched_setaffinity(0, sizeof one, &one) == 0;
}
[[gnu::used,
  gnu::section(".preinit_array")]] void (*one_core_first)(int, char **,
                                                          char **) = one_core_while_loading;

[[gnu::constructor]] void every_core_again() {
    if (g_cores_narrowed) ::sched_setaffinity(0, sizeof g_cores_at_start, &g_cores_at_start);
    g_cores_narrowed = false;
    // The tools the program starts (ffprobe, ffmpeg) load the library too,
    // under the same limits: they inherit the one thread it may start.
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
}

}  // namespace
