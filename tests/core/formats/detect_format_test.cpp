/*
 * Checks which format detect_format reports for a path: by suffix for most files, by contents for
 * .mov files, and by the names inside for a folder. Each test writes its inputs into a fresh
 * TempDir, so an answer depends only on what that test put there. Movies come from build_movie or
 * from bytes_with, which plants a codec tag in filler, and the expected format sits beside each
 * name in a case table. When a .mov exists but names no known codec, or cannot be read, the answer
 * these tests hold to is ProRes RAW.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/formats/frame_source.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// The filler 0xAB is no letter of a codec tag, so only the planted tag can match. A null tag
// leaves pure filler; otherwise at + 4 must not exceed size, as the copy is not bounded here.
std::vector<std::uint8_t> bytes_with(std::size_t size, std::size_t at, const char *tag) {
    std::vector<std::uint8_t> v(size, 0xAB);
    if (tag) std::copy(tag, tag + 4, v.begin() + static_cast<std::ptrdiff_t>(at));
    return v;
}

}  // namespace

// The last entry, "dng", has no dot and so no suffix, which makes it unknown although the letters
// match.
TEST(DetectFormat, ClassifiesBySuffixInAnyCase) {
    TempDir dir;
    struct Case {
        const char *name;
        InputFormat expected;
    } cases[] = {
        {"a.dng", INPUT_FORMAT_DNG},     {"a.DNG", INPUT_FORMAT_DNG},
        {"a.braw", INPUT_FORMAT_BRAW},   {"a.BRaw", INPUT_FORMAT_BRAW},
        {"a.crm", INPUT_FORMAT_CRM},     {"a.ari", INPUT_FORMAT_ARRIRAW},
        {"a.zraw", INPUT_FORMAT_ZRAW},   {"a.MXF", INPUT_FORMAT_MXF},
        {"a.r3d", INPUT_FORMAT_R3D},     {"a.NRAW", INPUT_FORMAT_R3D},
        {"a.mp4", INPUT_FORMAT_UNKNOWN}, {"a.avi", INPUT_FORMAT_UNKNOWN},
        {"dng", INPUT_FORMAT_UNKNOWN},
    };
    for (const Case &c : cases) {
        // Contents that would be CineForm or ZRAW in a movie do not matter here.
        write_file(dir.file(c.name), bytes_with(64, 8, "CFHD"));
        EXPECT_EQ(detect_format(dir.file(c.name).c_str()), c.expected) << c.name;
    }
    // This path was never written. A missing .mov is unknown, whereas an existing but empty one is
    // taken as ProRes RAW in the next test.
    EXPECT_EQ(detect_format(dir.file("missing.mov").c_str()), INPUT_FORMAT_UNKNOWN);
    EXPECT_EQ(detect_format(nullptr), INPUT_FORMAT_UNKNOWN);
}

TEST(DetectFormat, MovieByCodecTagAndPlacement) {
    TempDir dir;
    MovieSpec cfhd;
    cfhd.codec = "CFHD";
    cfhd.samples = {std::vector<std::uint8_t>(100, 1)};
    MovieSpec zraw = cfhd;
    zraw.codec = "zraw";
    MovieSpec prores = cfhd;
    prores.codec = "aprn";

    // A long CineForm movie: the sample description lies far from both ends.
    MovieSpec long_cfhd = cfhd;
    long_cfhd.moov_first = false;
    // Four samples of 70000 bytes make 280000 bytes of frame data, and the pad adds 200000 bytes
    // inside the moov, so a search of only the file's first and last stretches would not meet the
    // tag.
    long_cfhd.samples.assign(4, std::vector<std::uint8_t>(70000, 0));
    Atom pad("free", std::vector<std::uint8_t>(200000, 0));
    long_cfhd.extra_moov = {pad};

    std::vector<std::uint8_t> zraw_deep_in_moov;
    {
        // "zraw" only inside moov, past the first 64 KiB of the file but within
        // the moov's first 512 KiB.
        MovieSpec m = prores;
        // 70000 bytes of frame data exceed 65536, which carries the moov beyond the first 64 KiB;
        // the tag then sits 500 bytes into the padding atom.
        m.samples = {std::vector<std::uint8_t>(70000, 0)};
        std::vector<std::uint8_t> payload(1000, 0);
        std::copy_n("zraw", 4, payload.begin() + 500);
        m.extra_moov = {Atom("free", payload)};
        zraw_deep_in_moov = build_movie(m);
    }
    std::vector<std::uint8_t> zraw_too_deep;
    {
        MovieSpec m = prores;
        m.samples = {std::vector<std::uint8_t>(70000, 0)};
        // 600000 bytes exceed 512 KiB (524288), and the tag starts at 599992 in the payload, so it
        // falls outside the searched part of the moov and the movie stays ProRes RAW.
        std::vector<std::uint8_t> payload(600000, 0);
        std::copy_n("zraw", 4, payload.end() - 8);
        m.extra_moov = {Atom("free", payload)};
        zraw_too_deep = build_movie(m);
    }
    // Compressed frames spell other codecs' tags now and then by chance.
    MovieSpec tags_in_frames = prores;
    tags_in_frames.samples = {bytes_with(100, 10, "CFHD"), bytes_with(100, 50, "zraw")};
    MovieSpec tags_in_frames_moov_last = tags_in_frames;
    // Negating the value covers both placements of the moov, before and after the frames,
    // whichever one MovieSpec starts with.
    tags_in_frames_moov_last.moov_first = !tags_in_frames.moov_first;

    std::vector<std::uint8_t> big_first;
    {
        Atom a("wide", std::vector<std::uint8_t>(100, 0));
        // A size held in 64 bits lengthens the atom's header, and no moov follows, so walking the
        // atoms has to end without finding a codec.
        a.size64 = true;
        big_first = a.serialize();
    }

    // tail_cfhd.mov has no atoms at all: its tag lies 10 bytes before the end of 200000 filler
    // bytes, so a match there shows that the end of the file is searched too.
    struct Case {
        const char *name;
        std::vector<std::uint8_t> bytes;
        InputFormat expected;
    } cases[] = {
        {"cfhd.mov", build_movie(cfhd), INPUT_FORMAT_CINEFORM},
        {"CAPS.MOV", build_movie(cfhd), INPUT_FORMAT_CINEFORM},
        {"zraw.mov", build_movie(zraw), INPUT_FORMAT_ZRAW},
        {"prores.mov", build_movie(prores), INPUT_FORMAT_PRORES_RAW_MOV},
        {"long_cfhd.mov", build_movie(long_cfhd), INPUT_FORMAT_CINEFORM},
        {"tags_in_frames.mov", build_movie(tags_in_frames), INPUT_FORMAT_PRORES_RAW_MOV},
        {"tags_in_frames_2.mov", build_movie(tags_in_frames_moov_last),
         INPUT_FORMAT_PRORES_RAW_MOV},
        {"tail_cfhd.mov", bytes_with(200000, 200000 - 10, "CFHD"), INPUT_FORMAT_CINEFORM},
        {"zraw_moov.mov", zraw_deep_in_moov, INPUT_FORMAT_ZRAW},
        {"zraw_too_deep.mov", zraw_too_deep, INPUT_FORMAT_PRORES_RAW_MOV},
        {"size64.mov", big_first, INPUT_FORMAT_PRORES_RAW_MOV},
        {"tiny.mov", bytes_with(8, 0, nullptr), INPUT_FORMAT_PRORES_RAW_MOV},
        {"empty.mov", {}, INPUT_FORMAT_PRORES_RAW_MOV},
        {"garbage.mov", bytes_with(5000, 0, nullptr), INPUT_FORMAT_PRORES_RAW_MOV},
    };
    for (const Case &c : cases) {
        write_file(dir.file(c.name), c.bytes);
        EXPECT_EQ(detect_format(dir.file(c.name).c_str()), c.expected) << c.name;
    }
    // A movie that cannot be read is still taken as ProRes RAW.
    write_file(dir.file("locked.mov"), build_movie(cfhd));
    chmod(dir.file("locked.mov").c_str(), 0);
    // Root reads a file whatever its mode, so the check holds only for other users. The movie is a
    // CineForm one, which means a readable file would give a different answer.
    if (geteuid() != 0) {
        EXPECT_EQ(detect_format(dir.file("locked.mov").c_str()), 0);
    }
}

TEST(DetectFormat, Folders) {
    TempDir root;
    auto make = [&](const std::string &name, std::vector<std::string> files) {
        std::string d = root.file(name);
        mkdir(d.c_str(), 0755);
        // Three meaningless bytes go into every file, so only the names can decide a folder's
        // format.
        for (const auto &f : files) write_file(d + "/" + f, {1, 2, 3});
        return d;
    };
    EXPECT_EQ(detect_format(make("empty", {}).c_str()), INPUT_FORMAT_DNG);
    // Names that begin with a dot do not count: with both .ari files hidden, the folder gets the
    // same answer as an empty one.
    EXPECT_EQ(detect_format(make("hidden", {".a.ari", "._b.ari"}).c_str()), INPUT_FORMAT_DNG);
    EXPECT_EQ(detect_format(make("ari", {"A_0001.ARI", "A_0002.ari"}).c_str()),
              INPUT_FORMAT_ARRIRAW);
    EXPECT_EQ(detect_format(make("dng", {"f_1.dng", "f_2.DNG", "readme.txt"}).c_str()),
              INPUT_FORMAT_DNG);
    EXPECT_EQ(detect_format(make("other", {"notes.txt"}).c_str()), INPUT_FORMAT_DNG);
}
