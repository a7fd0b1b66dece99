// The book library's stored state: what the last look at the remote catalogue found.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_support.h"
#include "vantoli/services/book_library/book_library_service.h"

namespace {

struct Library {
    vantoli::fuzz::ScratchDir dir{"booklib"};
    std::shared_ptr<vantoli::BookLibraryService> service;
    Library() {
        vantoli::BookLibraryServiceOptions o;
        o.books_db_file = dir.path / "books_db.json";
        o.book_covers_dir = dir.path / "covers";
        o.book_playlists_dir = dir.path / "playlists";
        o.remote_db_url = "http://127.0.0.1:9/books_db.json";  // never asked: the service is not started
        service = std::make_shared<vantoli::BookLibraryService>(nullptr, o);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Library lib;
    if (lib.service->import_stored_state(vantoli::fuzz::bytes(data, size)).read_at_all()) {
        // What was taken in is exported and taken in again, as the state file's blob, whole, to
        // the same bytes.
        const QByteArray again = lib.service->export_state_bytes();
        if (!lib.service->import_stored_state(again).read_whole() || lib.service->export_state_bytes() != again)
            __builtin_trap();
    }
    return 0;
}
