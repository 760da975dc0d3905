#include "app/workspace/model/OutputRules.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>

#include "app/engine/FormatCatalogue.h"

namespace OutputRules {
namespace {

// The last path component without its final extension, as the name of a
// clip in the file manager reads; "clip.v2.mov" gives "clip.v2".
QString stemWithoutLastExtension(const QString &path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.left(dot) : name;
}

QString join(const QString &dir, const QString &name) {
    return QDir::cleanPath(dir + QLatin1Char('/') + name);
}

}  // namespace

OutputFormat formatCode(int inputKind, OutputFormat choice) {
    return FormatCatalogue::windowOutputCode(inputKind, choice);
}

QString defaultOutputName(const std::optional<QString> &inputPath, int inputKind,
                          OutputFormat choice) {
    if (!inputPath) return QStringLiteral("output_denoised.mov");
    return FormatCatalogue::defaultOutputName(*inputPath, inputKind, formatCode(inputKind, choice));
}

QString baseFolder(const Places &places) {
    QString base = places.moviesDir.isEmpty() ? places.tempDir : places.moviesDir;
    // A preference naming a file is no place for outputs: only a folder counts.
    if (!places.defaultOutputDirectory.isEmpty() &&
        QFileInfo(places.defaultOutputDirectory).isDir())
        base = places.defaultOutputDirectory;
    return base;
}

QString resolveOutputPath(const std::optional<QString> &inputPath, int inputKind,
                          OutputFormat choice, const Places &places) {
    const QString base = baseFolder(places);
    if (!inputPath) return join(base, defaultOutputName(inputPath, inputKind, choice));
    // A sequence goes where every other output goes, never into the folder
    // of the clip's own frames; a movie is named in the source's own format
    // whatever the picker holds.
    const QString name = FormatCatalogue::namedByFolder(inputKind)
                             ? defaultOutputName(inputPath, inputKind, choice)
                             : FormatCatalogue::movieOutputName(*inputPath, inputKind);
    return join(places.libraryFolder.value_or(base), name);
}

bool writesFolder(int inputKind, OutputFormat code) {
    return FormatCatalogue::writesFolder(code, inputKind);
}

QString rangeOutputPath(const QString &location, int index, const FrameRange &range) {
    const QFileInfo info(location);
    const QString name = stemWithoutLastExtension(location) + QStringLiteral("_r%1_%2-%3.%4")
                                                                  .arg(index)
                                                                  .arg(range.start)
                                                                  .arg(range.end)
                                                                  .arg(info.suffix());
    return join(info.absolutePath(), name);
}

std::optional<QString> checkOutputTarget(const QString &path, bool folderOutput) {
    const QFileInfo info(path);
    const QString parent = info.absolutePath();
    if (!QFileInfo(parent).isDir())
        return QStringLiteral("The output folder does not exist: %1").arg(parent);
    if (info.exists() || info.isSymLink()) {
        if (folderOutput && !info.isDir())
            return QStringLiteral("The output must be a folder, but a file is at %1").arg(path);
        if (!folderOutput && info.isDir())
            return QStringLiteral("The output must be a file, but a folder is at %1").arg(path);
    }
    // A file is made where the output goes (the folder of a sequence, the
    // folder beside a movie), and removed at once: the permission bits do not
    // tell a read-only disk or a privileged user apart, a real file does.
    const QString writtenIn = folderOutput && info.isDir() ? info.absoluteFilePath() : parent;
    QTemporaryFile probe(writtenIn + QStringLiteral("/.calmgrain_probe_XXXXXX"));
    if (!probe.open())
        return QStringLiteral("Cannot write into the output folder %1: %2")
            .arg(writtenIn, probe.errorString());
    return std::nullopt;
}

}  // namespace OutputRules
