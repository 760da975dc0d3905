/*
 * Presents the core's format catalogue in Qt types and builds output names from it. The suffix and
 * hub lists are converted once and kept; questions about a single format go to the core on each
 * call. Both naming functions reduce the input path to a stem through the core and add
 * "_denoised", but only defaultOutputName first swaps a frame file for its folder.
 */
#include "app/engine/FormatCatalogue.h"

#include <QFileInfo>

#include "core/formats/format_catalogue.h"

namespace FormatCatalogue {

// Codes pass between the two sides unconverted, so a differing value stops the build.
static_assert(kUnrecognised == INPUT_FORMAT_UNKNOWN);

namespace {

Colour colour_of(const FormatLook &l) {
    return {l.colour.r, l.colour.g, l.colour.b};
}

// The path outputs are named after: a folder clip's folder also when one of
// its frame files was opened.
QString namingPath(const QString &inputPath, int inputFormat) {
    // For a format named by folder with suffix ".dng", "/c/A001/f_0001.DNG" becomes "/c/A001",
    // while an existing folder is kept even if its own name ends that way. The empty test matters
    // because every string ends with an empty one.
    const QFileInfo info(inputPath);
    const QString suffix = frameSuffix(inputFormat);
    if (namedByFolder(inputFormat) && !info.isDir() && !suffix.isEmpty() &&
        inputPath.endsWith(suffix, Qt::CaseInsensitive))
        return info.absolutePath();
    return inputPath;
}

QString stemOf(const QString &inputPath, int inputFormat) {
    return QString::fromStdString(input_clip_stem(inputPath.toStdString(), inputFormat));
}

}  // namespace

const QStringList &inputSuffixes() {
    // Built on first use, which C++ makes thread-safe, and kept until exit, so the returned
    // reference stays valid.
    static const QStringList list = [] {
        QStringList out;
        for (const std::string &s : input_suffixes()) out << QString::fromStdString(s);
        return out;
    }();
    return list;
}

bool isInputSuffix(const QString &suffix) {
    // contains() is case-sensitive, so this relies on the core listing its suffixes in lower case.
    return inputSuffixes().contains(suffix.toLower());
}

std::optional<Colour> badgeColour(const QString &suffix) {
    const FormatLook *l = input_badge_look(suffix.toStdString());
    if (!l) return std::nullopt;
    return colour_of(*l);
}

const std::vector<HubFormat> &hubFormats() {
    static const std::vector<HubFormat> all = [] {
        std::vector<HubFormat> out;
        for (const FormatLook *l : hub_looks())
            out.push_back({QString::fromUtf8(l->name), QString::fromUtf8(l->initials),
                           colour_of(*l), QString::fromUtf8(l->logo), l->needs_sdk});
        return out;
    }();
    return all;
}

bool makerSdkAvailable() {
    return maker_sdks_available();
}

std::vector<OutputOffer> windowOffers(int inputFormat) {
    std::vector<OutputOffer> out;
    // An unknown format gives an empty list, and entries without a label are left out. The leading
    // :: picks the core's OutputOffer over this namespace's own.
    if (const InputFormatRecord *r = input_format_record(inputFormat))
        for (const ::OutputOffer &o : r->window_outputs)
            if (o.label) out.push_back({QString::fromUtf8(o.label), o.code});
    return out;
}

OutputFormat windowOutputCode(int inputFormat, OutputFormat choice) {
    return output_format_for_window(inputFormat, choice);
}

bool writesFolder(OutputFormat outputCode, int inputFormat) {
    return output_writes_folder(outputCode, inputFormat);
}

bool namedByFolder(int inputFormat) {
    const InputFormatRecord *r = input_format_record(inputFormat);
    return r && r->named_by_folder;
}

QString frameSuffix(int inputFormat) {
    const InputFormatRecord *r = input_format_record(inputFormat);
    // Only the first suffix counts. Without a record or a suffix the result is empty, which makes
    // namingPath return its input unchanged.
    return r && r->suffixes[0] ? QString::fromUtf8(r->suffixes[0]) : QString();
}

QString defaultOutputName(const QString &inputPath, int inputFormat, OutputFormat outputCode) {
    // Named as what is written: a Bayer source asked for a format with no
    // Bayer writer is written (and named) in its own.
    const OutputFormat written = output_format_written(outputCode, inputFormat).code;
    return QString::fromStdString(
        output_default_name(stemOf(namingPath(inputPath, inputFormat), inputFormat).toStdString(),
                            written, inputFormat, "_denoised"));
}

QString movieOutputName(const QString &inputPath, int inputFormat) {
    // Automatic output resolved for this source gives its own format, whose extension may be null;
    // the name then ends in ".mov".
    const OutputFormatRecord &native = output_format_resolved(OUTPUT_FORMAT_AUTO, inputFormat);
    // The path goes in as given, without namingPath, and for a format named by folder the stem is
    // taken as for an unrecognised one.
    const QString stem = QString::fromStdString(input_clip_stem(
        inputPath.toStdString(), namedByFolder(inputFormat) ? INPUT_FORMAT_UNKNOWN : inputFormat));
    return stem + QStringLiteral("_denoised") +
           QString::fromUtf8(native.extension ? native.extension : ".mov");
}

}  // namespace FormatCatalogue
