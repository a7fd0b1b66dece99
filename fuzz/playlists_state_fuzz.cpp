// The playlists' stored blob as start-up reads it, of every version. Whatever loads must save and
// load again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz_support.h"
#include "vantoli/services/playlist/playlists_state_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QByteArray again;
    try {
        again = vantoli::encode_playlists_state(vantoli::decode_playlists_state(vantoli::fuzz::bytes(data, size)));
    } catch (const std::exception&) {
        // A blob that does not read is handed back to storage, which keeps a copy; no fault.
        return 0;
    }
    // What was written reads back, and writes the same bytes again.
    if (vantoli::encode_playlists_state(vantoli::decode_playlists_state(again)) != again) __builtin_trap();
    return 0;
}
