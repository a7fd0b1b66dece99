// The book catalogue as it is read from disk or downloaded: a JSON document with a list of books
// (or the list alone), each entry read into a book with its chapters as the list reader hands it
// over; and the same entries as the bus
// hands them to the book library window, as maps (read directly when they hold plain texts) and as
// hashes (always read through JSON), which must give the same book or both fail; and the books
// read kept in the compact catalogue, which must give back each one and its map as they were.
#include <cstddef>
#include <cstdint>
#include <exception>

#include <QJsonDocument>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "vantoli/core/json_text.h"
#include "vantoli/domain/book_catalogue.h"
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

// An entry the catalogue reads as an empty one: none, false, zero, or an empty text, list or map.
bool counts_as_empty(const json& e) {
    if (e.is_null()) return true;
    if (e.is_boolean()) return !e.get<bool>();
    if (e.is_number()) return e == 0;
    if (e.is_string()) return e.get_ref<const std::string&>().empty();
    return e.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    compare_variant_roads(data, size);
    // As the service reads a catalogue: entry by entry, straight into books.
    const auto text = vantoli::fuzz::view(data, size);
    std::vector<vantoli::BookItem> read;
    vantoli::BookCatalogue::Builder kept(size);
    try {
        vantoli::read_json_list(text, vantoli::JsonSyntax::Standard, "books", nullptr, [&](const json& e) {
            try {
                const vantoli::BookItem book = vantoli::book_from_dict(counts_as_empty(e) ? json::object() : e);
                if (book.book_id.isEmpty()) __builtin_trap();  // a book always gets an id
                kept.add(book);
                read.push_back(book);
            } catch (const std::exception&) {
                // An entry that cannot be read is left out of the catalogue.
            }
        });
    } catch (const vantoli::ValueError&) {
        // No JSON: no catalogue; what was read before the fault is still compared.
    }
    const vantoli::BookCatalogueRef catalogue = kept.finish();
    if (catalogue->size() != read.size()) __builtin_trap();
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (catalogue->book(i) != read[i]) __builtin_trap();
        if (catalogue->variant_map(i) != vantoli::book_to_variant_map(read[i])) __builtin_trap();
    }
    return 0;
}
