// The same trivial program linked directly to LibTorch.
#include <torch/script.h>

#include "ProbePeakResident.hpp"

int main(int argc, char**) {
    if (argc > 99) return static_cast<int>(torch::ones({1}).sum().item<float>());
    reportPeakResident();
    return 0;
}
