/*
 * Checks the model's two 32-row output lists and turns the live rows into a softmax distribution
 * and a chosen option. The constructor rejects, in order, a wrong option count or list size, any
 * non-finite value, raw probabilities outside [0, 1], and any probability on a padded row. It then
 * keeps the first optionCount rows of each list and recomputes probabilities from the kept logits.
 * The raw probabilities are stored as received and play no part in the choice.
 */
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsOutput.hpp"

#include <algorithm>
#include <cmath>

#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsError.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsManager.hpp"

namespace vocalith {

ToviS1FormsOutput::ToviS1FormsOutput(const std::vector<float>& allLogits, const std::vector<float>& allRawProbabilities,
                                     int64_t optionCount) {
    constexpr auto rows = static_cast<std::size_t>(ToviS1FormsManager::maximumOptions);
    if (optionCount < 2 || optionCount > ToviS1FormsManager::maximumOptions || allLogits.size() != rows ||
        allRawProbabilities.size() != rows) {
        throw ToviS1FormsError::invalidOutput("Unexpected output size");
    }
    const auto finite = [](float value) { return std::isfinite(value); };
    if (!std::all_of(allLogits.begin(), allLogits.end(), finite) ||
        !std::all_of(allRawProbabilities.begin(), allRawProbabilities.end(), finite)) {
        throw ToviS1FormsError::invalidOutput("Model outputs contain a nonfinite value");
    }
    if (!std::all_of(allRawProbabilities.begin(), allRawProbabilities.end(),
                     [](float p) { return p >= 0.0f && p <= 1.0f; })) {
        throw ToviS1FormsError::invalidOutput("Probabilities must be between zero and one");
    }
    const auto live = static_cast<std::size_t>(optionCount);
    // Rows from optionCount on are padding and must be exactly zero; with 3 options, rows 3
    // through 31 are checked.
    if (!std::all_of(allRawProbabilities.begin() + static_cast<std::ptrdiff_t>(live), allRawProbabilities.end(),
                     [](float p) { return p == 0.0f; })) {
        throw ToviS1FormsError::invalidOutput("Padded options received probability mass");
    }
    logits.assign(allLogits.begin(), allLogits.begin() + static_cast<std::ptrdiff_t>(live));
    rawProbabilities.assign(allRawProbabilities.begin(), allRawProbabilities.begin() + static_cast<std::ptrdiff_t>(live));
    // The largest logit is subtracted before exp, so the biggest term is exp(0) = 1 and none can
    // overflow; logits 2 and 1 give 1 and 0.368, summing to 1.368, hence probabilities 0.731 and
    // 0.269.
    const double maximum = *std::max_element(logits.begin(), logits.end());
    std::vector<double> exps(live);
    double sum = 0;
    for (std::size_t i = 0; i < live; ++i) sum += exps[i] = std::exp(static_cast<double>(logits[i]) - maximum);
    probabilities.resize(live);
    for (std::size_t i = 0; i < live; ++i) probabilities[i] = static_cast<float>(exps[i] / sum);
    // max_element returns the first of equal maxima, so a tie selects the lowest index.
    selectedIndex = std::max_element(probabilities.begin(), probabilities.end()) - probabilities.begin();
}

}  // namespace vocalith
