// Runs a command with a /dev/shm of its own, as every test program gives itself one at its start
// (support/private_dev_shm.h): for the tests whose programs are not ours, such as node's test
// runner of the browser pages and the browser it starts.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/private_dev_shm.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: with_own_dev_shm COMMAND [ARGUMENT...]\n", stderr);
        return 2;
    }
    const std::string why = vantoli::test::enter_private_dev_shm();
    if (!why.empty())
        std::fprintf(stderr, "with_own_dev_shm: %s runs with the machine's /dev/shm: %s\n", argv[1],
                     why.c_str());
    ::execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
