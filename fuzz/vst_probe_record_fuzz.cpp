// What a plug-in probe child leaves in its pipe, as the scanner reads and checks it. The child ran
// the plug-in's code, so the bytes may be anything: the pipe gives back exactly what was written,
// and a record the scanner keeps has its six fields with the child's values, is valid UTF-8 text
// and reads back as itself from the cache's JSON, and is taken again when sent again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "vantoli/core/json_text.h"
#include "vantoli/services/vst/vst_scan.h"

namespace {

using vantoli::OrderedJson;
using vantoli::VstScanService;

constexpr const char* kPath = "/usr/lib/vst/gain.so";

// The bytes through a real pipe whose write end is closed, the way the scanner finds it once the
// child is gone.
std::string through_pipe(const std::string& bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) __builtin_trap();
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
        if (n <= 0) __builtin_trap();
        off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    std::string out = VstScanService::drain_pipe(fds[0]);
    ::close(fds[0]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A pipe holds 64 KiB without a reader; a record is far smaller.
    const std::string sent(vantoli::fuzz::view(data, std::min<std::size_t>(size, 60000)));
    const std::string bytes = through_pipe(sent);
    if (bytes != sent) __builtin_trap();

    const auto record = VstScanService::success_record(bytes, kPath);
    if (!record) return 0;

    static const char* const keys[] = {"ok", "path", "unique_id", "name", "vendor", "product"};
    if (!record->is_object() || record->size() != 6) __builtin_trap();
    std::size_t i = 0;
    for (auto it = record->begin(); it != record->end(); ++it, ++i)
        if (it.key() != keys[i]) __builtin_trap();
    if ((*record)["ok"] != true || (*record)["path"] != kPath) __builtin_trap();
    for (const char* key : {"name", "vendor", "product"})
        if (!(*record)[key].is_string() || !vantoli::is_valid_utf8((*record)[key].get_ref<const std::string&>()))
            __builtin_trap();

    // The child's own values, not a conversion of them.
    const OrderedJson sent_record = vantoli::parse_json_text(bytes.substr(0, bytes.find('\n')));
    // (Compared as text: JSON's equality takes a huge unsigned number for the negative one with
    // the same bits.)
    if (vantoli::dump_json_text((*record)["unique_id"]) != vantoli::dump_json_text(sent_record["unique_id"]))
        __builtin_trap();
    for (const char* key : {"name", "vendor", "product"})
        if ((*record)[key] != sent_record[key]) __builtin_trap();

    // The cache writes records as JSON text and reads them back.
    const std::string text = vantoli::dump_json_text(*record, 2, "\r\n");
    if (!vantoli::is_valid_utf8(text) || vantoli::parse_json_text(text) != *record) __builtin_trap();
    // What the scanner keeps, a child that sends it again gets kept as it is.
    const auto again = VstScanService::success_record(vantoli::dump_json_text(*record) + "\n", kPath);
    if (!again || *again != *record) __builtin_trap();
    return 0;
}
