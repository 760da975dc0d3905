#include "app/engine/OutputNames.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace OutputNames {

bool isOwnOutputName(const QString &fileName) {
    static const QRegularExpression own(QStringLiteral("_denoised(_r\\d+_\\d+-\\d+)?(\\.[^.]*)?$"));
    return own.match(fileName).hasMatch();
}

bool isWorkingOrOwnName(const QString &fileName) {
    return fileName.startsWith(QLatin1Char('.')) || isOwnOutputName(fileName);
}

QString workingPath(const QString &finalPath, const QString &tag) {
    const QFileInfo info(finalPath);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    return info.dir().filePath(QStringLiteral(".") + stem + QStringLiteral(".partial-") + tag + ext);
}

}  // namespace OutputNames
