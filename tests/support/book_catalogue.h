#pragma once

// A large book catalogue file's content, in the form a published one has: for the tests that hold
// its read back and look at what goes on meanwhile.

#include <QByteArray>
#include <string>

namespace vantoli::test {

// `books` books of twelve chapters each, "Book 0" first, written by `authors` authors in turn, as
// one line of JSON. The text is written out directly: its values need no escapes, and the JSON
// library, compiled unoptimised into the tests, would take seconds to build and write it.
inline QByteArray book_catalogue(int books, int authors) {
    const std::string description(400, 'd');
    std::string out = R"({"books":[)";
    for (int i = 0; i < books; ++i) {
        const std::string n = std::to_string(i);
        if (i > 0) out += ',';
        out += R"({"id":"book-)" + n + R"(","title":"Book )" + n + R"(","author":"Author )" +
               std::to_string(i % authors) + R"(","genres":["Fiction"],"description":")" + description +
               R"(","chapters":[)";
        for (int c = 1; c <= 12; ++c) {
            const std::string chapter = std::to_string(c);
            if (c > 1) out += ',';
            out += R"({"title":"Chapter )" + chapter + R"(","url":"https://books.example/)" + n + "/" + chapter +
                   R"(.mp3"})";
        }
        out += "]}";
    }
    out += "]}";
    return QByteArray::fromStdString(out);
}

}  // namespace vantoli::test
