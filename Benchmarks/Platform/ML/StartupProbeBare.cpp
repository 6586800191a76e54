// The floor: a C++ program that links nothing beyond the standard library.
#include "ProbePeakResident.hpp"

int main() {
    reportPeakResident();
    return 0;
}
