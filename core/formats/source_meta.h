// What a reader learns of its clip when it opens, besides the frames: the
// record handed to a run's sink, so that an output keeps its source's rate,
// time code and templates without knowing which reader opened the clip.
// Each reader fills what its clip's own headers hold; the rest keeps the
// defaults below (probe_camera_metadata and probe_wb_gains answer by path
// for the clips whose headers this program does not read for them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A number that a numbered sequence of frame files lacks: the frame it would
// be (counted from 0) and the file name it would have.
struct SequenceGap {
    std::uint32_t frame;
    std::string name;
};

struct SourceMeta {
    std::string path;  // the clip as it was opened
    // The camera's make and model and its ISO (exposure index), where the
    // clip's frame headers name them; empty and 0 otherwise.
    std::string camera;
    std::uint32_t iso = 0;
    // As-shot white-balance gains R/G and B/G; both 1 when the clip gives none.
    float wb_r_over_g = 1.0f;
    float wb_b_over_g = 1.0f;
    double fps = 0;  // the container's rate as stored, 0 when it gives none
    // The first frame's SMPTE time codes (8 bytes each, the frame's own first);
    // empty when the clip carries none.
    std::vector<std::uint8_t> time_codes;
    std::uint32_t bits = 16;  // significant bits of the stored samples
    std::uint32_t cfa = 0;    // the stored mosaic's CFA pattern code (0: RGGB)
    // The camera's noise model where the clip carries one (a DNG's
    // NoiseProfile): per colour plane R, G, B (or one pair for all) S and O of
    // variance = S * x + O, x the signal from black (0) to white (1), and
    // that black and white in the run's 16-bit sample values. Empty when the
    // clip has none.
    std::vector<double> noise_profile;
    float noise_profile_black = 0.0f;
    float noise_profile_white = 65535.0f;
    // A CinemaDNG sequence's frame files in order (each output frame keeps
    // its source file's name), and the one DNG output is made from: the file
    // the clip takes its shape from.
    std::vector<std::string> dng_files;
    std::string dng_template;
    // The first frame's ProRes RAW header (frame bytes 10 to 95), which a
    // ProRes RAW output carries so that it keeps its camera's header; empty
    // when the clip has none to lend.
    std::vector<std::uint8_t> prores_raw_header;
    // The numbers a folder clip's numbered sequence lacks (dir_list.h): those
    // frames cannot be read.
    std::vector<SequenceGap> sequence_gaps;
    // Whether path is a movie whose metadata atoms an output movie copies.
    bool movie_metadata = false;
};
