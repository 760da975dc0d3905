/*
 * Turns result codes and run reports into text for the user. Codes are looked up in one table,
 * with a numbered fallback for those it lacks. For reports, one function sorts replaced frames
 * into sequence gaps and unreadable frames, and another adds frames missing at the clip's end. The
 * text function then joins a clause for each kind that occurred, so both must have filled the
 * report before it is called.
 */
#include <algorithm>
#include <cstdio>

#include "core/denoise/denoise.h"
#include "core/denoise/denoise_driver.h"
#include "core/denoise/run_params.h"
#include "core/formats/io/result_text.h"

namespace {

constexpr ResultText kTexts[] = {
    {DENOISE_OK, "Done."},
    {DENOISE_ERR_INPUT, "Could not open input file."},
    {DENOISE_ERR_OUTPUT, "Could not create output file."},
    {DENOISE_ERR_ALLOC, "Out of memory."},
    {DENOISE_ERR_WRITE, "Encoding error during processing."},
    {DENOISE_CANCELLED, "Cancelled."},
};

}  // namespace

const char *denoise_message(DenoiseResult code) {
    return result_text(kTexts, code);
}

// Callers must use the returned pointer, not `buf`: a known error returns the table's text and
// leaves `buf` untouched. Otherwise the result points into `buf` and lasts only as long as it
// does.
const char *denoise_result_message(DenoiseResult code, char *buf, std::size_t buf_size) {
    // A success has no text of its own in a result line.
    if (code != DENOISE_OK)
        if (const char *text = result_text(kTexts, code, nullptr)) return text;
    std::snprintf(buf, buf_size, "Unknown error (%d).", code);
    return buf;
}

namespace {

// With from = 97 and n = 3 this reads "frames 97 to 99 (3) are missing"; the last number is from +
// n - 1 because the range includes both ends.
std::string missing_frames_text(const DenoiseRunReport &report) {
    const std::int32_t from = report.missing_from, n = report.missing_count;
    if (n < 1) return {};
    const std::string which = n == 1 ? "frame " + std::to_string(from)
                                     : "frames " + std::to_string(from) + " to " +
                                           std::to_string(from + n - 1) + " (" + std::to_string(n) +
                                           ")";
    return which + (n == 1 ? " is" : " are") + " missing: the file ends before " +
           (n == 1 ? "it" : "them") + ", though the clip lists " + (n == 1 ? "it" : "them");
}

std::string replaced_text(const DenoiseRunReport &report) {
    const std::vector<std::int32_t> &f = report.replaced_frames;
    if (f.empty()) return {};
    // A long list would bury the line; the first frames tell where to look.
    constexpr std::size_t kListed = 20;
    // The count in the sentence is the full one even when the list is cut: 25 frames give "25
    // frames", 20 numbers and ", ...".
    std::string list;
    for (std::size_t i = 0; i < f.size() && i < kListed; ++i)
        list += (i ? ", " : "") + std::to_string(f[i]);
    if (f.size() > kListed) list += ", ...";
    const bool one = f.size() == 1;
    return std::to_string(f.size()) + (one ? " frame" : " frames") + " (" + list +
           ", counted from 0) could not be read and " +
           (one ? "was replaced by a neighbouring frame" : "were replaced by neighbouring frames");
}

std::string gaps_text(const DenoiseRunReport &report) {
    const std::vector<SequenceGap> &g = report.sequence_gaps;
    if (g.empty()) return {};
    constexpr std::size_t kListed = 20;
    // Built in step, so the n-th name belongs to the n-th frame number, and both are cut at the
    // same place.
    std::string names, frames;
    for (std::size_t i = 0; i < g.size() && i < kListed; ++i) {
        if (i) {
            names += ", ";
            frames += ", ";
        }
        names += g[i].name;
        frames += std::to_string(g[i].frame);
    }
    if (g.size() > kListed) {
        names += ", ...";
        frames += ", ...";
    }
    const bool one = g.size() == 1;
    return "the numbered sequence lacks " +
           (one ? names : std::to_string(g.size()) + " files, " + names) +
           (one ? " (frame " : " (frames ") + frames + ", counted from 0): " +
           (one ? "it was replaced by a neighbouring frame"
                : "each was replaced by a neighbouring frame");
}

}  // namespace

// Empty when there is nothing to tell, since each part is then empty; the separator goes only
// between parts that have text.
std::string denoise_replaced_frames_text(const DenoiseRunReport &report) {
    const std::string parts[] = {replaced_text(report), gaps_text(report),
                                 missing_frames_text(report)};
    std::string text;
    for (const std::string &part : parts) {
        if (part.empty()) continue;
        if (!text.empty()) text += "; ";
        text += part;
    }
    return text;
}

// A replaced frame that matches a gap in the sequence is reported as a gap, the others as
// unreadable. With 3 and 7 replaced and a gap at 7, 3 goes to `replaced_frames` and the gap to
// `sequence_gaps`. A gap whose frame was not replaced is left out.
DenoiseRunReport denoise_report_replaced(const std::vector<std::int32_t> &replaced,
                                         const SourceMeta &meta) {
    DenoiseRunReport report;
    for (std::int32_t f : replaced) {
        const auto gap = std::find_if(
            meta.sequence_gaps.begin(), meta.sequence_gaps.end(),
            [f](const SequenceGap &g) { return static_cast<std::int64_t>(g.frame) == f; });
        if (gap != meta.sequence_gaps.end())
            report.sequence_gaps.push_back(*gap);
        else
            report.replaced_frames.push_back(f);
    }
    return report;
}

// Works out the trim range twice, for the frames present and for those the clip lists, and reports
// the difference. With 100 present and ends of 100 and 110, it notes 10 frames missing from 100.
void denoise_note_missing_frames(const FrameSource &src, const DenoiseCConfig &cfg,
                                 DenoiseRunReport *report) {
    const int present = static_cast<int>(src.frame_count);
    const TrimRange run = denoise_trim_range(cfg, present);
    const TrimRange listed =
        denoise_trim_range(cfg, present + static_cast<int>(src.missing_frames));
    // A run that stops before the last frame present, or whose listed range reaches no further,
    // lost nothing, and the report stays untouched.
    if (run.end != present || listed.end <= present) return;
    report->missing_from = present;
    report->missing_count = listed.end - present;
}
