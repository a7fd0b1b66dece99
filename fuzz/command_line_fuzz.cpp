// The program's command line: arguments separated by NUL bytes.
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>

#include "vantoli/app/entry.h"

// Splits the input into an argument list, hands it to parse_command_line and traps when a
// malformed result has no error text or an accepted one holds values outside the limits checked
// here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QStringList args;
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    // With `<=` the end itself can start an argument: "a\0" gives "a" and "", and empty input
    // gives one empty argument.
    while (p <= end) {
        const char* nul = p;
        while (nul < end && *nul) ++nul;
        args << QString::fromLocal8Bit(p, static_cast<qsizetype>(nul - p));
        p = nul + 1;
    }
    const vantoli::ParsedCommandLine parsed = vantoli::parse_command_line(args);
    if (parsed.kind == vantoli::ParsedCommandLine::Malformed && parsed.error.isEmpty()) __builtin_trap();
    if (parsed.kind == vantoli::ParsedCommandLine::Ok) {
        const auto& line = parsed.line;
        if (line.port < 0 || line.port > 65535) __builtin_trap();
        if (line.ui != "qt" && line.ui != "web" && line.ui != "both") __builtin_trap();
        // An accepted line that names a file option must also carry at least one value for it.
        if (!line.file_option.isEmpty() && line.file_values.isEmpty()) __builtin_trap();
    }
    return 0;
}
