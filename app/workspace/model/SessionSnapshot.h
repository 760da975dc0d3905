// The saved state of one session tab: what the tab shows again after a
// restart or a crash. A plain record with its JSON codec; the files are kept
// by a SnapshotStore.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/denoise/denoise.h"

// One trim range, without the id the live range carries.
struct CodableFrameRange {
    std::int64_t start = 0;
    std::int64_t end = 0;

    bool operator==(const CodableFrameRange &) const = default;
};

// One batch-queue job, without its id and status.
struct CodableQueueItem {
    std::string inputPath;
    std::string outputPath;
    float strength = 0.0f;
    std::int32_t windowSize = 0;
    float spatialStrength = 0.0f;
    bool useML = false;
    std::int32_t startFrame = 0;
    std::int32_t endFrame = -1;  // -1: to the end of the clip
    OutputFormat outputFormat = OUTPUT_FORMAT_AUTO;

    bool operator==(const CodableQueueItem &) const = default;
};

// Texts are UTF-8. The fields are in the order of the file's keys.
struct SessionSnapshot {
    std::string id;  // the tab's UUID, upper case; also the file's name
    std::string label;
    std::string formatColorHex;  // as colorToHex writes it
    std::optional<std::string> inputPath;
    std::optional<std::string> outputPath;
    float strength = 0.0f;
    double windowSize = 0.0;
    float spatialStrength = 0.0f;
    std::string presetName;
    bool protectSubjects = false;
    bool invertMask = false;
    bool autoDarkFrame = false;
    TemporalFilterMode temporalFilterMode = TemporalFilterMode::Nlm;
    bool useML = false;
    // The output the window's picker holds. Files of earlier versions keep it
    // under "dngOutputFormat" (and an unused "brawOutputFormat"); they are
    // read as this.
    OutputFormat outputFormat = OUTPUT_FORMAT_AUTO;
    std::vector<CodableFrameRange> selectedRanges;
    std::optional<std::string> lutPath;
    float lutBlend = 0.0f;
    bool lutEnabled = false;
    std::vector<CodableQueueItem> queueItems;
    std::chrono::system_clock::time_point timestamp{};  // written to the whole second
    std::int64_t videoWidth = 0;
    std::int64_t videoHeight = 0;
    std::int64_t frameCount = 0;
    bool showHub = false;
    // Where the tab stood among the window's tabs (smaller: further left);
    // absent in files of earlier versions.
    std::optional<std::int64_t> tabOrder;
    // The tab's run was under way when the snapshot was written: found after
    // a crash, the run was cut off. Absent (false) in files of earlier
    // versions.
    bool runInProgress = false;

    bool operator==(const SessionSnapshot &) const = default;
};

// Pretty-printed UTF-8 JSON, keys in the field order above, absent optional
// texts left out. Nothing when the snapshot cannot be encoded (a number that
// is not finite, a text that is not UTF-8).
std::optional<std::string> encodeSessionSnapshot(const SessionSnapshot &snapshot);

// Strict: a required key missing or null, a value of the wrong JSON type, an
// integer that is not whole or does not fit, or a timestamp that is not
// ISO 8601 date-time text gives nothing. Unknown keys are ignored.
std::optional<SessionSnapshot> decodeSessionSnapshot(std::string_view json);

// "2026-12-14T19:20:05Z" (UTC, whole seconds), and its reader, which also
// takes a numeric offset ("+01:00") in place of the Z.
std::string formatSnapshotTimestamp(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseSnapshotTimestamp(std::string_view text);

// True for UUID text: 8-4-4-4-12 hexadecimal digits. Snapshot ids become file
// names, so nothing else is taken as one.
bool isUuidText(std::string_view text);

// A tab colour as sRGB components, nominally 0 to 1.
struct RgbColor {
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;

    bool operator==(const RgbColor &) const = default;
};

// Six upper-case hex digits, red, green, blue, each component times 255
// truncated; "808080" for a colour with a component that is not a number.
// Components outside 0..1 are clamped.
std::string colorToHex(const RgbColor &color);

// Six hex digits, with or without one leading '#', either case. Nothing for
// any other text: the caller then shows the theme's secondary colour.
std::optional<RgbColor> colorFromHex(std::string_view text);
