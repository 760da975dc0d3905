#include "app/workspace/model/OutputRules.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>

#include "app/workspace/model/InputKind.h"

namespace OutputRules {
namespace {

QString lastComponent(const QString &path) { return QFileInfo(path).fileName(); }

// The last path component without its final extension, as the name of a
// clip in the file manager reads; "clip.v2.mov" gives "clip.v2".
QString stemWithoutLastExtension(const QString &path) {
  const QString name = lastComponent(path);
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot > 0 ? name.left(dot) : name;
}

// A CinemaDNG clip is its folder of frames, also when one of its files was
// opened: the folder's name is the clip's.
QString dngClipName(const QString &input) {
    const QFileInfo info(input);
    const bool oneFrame =
        !info.isDir() && info.suffix().compare(QLatin1String("dng"), Qt::CaseInsensitive) == 0;
    return oneFrame ? QFileInfo(info.absolutePath()).fileName() : lastComponent(input);
}

QString join(const QString &dir, const QString &name) {
  return QDir::cleanPath(dir + QLatin1Char('/') + name);
}

}  // namespace

int formatCode(int inputKind, int dngOutputFormat) {
  if (inputKind == InputKind::cinemaDng) return dngOutputFormat;
  if (inputKind == InputKind::braw) return 3;
  if (inputKind == InputKind::r3d) return dngOutputFormat;
  return 0;
}

QString defaultOutputName(const std::optional<QString> &inputPath, int inputKind,
                          int dngOutputFormat) {
  if (!inputPath) return QStringLiteral("output_denoised.mov");
  const QString stem = stemWithoutLastExtension(*inputPath);
  switch (inputKind) {
    case InputKind::cinemaDng:
        return dngClipName(*inputPath) + (dngOutputFormat == 1 ? QStringLiteral("_denoised.mov")
                                                               : QStringLiteral("_denoised"));
    case InputKind::braw: return stem + QStringLiteral("_denoised.braw");
    case InputKind::r3d:
      return stem + (dngOutputFormat == 4 ? QStringLiteral("_denoised_exr")
                                          : QStringLiteral("_denoised.mov"));
    default: return stem + QStringLiteral("_denoised.mov");
  }
}

QString baseFolder(const Places &places) {
  QString base = places.moviesDir.isEmpty() ? places.tempDir : places.moviesDir;
  // A preference naming a file is no place for outputs: only a folder counts.
  if (!places.defaultOutputDirectory.isEmpty() && QFileInfo(places.defaultOutputDirectory).isDir())
    base = places.defaultOutputDirectory;
  return base;
}

QString resolveOutputPath(const std::optional<QString> &inputPath, int inputKind,
                          int dngOutputFormat, const Places &places) {
    const QString base = baseFolder(places);
    // A sequence goes where every other output goes, never into the folder
    // of the clip's own frames.
    if (inputPath && inputKind == InputKind::cinemaDng)
        return join(places.libraryFolder.value_or(base),
                    defaultOutputName(inputPath, inputKind, dngOutputFormat));
    if (!inputPath) return join(base, defaultOutputName(inputPath, inputKind, dngOutputFormat));
    const QString name = stemWithoutLastExtension(*inputPath) +
                         (inputKind == InputKind::braw ? QStringLiteral("_denoised.braw")
                                                       : QStringLiteral("_denoised.mov"));
    return join(places.libraryFolder.value_or(base), name);
}

bool writesFolder(int inputKind, int code) {
  if (inputKind == InputKind::r3d) return code == 4;  // RGB: EXR frames, else one movie
  if (code == 2) return true;
  // Match-the-source (and EXR, which means the same for Bayer input) keeps
  // a CinemaDNG source as a sequence.
  const bool matchSource = code != 1 && code != 3 && code != 5;
  return matchSource && inputKind == InputKind::cinemaDng;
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
