// The releases page as the update check scans it: any bytes, decoded with replacement, its links
// collected by the check's own tokenizer. A release found always has a version and an address
// ending in ".exe", and its installer's name is one plain file name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <QString>

#include "fuzz_support.h"
#include "vantoli/services/updates/update_checker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = vantoli::fuzz::view(data, size);
    const QString page = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    try {
        const vantoli::UpdateInfo info =
            vantoli::update_info_from_html(page, QStringLiteral("https://example.org/vantoli/releases/"));
        if (info.version.isEmpty() || !info.download_url.toLower().endsWith(QLatin1String(".exe"))) __builtin_trap();
        if (!vantoli::fuzz::is_plain_file_name(vantoli::installer_filename_for(info))) __builtin_trap();
    } catch (const vantoli::UpdateCheckError&) {
        // A page refused with its error is a right answer.
    }
    return 0;
}
