// The book catalogue as it is read from disk or downloaded: a JSON document with a list of books
// (or the list alone), each read into a book with its chapters.
#include <cstddef>
#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "vantoli/domain/book_library_models.h"

using json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
