#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            std::fprintf(stderr, "calmgrain: the headless runner is not built yet\n");
            return 1;
        }
    }
    std::fprintf(stderr,
                 "calmgrain: the window application is not available yet; run "
                 "\"calmgrain --headless --input <clip>\"\n");
    return 2;
}
