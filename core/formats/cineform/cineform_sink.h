// CineForm movies as a run's output, from Bayer or planar RGB frames; both
// become the encoder's 10-bit 4:2:2 planes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/formats/frame_sink.h"

// Null on failure (the reason printed, *why set).
std::unique_ptr<BayerSink> cineform_sink_open(const OutputChoice &choice, const SourceMeta &meta,
                                              const std::string &output_path, SinkFailure *why);
std::unique_ptr<RgbSink> cineform_rgb_sink_open(std::int32_t width, std::int32_t height, float fps,
                                                const std::string &output_path, SinkFailure *why);

// A Bayer frame (16-bit samples, RGGB) as the 10-bit 4:2:2 planes of the
// CineForm encoder: Y width x height, Cb and Cr (width/2) x height.
void bayer_to_ycbcr422_10(const std::uint16_t *frame, int width, int height, std::uint16_t *y,
                          std::uint16_t *cb, std::uint16_t *cr);
// Planar RGB to the same planes.
void rgb_to_ycbcr422_10(const std::uint16_t *rgb, std::int32_t width, std::int32_t height,
                        std::uint16_t *y, std::uint16_t *cb, std::uint16_t *cr);
