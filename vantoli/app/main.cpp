#include <cstdio>

int main(int, char**) {
    std::puts("Vantoli: the user interfaces are not built yet; nothing to show.");
    return 0;
}
