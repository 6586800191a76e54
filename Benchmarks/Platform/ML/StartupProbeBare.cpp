// The floor: a C++ program that links nothing beyond the standard library.
int main() { return 0; }
