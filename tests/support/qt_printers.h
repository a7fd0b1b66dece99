/*
 * Gives GoogleTest PrintTo overloads in the global namespace, where argument-dependent lookup
 * finds them for the Qt types.
 */
#pragma once

// Readable GoogleTest output for Qt values: failures show texts, not byte dumps.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QByteArray& b, std::ostream* os) {
    *os << "QByteArray(\"" << b.toStdString() << "\")";
}

inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '[';
    // The separator goes before each item but the first, so two items print as ["a", "b"] and an
    // empty list as [].
    for (qsizetype i = 0; i < l.size(); ++i)
        *os << (i ? ", \"" : "\"") << l[i].toStdString() << '"';
    *os << ']';
}

inline void PrintTo(const QVariant& v, std::ostream* os) {
    *os << "QVariant(" << (v.isValid() ? v.typeName() : "invalid") << ", "
        << v.toString().toStdString() << ')';
}
