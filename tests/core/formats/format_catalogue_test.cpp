// The catalogue's rules as the core and the window read them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/formats/format_catalogue.h"

TEST(FormatCatalogue, RecordsAreWhole) {
    std::set<InputFormat> ids;
    std::set<int> places;
    for (const InputFormatRecord &r : input_formats()) {
        EXPECT_TRUE(ids.insert(r.id).second) << r.label;
        EXPECT_EQ(output_format_resolved(OUTPUT_FORMAT_AUTO, r.id).code, r.native_output)
            << r.label;
        for (const FormatLook &l : r.looks) {
            if (l.name && l.hub_place >= 0) {
                EXPECT_TRUE(places.insert(l.hub_place).second) << l.name;
            }
        }
        for (const OutputOffer &o : r.window_outputs) {
            if (o.label) {
                EXPECT_EQ(output_format_record(o.code).code, o.code) << o.label;
            }
        }
    }
    // The hub's ring has no gaps.
    EXPECT_EQ(places.size(), hub_looks().size());
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(*places.rbegin() + 1, static_cast<int>(places.size()));
    std::set<OutputFormat> codes;
    for (const OutputFormatRecord &r : output_formats()) {
        EXPECT_TRUE(codes.insert(r.code).second) << static_cast<int>(r.code);
        if (r.code == OUTPUT_FORMAT_AUTO) continue;
        EXPECT_NE(r.extension == nullptr, r.folder_suffix == nullptr) << static_cast<int>(r.code);
        EXPECT_TRUE(r.open_bayer || r.open_rgb) << static_cast<int>(r.code);
    }
}

TEST(FormatCatalogue, WhatTheWindowOffersWatchesAndShows) {
    // Every suffix a reader takes but ZRAW's own, which only the command
    // line reads.
    EXPECT_EQ(input_suffixes(),
              (std::vector<std::string>{"mov", "ari", "dng", "braw", "crm", "mxf", "r3d", "nraw"}));
    std::vector<std::string> hub;
    for (const FormatLook *l : hub_looks()) hub.emplace_back(l->name);
    EXPECT_EQ(hub, (std::vector<std::string>{"ProRes RAW", "Blackmagic RAW", "ARRIRAW", "RED R3D",
                                             "CinemaDNG", "Canon CRM", "Nikon N-RAW", "GoPro RAW",
                                             "Z CAM ZRAW"}));
    // Badges go by suffix: both ARRIRAW containers alike, R3D and N-RAW apart.
    ASSERT_NE(input_badge_look("mxf"), nullptr);
    EXPECT_FLOAT_EQ(input_badge_look("mxf")->colour.b, input_badge_look("ari")->colour.b);
    EXPECT_STRNE(input_badge_look("r3d")->name, input_badge_look("nraw")->name);
    EXPECT_EQ(input_badge_look("zraw"), nullptr);
    EXPECT_FALSE(maker_sdks_available());
}

// Which output a run writes, what it is called, whether it is a folder and
// whether it carries the source's sound and timecode, for the choices the
// window and the command line make.
TEST(FormatCatalogue, OutputsByChoiceAndSource) {
    struct Case {
        OutputFormat code;
        InputFormat input;
        const char *headless_name;  // for the stem "clip"
        OutputFormat written;
        bool folder;
        bool remux;
        bool tracks;
    } cases[] = {
        {OUTPUT_FORMAT_AUTO, INPUT_FORMAT_PRORES_RAW_MOV, "clip_headless.mov",
         OUTPUT_FORMAT_PRORES_RAW, false, true, true},
        {OUTPUT_FORMAT_AUTO, INPUT_FORMAT_DNG, "clip_denoised", OUTPUT_FORMAT_DNG, true, false,
         false},
        {OUTPUT_FORMAT_AUTO, INPUT_FORMAT_BRAW, "clip_headless.braw", OUTPUT_FORMAT_BRAW, false,
         false, false},
        {OUTPUT_FORMAT_AUTO, INPUT_FORMAT_R3D, "clip_headless.mov", OUTPUT_FORMAT_PRORES_RAW, false,
         true, true},
        {OUTPUT_FORMAT_AUTO, INPUT_FORMAT_UNKNOWN, "clip_headless.mov", OUTPUT_FORMAT_PRORES_RAW,
         false, true, true},
        {OUTPUT_FORMAT_PRORES_RAW, INPUT_FORMAT_DNG, "clip_headless.mov", OUTPUT_FORMAT_PRORES_RAW,
         false, true, false},
        {OUTPUT_FORMAT_DNG, INPUT_FORMAT_DNG, "clip_denoised", OUTPUT_FORMAT_DNG, true, false,
         false},
        {OUTPUT_FORMAT_BRAW, INPUT_FORMAT_PRORES_RAW_MOV, "clip_headless.braw", OUTPUT_FORMAT_BRAW,
         false, false, false},
        // EXR is for RGB sources; a Bayer source is written in its own format.
        {OUTPUT_FORMAT_EXR, INPUT_FORMAT_R3D, "clip_denoised_exr", OUTPUT_FORMAT_EXR, true, true,
         true},
        {OUTPUT_FORMAT_EXR, INPUT_FORMAT_PRORES_RAW_MOV, "clip_denoised_exr",
         OUTPUT_FORMAT_PRORES_RAW, false, true, true},
        {OUTPUT_FORMAT_EXR, INPUT_FORMAT_DNG, "clip_denoised_exr", OUTPUT_FORMAT_DNG, true, false,
         false},
        {OUTPUT_FORMAT_CINEFORM, INPUT_FORMAT_CRM, "clip_headless.mov", OUTPUT_FORMAT_CINEFORM,
         false, true, true},
        // A folder of ARRIRAW frames has no tracks to carry.
        {OUTPUT_FORMAT_AUTO, INPUT_FORMAT_ARRIRAW, "clip_headless.mov", OUTPUT_FORMAT_PRORES_RAW,
         false, true, false},
        {OUTPUT_FORMAT_AUTO, INPUT_FORMAT_MXF, "clip_headless.mov", OUTPUT_FORMAT_PRORES_RAW, false,
         true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.code)) + " from " + std::to_string(c.input));
        EXPECT_EQ(output_default_name("clip", c.code, c.input, "_headless"), c.headless_name);
        EXPECT_EQ(output_format_written(c.code, c.input).code, c.written);
        EXPECT_EQ(output_writes_folder(c.code, c.input), c.folder);
        EXPECT_EQ(output_remux(c.code, c.input), c.remux);
        EXPECT_EQ(output_carries_source_tracks(c.code, c.input), c.tracks);
    }
    EXPECT_EQ(output_rgb_sink(OUTPUT_FORMAT_AUTO, INPUT_FORMAT_R3D), nullptr);  // ProRes 4444
    EXPECT_NE(output_rgb_sink(OUTPUT_FORMAT_EXR, INPUT_FORMAT_R3D), nullptr);
}

TEST(FormatCatalogue, WindowChoicesAndClipNames) {
    // A choice only where the source offers several; Blackmagic RAW has one.
    EXPECT_EQ(output_format_for_window(INPUT_FORMAT_DNG, OUTPUT_FORMAT_PRORES_RAW),
              OUTPUT_FORMAT_PRORES_RAW);
    EXPECT_EQ(output_format_for_window(INPUT_FORMAT_R3D, OUTPUT_FORMAT_EXR), OUTPUT_FORMAT_EXR);
    EXPECT_EQ(output_format_for_window(INPUT_FORMAT_BRAW, OUTPUT_FORMAT_EXR), OUTPUT_FORMAT_BRAW);
    EXPECT_EQ(output_format_for_window(INPUT_FORMAT_CRM, OUTPUT_FORMAT_EXR), OUTPUT_FORMAT_AUTO);
    EXPECT_EQ(output_format_words(), "mov, prores, dng, cinemadng, braw, exr, cfhd or cineform");
    EXPECT_TRUE(output_format_word_known("CineForm"));
    EXPECT_FALSE(output_format_word_known("tiff"));

    EXPECT_EQ(input_clip_stem("/D/clip.v2.mov", INPUT_FORMAT_PRORES_RAW_MOV), "clip.v2");
    EXPECT_EQ(input_clip_stem("/D/A001.RDC/", INPUT_FORMAT_DNG), "A001.RDC");
    EXPECT_EQ(input_clip_stem("/D/A001.RDC/", INPUT_FORMAT_ARRIRAW), "A001");
    EXPECT_EQ(input_clip_stem(".hidden", INPUT_FORMAT_BRAW), ".hidden");
}
