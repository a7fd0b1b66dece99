// The saved effects state as an import finds it: any bytes either restore what they can or change
// nothing, and the export that follows is a document the import takes again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "vantoli/services/vst/vst_service.h"

namespace {

// No plug-in library is ever opened: every entry's load fails as a missing file's would.
struct RefusingHostling : vantoli::Hostling {
    void load(const std::string& path, double, std::int32_t) override {
        throw std::runtime_error("not loaded while fuzzing: " + path);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vantoli::VstService* service = [] {
        auto* s = new vantoli::VstService();
        s->set_plugin_factory([] { return std::make_shared<RefusingHostling>(); });
        return s;
    }();
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    service->import_state_bytes(bytes);
    const QByteArray out = service->export_state_bytes();
    if (!out.isEmpty() && out != bytes && !service->import_state_bytes(out)) __builtin_trap();
    return 0;
}
