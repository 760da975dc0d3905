// Removing what a writer left of a file it could not finish, so a truncated
// frame never sits among good ones.
#pragma once

// Removes path when it is a regular file; devices, folders and the like are
// left alone.
void partial_file_remove(const char *path);
