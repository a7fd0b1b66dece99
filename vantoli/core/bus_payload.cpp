/*
 * Turns loosely typed QVariant values into concrete C++ ones, and throws or returns nothing when
 * the kind does not fit. Sequences go through as_tuple, which exactly and to_int_list build on,
 * while scalars are sorted by typeId or number_kind. The lenient forms test for emptiness first
 * and only then hand over to the strict conversion.
 */
#include "vantoli/core/bus_payload.h"

#include <QStringList>
#include <cmath>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli::payload {

std::optional<QVariantList> as_tuple(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::QVariantList:
            return v.toList();
        case QMetaType::QStringList: {
            QVariantList out;
            const QStringList texts = v.toStringList();
            out.reserve(texts.size());
            for (const QString& s : texts) out.append(s);
            return out;
        }
        default:
            // A lone text lands here too, so "abc" is never split into characters; an empty list
            // instead gives an engaged optional holding zero values.
            return std::nullopt;
    }
}

QVariantList exactly(const QVariant& v, qsizetype n) {
    auto t = as_tuple(v);
    if (!t) throw ValueError("payload is not a sequence of " + std::to_string(n) + " values");
    if (t->size() != n)
        throw ValueError("expected " + std::to_string(n) + " values, got " + std::to_string(t->size()));
    return std::move(*t);
}

std::int64_t to_int(const QVariant& v) {
    return BusInt(v).value();
}

std::int64_t to_int_or(const QVariant& v, std::int64_t fallback) {
    // Zero counts as empty, so a real 0 with a fallback of 5 comes back as 5.
    if (counts_as_empty(v)) return fallback;
    return to_int(v);
}

std::optional<double> to_float(const QVariant& v) {
    double d = 0.0;
    if (number_kind(v) != NumberKind::None) {
        d = v.toDouble();
    } else if (v.typeId() == QMetaType::QString || v.typeId() == QMetaType::QByteArray) {
        bool ok = false;
        d = strip_blanks(v.toString()).toDouble(&ok);
        // A failed parse leaves 0.0 in d, so only the flag tells "abc" from "0".
        if (!ok) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Qt parses "inf" and "nan" successfully, so the flag alone would let them through.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

QString to_text(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::QString:
            return v.toString();
        case QMetaType::QByteArray:
            return QString::fromUtf8(v.toByteArray());
        default:
            break;
    }
    switch (number_kind(v)) {
        case NumberKind::Boolean:
            return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
        case NumberKind::Signed:
            return QString::number(v.toLongLong());
        case NumberKind::Unsigned:
            // Read as signed, a value above 2^63 - 1 would turn negative: 18446744073709551615
            // would print as -1.
            return QString::number(v.toULongLong());
        case NumberKind::Real:
            return QString::fromStdString(format_float_repr(v.toDouble()));
        case NumberKind::None:
            break;
    }
    // Must precede the next throw: an invalid QVariant has no type name to append to the message.
    if (!v.isValid()) throw TypeError("no value where a text was expected");
    throw TypeError(std::string("a text was expected, not '") + v.typeName() + "'");
}

QString to_text_or_empty(const QVariant& v) {
    if (counts_as_empty(v)) return QString();
    return to_text(v);
}

QByteArray to_bytes(const QVariant& v) {
    // Also catches a missing value, so typeName() below has a type to name; 0 gives empty bytes,
    // while 5 throws.
    if (counts_as_empty(v)) return QByteArray();
    if (v.typeId() == QMetaType::QByteArray) return v.toByteArray();
    throw TypeError(std::string("cannot convert '") + v.typeName() + "' object to bytes");
}

bool is_map(const QVariant& v) {
    return v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantHash;
}

QVariantMap map_copy(const QVariant& v) {
    if (v.typeId() == QMetaType::QVariantHash) {
        QVariantMap out;
        // The named copy keeps both iterators on one living hash; inserting into the map then
        // orders the entries by key.
        const QVariantHash h = v.toHash();
        for (auto it = h.begin(); it != h.end(); ++it) out.insert(it.key(), it.value());
        return out;
    }
    if (v.typeId() == QMetaType::QVariantMap) return v.toMap();
    return QVariantMap();
}

std::vector<std::int64_t> to_int_list(const QVariant& v) {
    auto t = as_tuple(v);
    if (!t) {
        if (!v.isValid()) throw TypeError("no value where a sequence of ids was expected");
        throw TypeError(std::string("a sequence of ids was expected, not '") + v.typeName() + "'");
    }
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(t->size()));
    for (const QVariant& e : *t) out.push_back(to_int(e));
    return out;
}

QVariantList qint_list(const std::vector<std::int64_t>& values) {
    QVariantList out;
    out.reserve(static_cast<qsizetype>(values.size()));
    // qint fixes the stored type as qlonglong, whichever built-in type std::int64_t stands for on
    // the platform.
    for (std::int64_t v : values) out.append(qint(v));
    return out;
}

}  // namespace vantoli::payload
