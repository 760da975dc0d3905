// The output writers of a Bayer run, one per format.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/denoise/denoise_driver.h"

// A Bayer frame (16-bit samples, RGGB) as the 10-bit 4:2:2 planes of the
// CineForm encoder: Y width x height, Cb and Cr (width/2) x height.
void bayer_to_ycbcr422_10(const std::uint16_t *frame, int width, int height, std::uint16_t *y,
                          std::uint16_t *cb, std::uint16_t *cr);

struct DngReader;
struct DngTemplate;
// The name (after the last "/") of the source file number index, so every
// output DNG keeps its source file's name; "frame.dng" when there is none.
const char *dng_output_frame_name(const DngReader *reader, std::int32_t index);
std::int32_t dng_write_output_frame(const DngTemplate *tmpl, const std::uint16_t *frame,
                                    std::int32_t width, std::int32_t height,
                                    const std::string &folder, const char *name, std::int32_t bits,
                                    std::int32_t cfa);

std::unique_ptr<BayerSink> open_prores_raw_sink(const OutputChoice &choice, FrameSource *src,
                                                const std::string &input_path,
                                                const std::string &output_path,
                                                DenoiseResult *result);
std::unique_ptr<BayerSink> open_dng_sink(const OutputChoice &choice, FrameSource *src,
                                         const std::string &output_path, DenoiseResult *result);
