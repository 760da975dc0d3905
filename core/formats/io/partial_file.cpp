/*
 * Unlinks a leftover regular file; lstat keeps symbolic links from being followed.
 */
#include "core/formats/io/partial_file.h"

#include <sys/stat.h>
#include <unistd.h>

void partial_file_remove(const char *path) {
    struct stat st;
    if (path && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
}
