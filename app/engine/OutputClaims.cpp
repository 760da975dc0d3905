/*
 * Reduces each path to an absolute, cleaned key and keeps the keys of claimed outputs in a set, so
 * "/a/b/../c.mov" and "/a/c.mov" are one claim.
 */
#include "app/engine/OutputClaims.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

QString OutputClaims::key(const QString &path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString OutputClaims::numbered(const QString &path, int n) {
    const QFileInfo info(path);
    const QString name = info.fileName();
    static const QRegularExpression ext(QStringLiteral("\\.[A-Za-z0-9]{1,4}$"));
    const QRegularExpressionMatch m = ext.match(name);
    // A match at position 0 is not split off: ".mov" becomes ".mov_2", while "clip.mov" becomes
    // "clip_2.mov".
    const qsizetype cut = m.hasMatch() && m.capturedStart() > 0 ? m.capturedStart() : name.size();
    return QDir::cleanPath(info.absolutePath() + QLatin1Char('/') + name.left(cut) +
                           QStringLiteral("_%1").arg(n) + name.mid(cut));
}

QString OutputClaims::available(const QString &target, bool replace) const {
    auto taken = [&](const QString &p, bool mayReplace) {
        const QFileInfo info(p);
        // isSymLink() catches a dangling link, for which exists() is false. A claim blocks the
        // name even where replacing is allowed.
        return claimed_.contains(key(p)) || (!mayReplace && (info.exists() || info.isSymLink()));
    };
    QString path = target;
    // Permission to replace covers the target alone; a numbered candidate must also be free on
    // disk.
    for (int n = 2; taken(path, replace && path == target); ++n) path = numbered(target, n);
    return path;
}

QString OutputClaims::claim(const QString &target, bool replace) {
    const QString path = available(target, replace);
    claimed_.insert(key(path));
    return path;
}

void OutputClaims::release(const QString &path) {
    claimed_.remove(key(path));
}

bool OutputClaims::isClaimed(const QString &path) const {
    return claimed_.contains(key(path));
}
