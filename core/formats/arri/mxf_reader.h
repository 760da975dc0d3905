// Uncompressed ARRIRAW in MXF: a walk over the file's KLV items that finds the
// frame-wrapped picture elements, each an ARRIRAW frame (4096-byte header,
// then the packed samples).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/formats/arri/ari_reader.h"
#include "core/formats/arri/arri_result.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/file_io.h"

struct MxfReader {
    std::string path;
    InputFile file;
    std::vector<std::int64_t> offsets;  // value start of each frame element
    std::vector<std::uint64_t> sizes;   // value length of each frame element
    std::int32_t frame_count;
    std::int32_t next_frame;
    std::int32_t width;
    std::int32_t height;
    std::int32_t bit_depth;
    AriHeader first;                // header of the first frame
    std::vector<std::uint8_t> buf;  // image data of the frame being read
    double fps = 0;                 // the header metadata's edit rate, 0 when it gives none
    // Frames the header metadata lists after the last one in the file.
    std::uint32_t missing_frames = 0;
};

// What the KLV walk found. Elements that are not uncompressed ARRIRAW (no
// "ARRI" header, or in a partition whose essence container is a compressed
// picture coding) are counted in `refused`, never listed as frames.
struct MxfScan {
    std::vector<std::int64_t> offsets;
    std::vector<std::uint64_t> sizes;
    std::uint32_t refused = 0;
    // A picture element the file ends inside: its declared size and the bytes
    // of it the file holds (0 and 0 when the file ends between elements).
    std::uint64_t cut_size = 0;
    std::uint64_t cut_present = 0;
    bool cut_listed = false;  // that element is the last frame listed
    // Elements whose length ran into the next frame's key, cut back to it.
    std::uint32_t resized = 0;
    bool footer = false;  // a footer partition was met: the file was finished
};

// Walks the KLV items of a source. Ends on every input; never reads outside it.
void mxf_scan(const ByteSource &src, MxfScan *scan);

// What the header metadata (the KLV items before first_frame) says of the
// clip: its frame rate, a picture descriptor's sample rate, else a timeline
// track's edit rate (0 when neither is there or the rate is not a sensible
// one); and its length in frames, a picture descriptor's container duration,
// else the end of its index table segments (0 when it gives none).
struct MxfHeaderFacts {
    double rate = 0;
    std::int64_t duration = 0;
};
MxfHeaderFacts mxf_header_facts(const ByteSource &src, std::uint64_t first_frame);

// 0; -1 the file cannot be opened or its first frame header read; -2 no
// uncompressed ARRIRAW frames, or a first frame header that does not parse.
std::int32_t mxf_reader_open(MxfReader *reader, const char *path);
// The next frame, RGGB, width x height samples. 0, FRAME_SOURCE_BAD_FRAME for an
// element that cannot be read (passed over), or -1 at the end.
std::int32_t mxf_reader_read_frame(MxfReader *reader, std::uint16_t *out);
void mxf_reader_close(MxfReader *reader);

// The clip as a FrameSource, and its probes by path: the hooks its record in
// the format catalogue names.
std::int32_t frame_source_open_mxf(FrameSource *src, const char *path);
std::int32_t mxf_probe_frame_count(const char *path);
std::int32_t mxf_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height);
