// JSON text as the program reads it, from its own stored files and blobs and from outside: what
// the reader takes, the writer writes back in a form the reader takes again, unchanged; and what
// it takes as standard text is valid UTF-8 that the JSON library writes without complaint.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantoli/core/errors.h"
#include "vantoli/core/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vantoli::OrderedJson value;
    try {
        value = vantoli::parse_json_text(text);
    } catch (const vantoli::ValueError&) {
        return 0;
    }
    // Texts inside may hold invalid UTF-8, which the spaced writer repairs: compare the writer's
    // second output with its first.
    const std::string once = vantoli::dump_spaced(value);
    const std::string twice = vantoli::dump_spaced(vantoli::parse_json_text(once));
    if (once != twice) __builtin_trap();
    (void)vantoli::dump_json_text(value, 2);
    try {
        const nlohmann::json standard = vantoli::parse_json_text(text, vantoli::JsonSyntax::Standard);
        (void)standard.dump();
    } catch (const vantoli::ValueError&) {
        // Stored text that is no standard text: refused, as it should be.
    }
    return 0;
}
