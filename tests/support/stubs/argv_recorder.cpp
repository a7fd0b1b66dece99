// A stand-in for a program that another one starts: it writes its arguments (argv[0] included,
// each ended by a NUL byte) and then the numbers of the descriptors it was started with (one per
// line) to the file named by VANTOLI_ARGV_RECORD, and ends. The file appears whole, by a rename,
// so a test that waits for it never reads half of it.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const char* target = ::getenv("VANTOLI_ARGV_RECORD");
    if (!target || !*target) return 2;

    // Listed before anything of this program's own is opened.
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const int fd = ::atoi(e->d_name);
            if (fd != own) fds.push_back(fd);
        }
        ::closedir(dir);
    }
    std::sort(fds.begin(), fds.end());

    std::string record;
    for (int i = 0; i < argc; ++i) record.append(argv[i], ::strlen(argv[i])).push_back('\0');
    for (const int fd : fds) record += std::to_string(fd) + "\n";

    const std::string part = std::string(target) + ".part";
    FILE* f = ::fopen(part.c_str(), "wb");
    if (!f) return 3;
    const bool ok = ::fwrite(record.data(), 1, record.size(), f) == record.size();
    if (::fclose(f) != 0 || !ok) return 3;
    return ::rename(part.c_str(), target) == 0 ? 0 : 3;
}
