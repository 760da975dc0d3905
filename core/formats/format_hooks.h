// The open steps and probes of each format, as the input-format table names
// them. Each format module defines its own.
#pragma once

#include <cstdint>

#include "core/formats/frame_source.h"

// Open steps: fill width, height, frame_count, fps (where the format has one),
// context and the callbacks; -1 with nothing left allocated on failure.
std::int32_t frame_source_open_mov(FrameSource *src, const char *path);
std::int32_t frame_source_open_dng(FrameSource *src, const char *path);
std::int32_t frame_source_open_braw(FrameSource *src, const char *path);
std::int32_t frame_source_open_crm(FrameSource *src, const char *path);
std::int32_t frame_source_open_ari(FrameSource *src, const char *path);
std::int32_t frame_source_open_mxf(FrameSource *src, const char *path);
std::int32_t frame_source_open_cineform(FrameSource *src, const char *path);
std::int32_t frame_source_open_zraw(FrameSource *src, const char *path);
std::int32_t frame_source_open_r3d(FrameSource *src, const char *path);

// Probes by path.
std::int32_t mov_reader_wb_gains(const char *path, float *r_over_g, float *b_over_g);
std::int32_t dng_probe_frame_count(const char *path);
std::int32_t dng_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height);
std::int32_t dng_probe_wb_gains(const char *path, float *r_over_g, float *b_over_g);
std::int32_t braw_source_probe_frame_count(const char *path);
std::int32_t braw_source_probe_dimensions(const char *path, std::uint32_t *width,
                                          std::uint32_t *height);
std::int32_t crm_source_probe_frame_count(const char *path);
std::int32_t crm_source_probe_dimensions(const char *path, std::uint32_t *width,
                                         std::uint32_t *height);
std::int32_t ari_probe_frame_count(const char *path);
std::int32_t ari_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height);
std::int32_t mxf_probe_frame_count(const char *path);
std::int32_t mxf_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height);
std::int32_t cineform_reader_probe_frame_count(const char *path);
std::int32_t cineform_reader_probe_dimensions(const char *path, std::uint32_t *width,
                                           std::uint32_t *height);
std::int32_t zraw_probe_frame_count(const char *path);
std::int32_t zraw_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height);
std::int32_t r3d_probe_frame_count(const char *path);
std::int32_t r3d_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height);

// Whether a folder's frame files are ARRIRAW (".ari") rather than DNG.
bool folder_holds_ari_frames(const char *path);
