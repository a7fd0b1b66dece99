// The playlists' stored blob as start-up reads it, of every version. Whatever loads must save and
// load again to the same bytes, with no track left out, and save the same bytes from the copy a
// save takes.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz_support.h"
#include "vantoli/services/playlist/playlists_state_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QByteArray again;
    try {
        std::uint64_t unreadable = 0;
        const vantoli::PlaylistsState loaded =
            vantoli::decode_playlists_state(vantoli::fuzz::bytes(data, size), &unreadable);
        again = vantoli::encode_playlists_state(loaded);
        // A save encodes a copy of the state: the copy writes the same bytes.
        if (vantoli::encode_playlists_state(vantoli::stored_copy(loaded)) != again) __builtin_trap();
    } catch (const std::exception&) {
        // A blob that does not read is handed back to storage, which keeps a copy; no fault.
        return 0;
    }
    // What was written reads back whole, and writes the same bytes again.
    std::uint64_t unreadable = 0;
    if (vantoli::encode_playlists_state(vantoli::decode_playlists_state(again, &unreadable)) != again || unreadable != 0)
        __builtin_trap();
    return 0;
}
