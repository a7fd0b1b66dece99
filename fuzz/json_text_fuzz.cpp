// JSON text as the program reads it, from its own stored files and blobs and from outside: what
// the reader takes, the writer writes back in a form the reader takes again, unchanged; what it
// takes as standard text is valid UTF-8 that the JSON library writes without complaint; and the
// list reader, which keeps only one list's elements, takes and refuses what the whole reading
// does, for the same reason, and hands over the same elements.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "vantoli/core/errors.h"
#include "vantoli/core/json_text.h"

namespace {

// How a reading ended: 0 taken, 1 refused for its nesting, 2 refused otherwise.
int outcome_of(const std::exception_ptr& e) {
    if (!e) return 0;
    try {
        std::rethrow_exception(e);
    } catch (const vantoli::JsonDepthError&) {
        return 1;
    } catch (const vantoli::ValueError&) {
        return 2;
    }
}

void compare_list_reading(std::string_view text, vantoli::JsonSyntax syntax) {
    vantoli::OrderedJson whole;
    std::exception_ptr whole_fault, list_fault;
    try {
        whole = vantoli::parse_json_text(text, syntax);
    } catch (const vantoli::ValueError&) {
        whole_fault = std::current_exception();
    }
    std::vector<vantoli::OrderedJson> taken;
    bool found = false;
    try {
        found = vantoli::read_json_list(
            text, syntax, "books", [&taken] { taken.clear(); },
            [&taken](const vantoli::OrderedJson& e) { taken.push_back(e); });
    } catch (const vantoli::ValueError&) {
        list_fault = std::current_exception();
    }
    if (outcome_of(whole_fault) != outcome_of(list_fault)) __builtin_trap();
    if (whole_fault) return;
    const vantoli::OrderedJson* list = nullptr;
    if (whole.is_array()) {
        list = &whole;
    } else if (whole.is_object()) {
        const auto it = whole.find("books");
        if (it != whole.end() && it->is_array()) list = &*it;
    }
    if (found != (list != nullptr)) __builtin_trap();
    if (!list) return;
    // NaN is no value equal to itself: the texts of both are compared.
    if (vantoli::dump_json_text(*list) != vantoli::dump_json_text(vantoli::OrderedJson(taken))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    compare_list_reading(text, vantoli::JsonSyntax::Standard);
    compare_list_reading(text, vantoli::JsonSyntax::Stored);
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
