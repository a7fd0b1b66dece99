// The BASS back end's readers of outside text; the first byte picks one, the rest is its input.
//   0: a source as a playlist or a command line names it -> the local path BASS opens
//   1: back-end options as JSON -> an integer option
//   2: a byte string from a BASS record -> text
// Each answer keeps what the function promises, beyond not crashing.
#include <QString>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz_support.h"
#include "vantoli/backend/bass/bass_api.h"
#include "vantoli/backend/bass/bass_playback_backend.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/json_text.h"

namespace {

using vantoli::BassPlaybackBackend;
using vantoli::OrderedJson;

// An absolute path with no "." or ".." part, no NUL, and the same path when given again.
void local_path(const std::string& source) {
    std::string path;
    try {
        path = BassPlaybackBackend::_local_path(source);
    } catch (const vantoli::ValueError&) {
        return;  // another host, or a NUL character
    }
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) __builtin_trap();
    std::size_t from = 0;
    while (from <= path.size()) {
        const std::size_t to = std::min(path.find('/', from), path.size());
        const std::string part = path.substr(from, to - from);
        if (part == "." || part == "..") __builtin_trap();
        from = to + 1;
    }
    // (A folder may come back with or without its closing slash.)
    const auto folder = [](std::string p) {
        if (p.size() > 1 && p.back() == '/') p.pop_back();
        return p;
    };
    if (folder(BassPlaybackBackend::_local_path(path)) != folder(path)) __builtin_trap();
    const QString lowered = QString::fromUtf8(source.data(), static_cast<qsizetype>(std::min<std::size_t>(source.size(), 5))).toLower();
    if (lowered == "file:" && !vantoli::is_valid_utf8(path)) __builtin_trap();
}

std::int64_t option(const OrderedJson& options, const char* key, std::int64_t fallback, bool& refused) {
    refused = false;
    try {
        const std::int64_t v = BassPlaybackBackend::option_value(options, key, fallback);
        if (v < 0) __builtin_trap();
        return v;
    } catch (const vantoli::ValueError&) {
        // A refused option is a right answer to bad input.
    } catch (const vantoli::TypeError&) {
        // As is one of the wrong kind.
    }
    refused = true;
    return -1;
}

// Never negative; fractions cut; a whole number written as text counts as that number.
void option_values(std::string_view text) {
    OrderedJson options;
    try {
        options = vantoli::parse_json_text(text);
    } catch (const vantoli::ValueError&) {
        return;
    }
    bool refused = false;
    if (!options.is_object()) {
        if (option(options, "k", -7, refused) != 0 || option(options, "k", 250, refused) != 250) __builtin_trap();
        return;
    }
    if (!options.contains("no such option") && option(options, "no such option", 1500, refused) != 1500)
        __builtin_trap();
    for (auto it = options.begin(); it != options.end(); ++it) {
        const std::string key = it.key();
        if (key.find('\0') != std::string::npos) continue;
        const OrderedJson& v = it.value();
        const std::int64_t got = option(options, key.c_str(), 0, refused);
        if (refused) {
            if (v.is_number_integer() || v.is_boolean() || (v.is_number_float() && std::isfinite(v.get<double>())))
                __builtin_trap();
            continue;
        }
        if (v.is_number_float()) {
            const double d = v.get<double>();
            if (std::fabs(d) < 9e18 && got != std::max<std::int64_t>(0, static_cast<std::int64_t>(d))) __builtin_trap();
        } else if (v.is_string()) {
            // The same digits as a JSON number give the same value.
            std::string digits = v.get<std::string>();
            const auto first = digits.find_first_not_of(" \t\r\n\f\v");
            digits = digits.substr(first, digits.find_last_not_of(" \t\r\n\f\v") - first + 1);
            std::string sign;
            if (digits[0] == '+' || digits[0] == '-') {
                if (digits[0] == '-') sign = "-";
                digits.erase(0, 1);
            }
            digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
            OrderedJson as_number = OrderedJson::object();
            as_number["k"] = vantoli::parse_json_text(sign + digits);
            // (Hundreds of digits make an infinite JSON number, which is refused as such.)
            if (as_number["k"].is_number_float() && !std::isfinite(as_number["k"].get<double>())) continue;
            if (option(as_number, "k", 0, refused) != got) __builtin_trap();
        }
    }
}

// Valid UTF-8 always; the bytes themselves when they are UTF-8 (a leading byte-order mark aside),
// else each byte as the Latin-1 character it is.
void decode(const std::string& bytes) {
    const std::string raw = bytes.substr(0, bytes.find('\0'));
    const std::string text = vantoli::BassApi::decode_text(raw.c_str());
    if (!vantoli::is_valid_utf8(text)) __builtin_trap();
    if (vantoli::is_valid_utf8(raw)) {
        const std::string bom = "\xEF\xBB\xBF";
        if (text != raw && !(raw.rfind(bom, 0) == 0 && text == raw.substr(bom.size()))) __builtin_trap();
        return;
    }
    if (QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLatin1().toStdString() != raw) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(vantoli::fuzz::view(data + 1, size - 1));
    switch (data[0] % 3) {
        case 0:
            local_path(rest);
            break;
        case 1:
            option_values(rest);
            break;
        default:
            decode(rest);
            break;
    }
    return 0;
}
