// The restart helper's arguments, NUL-separated. Any of them decode without a fault, and a decoded
// hexadecimal form holds no NUL byte. Taken as a command line to pass on, they go through the
// restart's start command and Qt's text (as its process start encodes it) and come back out of
// the helper's decoding byte for byte.
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vantoli/app/child_process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (p <= end) {
        const char* nul = p;
        while (nul < end && *nul) ++nul;
        args.emplace_back(p, static_cast<std::size_t>(nul - p));
        p = nul + 1;
    }

    if (const auto decoded = vantoli::decode_restart_helper_arguments(args)) {
        if (!args.empty() && args.front() == vantoli::RESTART_HEX_ARGUMENTS)
            for (const std::string& a : *decoded)
                if (a.find('\0') != std::string::npos) __builtin_trap();
    }

    const std::string executable = "/opt/vantoli/vantoli";
    const vantoli::DetachedCommand cmd = vantoli::restart_helper_command(executable, args);
    if (cmd.arguments.size() < 3) __builtin_trap();
    std::vector<std::string> sent;
    for (qsizetype i = 2; i < cmd.arguments.size(); ++i) sent.push_back(cmd.arguments[i].toUtf8().toStdString());
    const auto received = vantoli::decode_restart_helper_arguments(sent);
    if (!received) __builtin_trap();
    std::vector<std::string> expected{executable};
    expected.insert(expected.end(), args.begin(), args.end());
    if (*received != expected) __builtin_trap();
    return 0;
}
