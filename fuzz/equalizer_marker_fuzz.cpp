// The default equaliser's marker file as the listener's folder may hold it: any bytes. The marker
// names a plug-in the manager then loads, so what it answers is an existing regular file with the
// plug-in suffix, named by its canonical path, or nothing. "$D" in the input stands for the
// equaliser folder, so absolute paths into it are reached as well as relative ones.
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "vantoli/app/equalizer_default.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
    vantoli::fuzz::ScratchDir scratch{"eq-marker"};
    fs::path dir = scratch.path / "eq";
    Folder() {
        fs::create_directories(dir / "sub");
        fs::create_directories(dir / "folder.so");
        for (const char* name : {"eq.so", "EQ2.SO", "sub/deep.so", "notes.txt", "sub/.hidden.so"})
            std::ofstream(dir / name) << "plug-in";
        fs::create_symlink(dir / "eq.so", dir / "link.so");
        fs::create_symlink(dir / "missing.so", dir / "dangling.so");
        fs::create_symlink(dir / "folder.so", dir / "folder-link.so");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    static vantoli::DefaultEQPluginManager manager(QString::fromStdString(folder.dir.string()), nullptr,
                                                   vantoli::EqualizerDeployment{});
    QByteArray marker = vantoli::fuzz::bytes(data, size);
    marker.replace("$D", QByteArray::fromStdString(folder.dir.string()));
    {
        QFile out(manager.default_marker);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(marker) != marker.size())
            __builtin_trap();
    }
    const auto path = manager._read_default_marker();
    if (!path) return 0;
    const QFileInfo info(*path);
    if (!info.isFile() || !info.fileName().endsWith(".so", Qt::CaseInsensitive)) __builtin_trap();
    if (info.canonicalFilePath() != *path) __builtin_trap();
    return 0;
}
