#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vantoli {

// JSON text in the spaced compact layout that some stored blobs keep: members and elements
// separated by ", ", each key followed by ": ", no other white space and no line break at the
// end. Non-ASCII characters are written as themselves in UTF-8; only what JSON requires is
// escaped; invalid UTF-8 inside a text becomes U+FFFD. Numbers are written as dump() writes them
// (doubles in their shortest round-trip form, whole values with ".0").
std::string dump_spaced(const nlohmann::ordered_json& value);

}  // namespace vantoli
