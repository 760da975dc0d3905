// Readable gtest output for Qt values.
#pragma once

#include <QString>
#include <QUuid>
#include <ostream>

inline void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QUuid &u, std::ostream *os) {
    *os << u.toString().toStdString();
}
