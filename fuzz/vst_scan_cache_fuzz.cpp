// The plug-in scan cache as the effects service finds it at start: whatever the file holds, the
// scanner keeps a list of objects or nothing, and never fails.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "vantoli/services/vst/vst_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vantoli::fuzz::ScratchDir folder("scan-cache");
    const std::string cache = (folder.path / "cache.json").string();
    {
        std::ofstream out(cache, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    vantoli::VstScanService scan(vantoli::VstScanConfig{{}, cache, {}});
    for (const auto& record : scan.get_cached())
        if (!record.is_object()) __builtin_trap();
    return 0;
}
