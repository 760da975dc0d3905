// Writes encoded Blackmagic RAW frames as a ".braw" clip: a "wide" atom, one
// "mdat" with every frame aligned to 8192 bytes, and a "moov" with one video
// track at the end. The source clip's "meta", "udta" and handlers are carried
// over, and its sample description's codec code, vendor and name, so other
// readers recognise the clip; the description's sizes are the frames' own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/formats/braw/braw_result.h"
#include "core/formats/io/file_io.h"

inline constexpr std::uint32_t BRAW_WRITER_MAX_FRAMES = 100000;
inline constexpr std::uint64_t BRAW_WRITER_ALIGN = 8192;

struct BrawWriter {
    std::unique_ptr<OutputFile> file;
    std::string path;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t frame_count;
    std::vector<std::uint32_t> sizes;    // of each frame
    std::vector<std::uint64_t> offsets;  // file offset of each frame
    std::int64_t mdat_pos;               // offset of the mdat header (8)
    double fps;
    std::uint32_t timescale;
    std::uint32_t frame_duration;
    // Copied from the source; empty when not copied.
    std::vector<std::uint8_t> meta;
    std::vector<std::uint8_t> udta;
    // The source's stsd after its 16-byte head, as read: finish takes from
    // its first entry only what stays true of the written frames.
    std::vector<std::uint8_t> sample_entries;
    std::vector<std::uint8_t> media_handler;
    std::vector<std::uint8_t> data_handler;
};

// 0, or -1 when the file cannot be created or written or the frame rate is
// not usable.
std::int32_t braw_writer_open(BrawWriter *w, const char *path, std::uint32_t width,
                              std::uint32_t height, double fps);
// 0, or -1 when the source cannot be opened or has no top-level moov.
std::int32_t braw_writer_copy_source_atoms(BrawWriter *w, const char *source_path);
// 0, or -1 with no open file, at the frame limit, when the tables cannot grow
// or on a failed write.
std::int32_t braw_writer_write_frame(BrawWriter *w, const std::uint8_t *data, std::uint32_t size);
// Writes the moov, completes the mdat header and closes the file; the record
// is released either way. 0, or -1 with no open file or when any write of the
// clip failed.
std::int32_t braw_writer_finish(BrawWriter *w);

// The mdat header for media data ending at file offset end: the 32-bit form
// at offset 8 (after the wide atom), or, when the size needs it, the 64-bit
// form at offset 0 in place of the wide atom. Fills header, sets *at and
// returns the header's length (8 or 16).
std::size_t braw_writer_mdat_header(std::uint64_t end, std::uint8_t header[16], std::uint64_t *at);
