// Carries the source clip's first audio track and first timecode track into
// a finished denoised movie, from the job's first frame on, without
// re-encoding anything: the denoised video packets and their sample
// description stay byte for byte as the core wrote them.
//
// The new movie is written beside the output under a temporary name and
// renamed over it in one step; every failure leaves the output as it was and
// no temporary file behind. Nothing is reported: the outcome is for tests.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>

enum class RemuxOutcome {
    Replaced,          // the output now carries the source's audio and/or timecode
    NothingToCarry,    // the source has neither audio nor timecode: untouched
    SourceUnreadable,  // untouched
    NoVideo,           // the output is not a movie with a video track: untouched
    WriteFailed,       // the new movie could not be written or put in place: untouched
};

struct RemuxOptions {
    // The temporary movie's path for an output (default: "_remux_", a new
    // upper-case UUID and ".mov" in the output's folder).
    std::function<QString(const QString &output)> temporaryPath;
};

RemuxOutcome remuxAudioAndTimecode(const QString &output, const QString &source,
                                   std::int32_t startFrame, const RemuxOptions &options = {});
