// The book catalogue as it is read from disk or downloaded: a JSON document with a list of books
// (or the list alone), each read into a book with its chapters; and the same entries as the bus
// hands them to the book library window, as maps (read directly when they hold plain texts) and as
// hashes (always read through JSON), which must give the same book or both fail.
#include <cstddef>
#include <cstdint>
#include <exception>

#include <QJsonDocument>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "vantoli/domain/book_library_models.h"

using json = nlohmann::ordered_json;

namespace {

std::optional<vantoli::BookItem> read_variant(const QVariant& entry, bool& failed) {
    try {
        return vantoli::book_from_dict(entry);
    } catch (const std::exception&) {
        failed = true;
        return std::nullopt;
    }
}

void compare_variant_roads(const std::uint8_t* data, std::size_t size) {
    const QVariant doc =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)))
            .toVariant();
    QVariantList entries = doc.toList();
    if (doc.typeId() == QMetaType::QVariantMap) entries = doc.toMap().value(QStringLiteral("books")).toList();
    for (const QVariant& e : entries) {
        if (e.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap m = e.toMap();
        QVariantHash h;
        for (auto it = m.begin(); it != m.end(); ++it) h.insert(it.key(), it.value());
        bool map_failed = false, hash_failed = false;
        const std::optional<vantoli::BookItem> from_map = read_variant(QVariant(m), map_failed);
        const std::optional<vantoli::BookItem> from_hash = read_variant(QVariant(h), hash_failed);
        if (map_failed != hash_failed || from_map != from_hash) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    compare_variant_roads(data, size);
    const auto text = vantoli::fuzz::view(data, size);
    const json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return 0;
    const json* entries = nullptr;
    if (doc.is_array()) {
        entries = &doc;
    } else if (doc.is_object()) {
        const auto it = doc.find("books");
        if (it != doc.end() && it->is_array()) entries = &*it;
    }
    if (!entries) return 0;
    for (const json& e : *entries) {
        try {
            const vantoli::BookItem book = vantoli::book_from_dict(e);
            if (book.book_id.isEmpty()) __builtin_trap();  // a book always gets an id
            (void)vantoli::book_to_variant_map(book);
        } catch (const std::exception&) {
            // An entry that cannot be read is left out of the catalogue.
        }
    }
    return 0;
}
