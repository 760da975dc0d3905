#include "app/engine/OutputNames.h"

#include <QRegularExpression>

namespace OutputNames {

bool isOwnOutputName(const QString &fileName) {
    // Numbered ("_2") when the name was taken, "_incomplete" for the frames
    // of a run that stopped.
    static const QRegularExpression own(
        QStringLiteral("_denoised(_r\\d+_\\d+-\\d+)?(_\\d+)?(_incomplete(_\\d+)?)?(\\.[^.]*)?$"));
    return own.match(fileName).hasMatch();
}

bool isWorkingOrOwnName(const QString &fileName) {
    return fileName.startsWith(QLatin1Char('.')) ||
           fileName.startsWith(QLatin1String(kRemuxTemporaryPrefix)) || isOwnOutputName(fileName);
}

}  // namespace OutputNames
