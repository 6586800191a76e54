#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Vocalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// Variational-Bayes refinement of warm-start speaker clusters on PLDA features (no transition model).
class VBxClustering {
public:
    // `psi` is the PLDA transform's between-speaker variance vector, the only part of it read here.
    VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi);

    struct Run {
        std::vector<double> gamma;  // T·S, row-major
        std::vector<double> pi;
        std::vector<double> elbos;
    };

    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures, const std::vector<int>& initialClusters) const;

    // Throws vocalith::Error ("ASR processing failed: …") when a size does not fit 32 bits.
    static Run runVBx(const std::vector<double>& features, int64_t frameCount, int64_t dimension,
                      const std::vector<double>& phi, std::vector<double> initialGamma, int64_t speakerCount,
                      int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);

    static std::vector<std::vector<double>> reshapeGamma(const std::vector<double>& gamma, int64_t frameCount,
                                                         int64_t speakerCount);

    static VBxOutput applyConstraints(const VBxOutput& output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                      const std::optional<SpeakerCountConstraints>& constraints);

    const OfflineDiarizerConfig& config() const { return config_; }

private:
    OfflineDiarizerConfig config_;
    std::vector<double> psi_;
    AppLogger logger_;
};

}  // namespace vocalith
