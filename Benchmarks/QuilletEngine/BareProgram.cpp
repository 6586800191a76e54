// The start-up peer: a bare C++ program that prints one line through iostream, as --version does.
#include <iostream>

int main() {
    std::cout << "{\"name\":\"quillet-engine\",\"version\":\"0.1.0\"}\n";
    return 0;
}
