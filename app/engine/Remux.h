// Carries the source clip's first audio track and first timecode track into
// a finished denoised movie, from the job's first frame on, without
// re-encoding anything: the denoised video packets and their sample
// description stay byte for byte as the core wrote them.
//
// The new movie is staged beside the output like every output of a run
// (core/formats/io/staged_file.h: a hidden temporary that the next run to the
// output removes when its process is gone) and renamed over it in one step;
// every failure leaves the output as it was and no temporary file behind.
// Nothing is logged: the outcome, and the reason of a failure, are the
// caller's to tell.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

enum class RemuxOutcome {
    Replaced,          // the output now carries the source's audio and/or timecode
    NothingToCarry,    // the source has neither audio nor timecode: untouched
    SourceUnreadable,  // untouched
    NoVideo,           // the output is not a movie with a video track: untouched
    WriteFailed,       // the new movie could not be written or put in place: untouched
    Stopped,           // options.stop asked to end it: untouched
};

struct RemuxOptions {
    // The temporary movie's path for an output (default: the staged
    // temporary beside it).
    std::function<QString(const QString &output)> temporaryPath;
    // Asked between packets; true ends the remux (Stopped).
    std::function<bool()> stop;
    // Receives why the new movie could not be written (WriteFailed), in
    // words ("No space left on device"); may be null.
    std::string *failure = nullptr;
};

RemuxOutcome remuxAudioAndTimecode(const QString &output, const QString &source,
                                   std::int32_t startFrame, const RemuxOptions &options = {});
