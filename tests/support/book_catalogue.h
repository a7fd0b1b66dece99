#pragma once

// A large book catalogue file's content, in the form a published one has: for the tests that hold
// its read back and look at what goes on meanwhile.

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <string>

namespace vantoli::test {

// `books` books of twelve chapters each, "Book 0" first, written by `authors` authors in turn.
inline QByteArray book_catalogue(int books, int authors) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < books; ++i) {
        nlohmann::ordered_json chapters = nlohmann::ordered_json::array();
        for (int c = 1; c <= 12; ++c)
            chapters.push_back({{"title", "Chapter " + std::to_string(c)},
                                {"url", "https://books.example/" + std::to_string(i) + "/" + std::to_string(c) + ".mp3"}});
        list.push_back({{"id", "book-" + std::to_string(i)},
                        {"title", "Book " + std::to_string(i)},
                        {"author", "Author " + std::to_string(i % authors)},
                        {"genres", {"Fiction"}},
                        {"description", std::string(400, 'd')},
                        {"chapters", chapters}});
    }
    return QByteArray::fromStdString(nlohmann::ordered_json{{"books", list}}.dump());
}

}  // namespace vantoli::test
