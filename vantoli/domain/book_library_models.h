#pragma once

#include <QHashFunctions>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>

namespace vantoli {

// One chapter of a catalogue book.
struct BookChapter {
    QString title;
    QString url;

    bool operator==(const BookChapter&) const = default;
};

// One book of the online catalogue. Its dictionary form is both a catalogue file entry and the
// form in which books travel to the user interfaces.
struct BookItem {
    std::int64_t uid = 0;  // the program's own number for the book; 0 when none is given
    QString book_id{};     // the catalogue's identifier (key "id")
    QString title{};
    QString author{};
    QStringList genres{};
    QString description{};
    QString cover{};
    QString reader{};
    QString duration{};  // free text, shown as it is
    QString annotation_author{};
    QString cover_artist{};
    QString sound{};
    QString page_url{};
    QList<BookChapter> chapters{};

    bool operator==(const BookItem&) const = default;
};

size_t qHash(const BookChapter& c, size_t seed = 0) noexcept;
size_t qHash(const BookItem& b, size_t seed = 0) noexcept;

// Reads one catalogue entry leniently: missing keys and values of the wrong kind give defaults,
// texts are trimmed, blank genres and chapters without an address are dropped, a chapter
// without a title takes its address, and a book always gets a non-empty book_id. Throws
// TypeError when the entry is no dictionary, when "genres" or "chapters" holds a non-empty value
// that is no sequence (a number, true), or when a non-empty chapter element is no dictionary.
// A single text in "genres" counts as one genre.
BookItem book_from_dict(const nlohmann::ordered_json& b);
// The same for a dictionary that came over the bus (a QVariantMap or QVariantHash).
BookItem book_from_dict(const QVariant& b);

// All 14 keys, empty ones included, in catalogue order.
nlohmann::ordered_json book_to_dict(const BookItem& b);
// The same as a bus payload.
QVariantMap book_to_variant_map(const BookItem& b);

// Text form of a catalogue value: empty for values that read as false, otherwise trimmed.
QString _as_str(const nlohmann::ordered_json& x);

}  // namespace vantoli

Q_DECLARE_METATYPE(vantoli::BookChapter)
Q_DECLARE_METATYPE(vantoli::BookItem)

template <>
struct std::hash<vantoli::BookChapter> {
    std::size_t operator()(const vantoli::BookChapter& c) const noexcept {
        return vantoli::qHash(c);
    }
};

template <>
struct std::hash<vantoli::BookItem> {
    std::size_t operator()(const vantoli::BookItem& b) const noexcept { return vantoli::qHash(b); }
};
