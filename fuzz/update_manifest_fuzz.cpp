// The release manifest as the update check reads it: any bytes, decoded and parsed as the check
// does, then read into a release record. Only the check's own failures may come out, and a
// record always names a version and a download whose installer gets one plain file name.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "fuzz_support.h"
#include "vantoli/core/errors.h"
#include "vantoli/services/updates/update_checker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = vantoli::fuzz::view(data, size);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    vantoli::OrderedJson root;
    try {
        root = vantoli::parse_json_text(text, vantoli::JsonSyntax::Standard);
    } catch (const vantoli::ValueError&) {
        return 0;
    }
    if (!root.is_object()) return 0;
    try {
        const vantoli::UpdateInfo info =
            vantoli::update_info_from_manifest(root, QStringLiteral("https://example.org/releases/latest.json"));
        if (info.version.isEmpty() || info.download_url.isEmpty()) __builtin_trap();
        (void)vantoli::is_installable(info);
        if (!vantoli::fuzz::is_plain_file_name(vantoli::installer_filename_for(info))) __builtin_trap();
        (void)info.is_newer_than(QStringLiteral("1.1.2"));
    } catch (const vantoli::UpdateCheckError&) {
        // A manifest refused with its error is a right answer.
    }
    return 0;
}
