#include "vantoli/core/json_text.h"

namespace vantoli {

namespace {

using json = nlohmann::ordered_json;

std::string scalar_text(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

void write(const json& v, std::string& out) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += scalar_text(json(it.key()));
            out += ": ";
            write(it.value(), out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const json& e : v) {
            if (!first) out += ", ";
            first = false;
            write(e, out);
        }
        out += ']';
    } else {
        out += scalar_text(v);
    }
}

}  // namespace

std::string dump_spaced(const nlohmann::ordered_json& value) {
    std::string out;
    write(value, out);
    return out;
}

}  // namespace vantoli
