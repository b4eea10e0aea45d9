#include <cstdio>

int main() {
    std::puts("vorn-vantor 0.16.2");
    return 0;
}
