// The core's format catalogue as the application reads it: the suffixes the
// window offers and a watched folder takes, how the window shows each camera
// format, the outputs it offers and how it names them.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "core/formats/format_catalogue.h"

namespace FormatCatalogue {

// The code of a path no format claims.
inline constexpr int kUnrecognised = -1;

struct Colour {
    double r = 0, g = 0, b = 0;
};

// A camera format as the format hub shows it, in the hub's order.
struct HubFormat {
    QString name;
    QString initials;
    Colour colour;
    QString logo;
    bool needsSdk = false;  // recognised, but decoded only with its maker's SDK
};

// An output the window offers for a source.
struct OutputOffer {
    QString label;
    OutputFormat code = OUTPUT_FORMAT_AUTO;
};

// Every input suffix, lower case without the dot ("mov", "dng", ...).
const QStringList &inputSuffixes();
// Whether a file's suffix (any case, no dot) is one of them.
bool isInputSuffix(const QString &suffix);
// The colour of a tab's badge for a clip's suffix (lower case); nothing for a
// suffix no format colours.
std::optional<Colour> badgeColour(const QString &suffix);
const std::vector<HubFormat> &hubFormats();
// Whether the makers' SDKs that some formats need are present.
bool makerSdkAvailable();

// The outputs the window offers for a source of a format; with more than
// one it shows a choice.
std::vector<OutputOffer> windowOffers(int inputFormat);
// The output code a window run uses for a source, given the offer chosen.
OutputFormat windowOutputCode(int inputFormat, OutputFormat choice);
// Whether the output written is a folder of frames.
bool writesFolder(OutputFormat outputCode, int inputFormat);
// Whether the format's clips are the folder of their frame files.
bool namedByFolder(int inputFormat);
// The suffix of a format's frame files, with the dot (".dng"); empty when it
// has none.
QString frameSuffix(int inputFormat);

// The default name of the output of the clip at inputPath in the window:
// "<stem>_denoised.<ext>" for a movie, "<stem>_denoised..." for a folder of
// frames; a folder clip opened through one of its files is named after the
// folder.
QString defaultOutputName(const QString &inputPath, int inputFormat, OutputFormat outputCode);
// The name of the movie a clip is written to where the output is placed
// without a choice of format (beside a watched clip, beside a library):
// "<stem>_denoised" and the source's own movie suffix, else ".mov".
QString movieOutputName(const QString &inputPath, int inputFormat);

}  // namespace FormatCatalogue
