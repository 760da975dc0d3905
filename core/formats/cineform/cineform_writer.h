// CineForm MOV writer: CineForm samples in a QuickTime movie (ftyp, wide,
// one mdat with the samples back to back, and a moov with one "CFHD" video
// track written at the end). It owns the encoder, so callers hand it 10-bit
// YCbCr 4:2:2 planes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/formats/cineform/cineform_enc.h"
#include "core/formats/cineform/cineform_result.h"
#include "core/formats/io/file_io.h"
#include "core/formats/quicktime/movie_atom.h"

struct CineformWriter {
    OutputFile file;
    CineformEncoder *encoder = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame_count = 0;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint64_t> offsets;
    std::int64_t mdat_pos = 0;  // offset of the mdat header
    std::uint32_t timescale = 0;
    std::uint32_t frame_duration = 0;
    std::unique_ptr<std::uint8_t[]> buffer;  // one sample
    std::int32_t buffer_size = 0;
    bool failed = false;  // a write failed; the file is not a finished movie
    bool has_time_code = false;
    QtTimecodeTrack time_code;
};

// 0 with *out set; -1 null arguments, a file that cannot be created or a frame
// too large for one sample; -2 out of memory; the encoder's set-up result (-1
// or -2) when it refuses the size or quality. Nothing is created or left
// allocated on failure.
std::int32_t cineform_writer_open(CineformWriter **out, const char *path, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t quality, double fps);
// Gives the movie this timecode track.
void cineform_writer_set_time_code(CineformWriter *w, const QtTimecodeTrack &track);
// Encodes and appends one frame of planes Y, Cb, Cr (strides in samples).
// 0; -1 null arguments; -3 the movie cannot hold more frames, or the
// encoder's negative result; -4 the sample could not be written.
std::int32_t cineform_writer_write_frame(CineformWriter *w, const std::uint16_t *const planes[3],
                                         const std::int32_t strides[3]);
// Writes the moov, fills in the mdat size (the 64-bit form past 4 GiB),
// closes the file and frees the writer. 0, or -4 when any write of the movie
// failed (a full disk): the file is then not a finished movie. Null: 0.
std::int32_t cineform_writer_finish(CineformWriter *w);

// The movie's timescale and frame duration for a frame rate: the usual NTSC
// rates as n000/1001, others exactly as a fraction with a small denominator.
void cineform_writer_rate(double fps, std::uint32_t *timescale, std::uint32_t *frame_duration);

// The bytes that complete the mdat header once the samples end at `end`:
// its 32-bit size at offset 28, or (past 4 GiB) the 64-bit form written over
// the wide atom at offset 20. Returns their count and sets *at.
std::size_t cineform_writer_mdat_header(std::uint64_t end, std::uint8_t header[16],
                                        std::uint64_t *at);
