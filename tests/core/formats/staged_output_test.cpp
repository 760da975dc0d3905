// The output rule: a run's output replaces its target only when the run is
// complete, a sequence never lands in a folder of other files, and a run that
// stopped keeps its frames under a name of its own.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/formats/io/staged_file.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

std::set<std::string> names(const std::string &folder) {
    std::set<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

// The bytes a staged output holds when it is written: one file, or a folder
// with one frame file.
void fill(const std::string &path, StageKind kind, std::uint8_t value) {
    write_file(kind == StageKind::File ? path : path + "/f_0001.dng", {value});
}

std::uint8_t content(const std::string &path, StageKind kind) {
    const std::vector<std::uint8_t> b =
        read_file(kind == StageKind::File ? path : path + "/f_0001.dng");
    return b.size() == 1 ? b[0] : 0;
}

// A process id that no process has: a child that has ended and been reaped.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

TEST(StagedOutput, SettlesByHowTheRunEnded) {
    struct Case {
        const char *what;
        StageKind kind;
        const char
            *before;  // what stands at the target: "", "file" or "folder" (with a file in it)
        StageEnd end;
        const char *kept;  // the name the output ends under, "" for nothing
        bool target_kept;  // the target still holds what stood there
    };
    const Case cases[] = {
        {"a finished movie over nothing", StageKind::File, "", StageEnd::Complete, "out.mov",
         false},
        {"a finished movie replaces a file", StageKind::File, "file", StageEnd::Complete, "out.mov",
         false},
        {"a stopped movie leaves the earlier file", StageKind::File, "file", StageEnd::Incomplete,
         "out_incomplete.mov", true},
        {"a stopped movie over nothing is not the output", StageKind::File, "",
         StageEnd::Incomplete, "out_incomplete.mov", false},
        {"a movie with no frame leaves nothing", StageKind::File, "file", StageEnd::Discard, "",
         true},
        {"a finished sequence over nothing", StageKind::Folder, "", StageEnd::Complete, "out.mov",
         false},
        {"a finished sequence replaces an empty folder", StageKind::Folder, "empty",
         StageEnd::Complete, "out.mov", false},
        {"a finished sequence never lands in a folder of files", StageKind::Folder, "folder",
         StageEnd::Complete, "out.mov_2", true},
        {"a stopped sequence", StageKind::Folder, "folder", StageEnd::Incomplete,
         "out.mov_incomplete", true},
        {"a sequence with no frame leaves nothing", StageKind::Folder, "folder", StageEnd::Discard,
         "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string target = dir.file("out.mov");
        const std::string before = c.before;
        if (before == "file") write_file(target, {1});
        if (before == "folder" || before == "empty") {
            ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        }
        if (before == "folder") fill(target, StageKind::Folder, 1);
        const std::set<std::string> at_start = names(dir.path());

        StagedOutput out;
        ASSERT_TRUE(out.create(target, c.kind));
        EXPECT_EQ(out.path().rfind(dir.path() + "/.out.mov.", 0), 0u) << out.path();
        fill(out.path(), c.kind, 9);
        // Nothing but the temporary appears while the run lasts.
        EXPECT_EQ(names(dir.path()).size(), at_start.size() + 1);

        LogCapture captured;
        const std::string kept = out.settle(c.end);
        const std::string err = captured.take();
        EXPECT_EQ(kept, *c.kept ? dir.file(c.kept) : std::string());
        std::set<std::string> expected = at_start;
        if (*c.kept) expected.insert(c.kept);
        EXPECT_EQ(names(dir.path()), expected);
        if (*c.kept) {
            EXPECT_EQ(content(kept, c.kind), 9);
        }
        if (c.target_kept) {
            EXPECT_EQ(content(target, before == "file" ? StageKind::File : StageKind::Folder), 1);
        }
        // A name other than the target is said.
        if (*c.kept && kept != target) {
            EXPECT_NE(err.find("'" + kept + "'"), std::string::npos) << err;
        }
    }
}

// Names that are taken get the next number; an unsettled stage goes with
// its owner; a second writer of one target gets its own temporary.
TEST(StagedOutput, NumbersTakenNamesAndCleansUp) {
    TempDir dir;
    const std::string target = dir.file("clip.mov");
    write_file(target, {1});
    LogCapture captured;
    for (int run = 0; run < 3; ++run) {
        StagedOutput a;
        ASSERT_TRUE(a.create(target, StageKind::File));
        write_file(a.path(), {static_cast<std::uint8_t>(10 + run)});
        StagedOutput unsettled;
        ASSERT_TRUE(unsettled.create(target, StageKind::File));
        EXPECT_NE(unsettled.path(), a.path());
        a.settle(StageEnd::Incomplete);
    }
    captured.take();
    EXPECT_EQ(names(dir.path()),
              (std::set<std::string>{"clip.mov", "clip_incomplete.mov", "clip_incomplete_2.mov",
                                     "clip_incomplete_3.mov"}));
    EXPECT_EQ(read_file(dir.file("clip_incomplete_2.mov")), (std::vector<std::uint8_t>{11}));
    EXPECT_EQ(read_file(target), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(incomplete_output_name(dir.file("shot_denoised"), true),
              dir.file("shot_denoised_incomplete"));
    EXPECT_EQ(incomplete_output_name("/a/.hidden", false, 4), "/a/.hidden_incomplete_4");
}

TEST(StagedOutput, RefusesTargetsOfTheOtherKind) {
    TempDir dir;
    write_file(dir.file("file"), {1});
    StagedOutput s;
    errno = 0;
    EXPECT_FALSE(s.create(dir.path(), StageKind::File));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(s.create(dir.file("file"), StageKind::Folder));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(s.create(dir.file("missing/out.mov"), StageKind::File));
    EXPECT_EQ(errno, ENOENT);
    // Refused before the run, not when its finished output is moved.
    EXPECT_FALSE(s.create(dir.file(std::string(252, 'n') + ".mov"), StageKind::File));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"file"});
}

// A name as long as the file system allows still has room for its temporary
// and its "_incomplete" twin; multi-byte characters are not split.
TEST(StagedOutput, LongNamesFit) {
    TempDir dir;
    std::string stem;
    while (stem.size() < 240) stem += "\xC3\xA9";  // é
    const std::string target = dir.file(stem + ".mov");
    for (StageKind kind : {StageKind::File, StageKind::Folder}) {
        StagedOutput s;
        ASSERT_TRUE(s.create(target, kind)) << std::strerror(errno);
        fill(s.path(), kind, 5);
        LogCapture captured;
        const std::string kept = s.settle(StageEnd::Incomplete);
        captured.take();
        ASSERT_FALSE(kept.empty());
        const std::string name = std::filesystem::path(kept).filename().string();
        EXPECT_LE(name.size(), 255u);
        EXPECT_NE(name.find("_incomplete"), std::string::npos) << name;
        EXPECT_EQ(content(kept, kind), 5);
        std::filesystem::remove_all(kept);
    }
}

// Temporaries of processes that are gone (killed, or ended by a second
// signal) go when the next output is staged beside them; those of running
// processes and of other targets stay.
TEST(StagedOutput, LeftoversOfDeadProcessesAreRemoved) {
    TempDir dir;
    const std::string dead = std::to_string(dead_pid());
    const std::string stale_file = ".out.mov." + dead + "-0-0-0badf00d.part";
    const std::string stale_folder = ".out.mov." + dead + "-3-1-12345678.part";
    const std::string running = ".out.mov.1-0-0-0badf00d.part";  // init runs
    const std::string other = ".other.mov." + dead + "-0-0-0badf00d.part";
    const std::string lookalike = ".out.mov." + dead + "-x-0-0badf00d.part";
    for (const std::string &n : {stale_file, running, other, lookalike})
        write_file(dir.file(n), {1});
    ASSERT_EQ(::mkdir(dir.file(stale_folder).c_str(), 0755), 0);
    write_file(dir.file(stale_folder) + "/f_0001.dng", {1});

    StagedOutput s;
    ASSERT_TRUE(s.create(dir.file("out.mov"), StageKind::File));
    std::set<std::string> left = names(dir.path());
    left.erase(std::filesystem::path(s.path()).filename().string());
    EXPECT_EQ(left, (std::set<std::string>{running, other, lookalike}));
}

// What a process that must end at once can still do from a signal handler.
TEST(StagedOutput, DiscardNowRemovesEveryUnsettledTemporary) {
    TempDir dir;
    StagedOutput movie, frames;
    ASSERT_TRUE(movie.create(dir.file("a.mov"), StageKind::File));
    ASSERT_TRUE(frames.create(dir.file("seq"), StageKind::Folder));
    fill(movie.path(), StageKind::File, 1);
    for (int i = 0; i < 300; ++i)  // more entries than one directory read returns
        write_file(frames.path() + "/frame_" + std::to_string(i) + ".exr", {1});
    staged_outputs_discard_now();
    EXPECT_TRUE(names(dir.path()).empty());
}

// A folder output named with a trailing "/", or as ".", is that folder: the
// folder rule applies to it, and its temporary and numbered names lie beside
// it, never inside.
TEST(StagedOutput, AFolderNamedWithASlashOrADotIsThatFolder) {
    TempDir dir;
    for (const char *f : {"camB", "empty", "work"})
        ASSERT_EQ(::mkdir(dir.file(f).c_str(), 0755), 0);
    write_file(dir.file("camB/C001_0001.dng"), {7});
    write_file(dir.file("work/notes.txt"), {7});
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.file("work").c_str()), 0);
    const struct {
        std::string target, kept;
    } cases[] = {
        {dir.file("camB/"), dir.file("camB_2")},
        {dir.file("empty//"), dir.file("empty")},
        {".", std::filesystem::canonical(dir.path()).string() + "/work_2"},
    };
    LogCapture captured;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        StagedOutput s;
        ASSERT_TRUE(s.create(c.target, StageKind::Folder)) << std::strerror(errno);
        fill(s.path(), StageKind::Folder, 3);
        EXPECT_EQ(std::filesystem::path(s.path()).parent_path(),
                  std::filesystem::path(c.kept).parent_path());
        EXPECT_EQ(s.settle(StageEnd::Complete), c.kept);
        EXPECT_EQ(content(c.kept, StageKind::Folder), 3);
    }
    ASSERT_EQ(::chdir(cwd), 0);
    captured.take();
    EXPECT_EQ(names(dir.file("camB")), std::set<std::string>{"C001_0001.dng"});
    EXPECT_EQ(names(dir.file("work")), std::set<std::string>{"notes.txt"});
    // A movie named as a folder is refused.
    StagedOutput movie;
    errno = 0;
    EXPECT_FALSE(movie.create(dir.file("clip.mov/"), StageKind::File));
    EXPECT_EQ(errno, EISDIR);
}

// An output whose folder is removed while the run writes is gone: the
// message says so and names no temporary that no longer exists.
TEST(StagedOutput, AnOutputWhoseFolderWentIsSaidToBeGone) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    for (StageEnd end : {StageEnd::Complete, StageEnd::Incomplete}) {
        std::filesystem::create_directories(dir.file("sub"));
        StagedOutput s;
        ASSERT_TRUE(s.create(dir.file("sub/out.mov"), StageKind::File));
        fill(s.path(), StageKind::File, 1);
        const std::string temporary = s.path();
        std::filesystem::remove_all(dir.file("sub"));
        LogCapture captured;
        EXPECT_EQ(s.settle(end), "");
        const std::string said = captured.take();
        EXPECT_NE(said.find("is gone"), std::string::npos) << said;
        EXPECT_EQ(said.find(temporary), std::string::npos) << said;
    }
}
