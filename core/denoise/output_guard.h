// Whether an output would land on the clip it is made from: the input file
// itself, or, for a clip that is a folder of frame files, any of its frames
// or a new file its next reading would take for a frame.
#pragma once

#include <string>

// Why output may not be written for the clip at input_path (format as
// detect_format gave it); empty when it may. Checked before anything is
// written, so a refused run leaves the clip as it was.
std::string output_overlaps_input(const std::string &input_path, int format,
                                  const std::string &output_path);
