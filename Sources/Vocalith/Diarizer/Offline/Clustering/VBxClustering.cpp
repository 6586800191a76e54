/*
 * Refines warm-start speaker labels by variational Bayes over PLDA-scaled features, and
 * re-clusters with seeded k-means when the resulting speaker count breaks the given limits. refine
 * turns the labels into a one-hot responsibility matrix, packs the features row-major and calls
 * runVBx. runVBx smooths those responsibilities, then alternates speaker-model updates with
 * responsibility and mixture-weight updates until the ELBO settles. The flat responsibilities are
 * reshaped into rows and argmaxed into hard labels. applyConstraints runs separately on such an
 * output, replacing the hard labels and setting centroids that computeCentroids then uses as they
 * are.
 */
#include "Vocalith/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "Vocalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace vocalith {
namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::VectorXd;

constexpr double kLog2Pi = 1.8378770664093453;

const AppLogger& constraintLogger() {
    static const AppLogger logger("OfflineVBx");
    return logger;
}

// Sizes must be non-negative and fit int32; runVBx rejects anything else before reading its
// buffers.
bool fitsInt32(int64_t value) { return value >= 0 && value <= std::numeric_limits<int32_t>::max(); }

VBxOutput emptyOutput() { return VBxOutput{}; }

// Softmax of one row in place; a degenerate sum falls back to the uniform row. Returns max + ln(sum),
// or the max alone when the sum is degenerate.
double normaliseExponentials(double* row, int64_t count) {
    // Requires count of at least 1, since row[0] is read unconditionally. Subtracting the maximum
    // keeps exp from overflowing: [1000, 1000] becomes [1, 1] with sum 2, so the row ends as [0.5,
    // 0.5] and the return is 1000 + ln 2.
    double maximum = row[0];
    for (int64_t k = 1; k < count; ++k) maximum = std::max(maximum, row[k]);
    double sum = 0;
    for (int64_t k = 0; k < count; ++k) {
        row[k] = std::exp(row[k] - maximum);
        sum += row[k];
    }
    if (std::isfinite(sum) && sum > 0) {
        for (int64_t k = 0; k < count; ++k) row[k] /= sum;
        return maximum + std::log(sum);
    }
    for (int64_t k = 0; k < count; ++k) row[k] = 1.0 / static_cast<double>(count);
    return maximum;
}

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi)
    : config_(std::move(config)), psi_(std::move(psi)), logger_("OfflineVBx") {}

std::vector<std::vector<double>> VBxClustering::reshapeGamma(const std::vector<double>& gamma, int64_t frameCount,
                                                             int64_t speakerCount) {
    std::vector<std::vector<double>> rows;
    // A non-positive frame count gives no rows; values missing from a short flat vector read as 0.
    if (frameCount <= 0 || speakerCount < 0) return rows;
    rows.reserve(static_cast<size_t>(frameCount));
    const size_t width = static_cast<size_t>(speakerCount);
    for (size_t t = 0; t < static_cast<size_t>(frameCount); ++t) {
        std::vector<double> row(width, 0.0);
        for (size_t k = 0; k < width && t * width + k < gamma.size(); ++k) row[k] = gamma[t * width + k];
        rows.push_back(std::move(row));
    }
    return rows;
}

VBxClustering::Run VBxClustering::runVBx(const std::vector<double>& features, int64_t frameCount, int64_t dimension,
                                         const std::vector<double>& phiIn, std::vector<double> initialGamma,
                                         int64_t speakerCount, int64_t maxIterations, double epsilon, double Fa,
                                         double Fb, double initSmoothing) {
    if (!fitsInt32(frameCount)) throw Error("ASR processing failed: VBx frame count exceeds supported range");
    if (!fitsInt32(speakerCount)) throw Error("ASR processing failed: VBx speaker count exceeds supported range");
    if (!fitsInt32(dimension)) throw Error("ASR processing failed: VBx feature dimension exceeds supported range");
    const int64_t T = frameCount, S = speakerCount, D = dimension;
    // A mis-sized argument would read out of bounds below; treat it like a size that does not fit.
    if (features.size() < static_cast<size_t>(T * D) || phiIn.size() < static_cast<size_t>(D) ||
        initialGamma.size() < static_cast<size_t>(T * S)) {
        throw Error("ASR processing failed: VBx frame count exceeds supported range");
    }

    Run run;
    // initialGamma is taken by value and moved in, and the Eigen map below views that storage, so
    // every update to gamma lands in run.gamma.
    run.gamma = std::move(initialGamma);
    // With no speakers only gamma is returned, with no pi and no ELBOs.
    if (S == 0) return run;
    Eigen::Map<RowMatrix> gamma(run.gamma.data(), T, S);
    const double uniform = 1.0 / static_cast<double>(S);

    // Scaling each row and applying a softmax turns a one-hot row soft: with factor 7 and two
    // speakers, [1, 0] becomes about [0.99909, 0.00091]. An all-zero row becomes uniform, and a
    // negative factor skips this step.
    if (!(initSmoothing < 0)) {
        for (int64_t t = 0; t < T; ++t) {
            double* row = gamma.row(t).data();
            for (int64_t k = 0; k < S; ++k) row[k] *= initSmoothing;
            normaliseExponentials(row, S);
        }
    }
    // Rows are renormalised whether or not smoothing ran; a row whose sum is non-positive or
    // non-finite becomes uniform.
    for (int64_t t = 0; t < T; ++t) {
        const double sum = gamma.row(t).sum();
        if (std::isfinite(sum) && sum > 0) gamma.row(t) /= sum;
        else gamma.row(t).setConstant(uniform);
    }

    Vector pi = Vector::Constant(S, uniform);
    Vector phi(D);
    // Each phi value is floored at 1e-12 so the square root and the later products stay usable.
    for (int64_t d = 0; d < D; ++d) phi[d] = phiIn[static_cast<size_t>(d)] <= 1e-12 ? 1e-12 : phiIn[static_cast<size_t>(d)];
    const Vector V = phi.cwiseSqrt();
    const Eigen::Map<const RowMatrix> X(features.data(), T, D);
    // rho scales each feature column by sqrt(phi); G holds each frame's speaker-independent
    // log-likelihood part: minus half of its squared norm plus D * kLog2Pi.
    const RowMatrix rho = X * V.asDiagonal();
    Vector G(T);
    for (int64_t t = 0; t < T; ++t) G[t] = -0.5 * (X.row(t).squaredNorm() + static_cast<double>(D) * kLog2Pi);

    // Fa multiplies every log-likelihood, and Fa / Fb scales the soft counts in each speaker
    // model.
    const double ratio = Fa / Fb;
    RowMatrix invL(S, D), alpha(S, D), logp(T, S);
    Vector q(S), logPi(S);
    double previousElbo = 0;
    for (int64_t ii = 0; ii < maxIterations; ++ii) {
        // N[k] is the soft frame count of speaker k, and invL(k, d) is 1 / (1 + ratio * N[k] *
        // phi[d]), capped at 1e12 for a tiny denominator; ratio 1, N 4 and phi 0.25 give 0.5.
        const Vector N = gamma.colwise().sum().transpose();
        for (int64_t k = 0; k < S; ++k) {
            for (int64_t d = 0; d < D; ++d) {
                const double denominator = 1 + ratio * N[k] * phi[d];
                invL(k, d) = denominator <= 1e-12 ? 1e12 : 1 / denominator;
            }
        }
        const RowMatrix gammaRho = gamma.transpose() * rho;
        // alpha is ratio * invL times the responsibility-weighted sum of rho; q[k] sums (invL +
        // alpha squared) * phi over the dimensions.
        alpha = (ratio * invL.array() * gammaRho.array()).matrix();
        q = ((invL.array() + alpha.array().square()).matrix() * phi);
        logp.noalias() = rho * alpha.transpose();
        for (int64_t t = 0; t < T; ++t) {
            // Each frame-speaker log-likelihood is Fa * (rho . alpha - q / 2 + G).
            for (int64_t k = 0; k < S; ++k) logp(t, k) = Fa * (logp(t, k) - 0.5 * q[k] + G[t]);
        }
        // Weights are floored at 1e-8 so a speaker whose weight reached 0 keeps a finite log prior
        // instead of minus infinity.
        for (int64_t k = 0; k < S; ++k) logPi[k] = std::log(std::max(pi[k], 1e-8));

        double dataTerm = 0;
        for (int64_t t = 0; t < T; ++t) {
            double* row = gamma.row(t).data();
            for (int64_t k = 0; k < S; ++k) row[k] = logp(t, k) + logPi[k];
            // gamma is overwritten with the softmax of log-likelihood plus log prior; the summed
            // log-sum-exp values form the data part of the ELBO.
            dataTerm += normaliseExponentials(row, S);
        }

        // pi is re-estimated from the new responsibilities, so the next iteration's prior uses
        // them.
        pi = gamma.colwise().sum().transpose();
        const double piSum = pi.sum();
        if (std::isfinite(piSum) && piSum > 0) pi /= piSum;
        else pi.setConstant(uniform);

        // The remaining ELBO term is Fb / 2 times the sum of (ln invL - invL - alpha squared + 1)
        // over every speaker-dimension pair.
        const double elbo = dataTerm + (Fb / 2) * (invL.array().log().sum() - invL.sum() - alpha.array().square().sum() +
                                                   static_cast<double>(S * D));
        run.elbos.push_back(elbo);
        // Stops once two consecutive ELBOs differ by less than epsilon, which needs at least two
        // iterations; otherwise all maxIterations run. Every ELBO computed is kept.
        if (ii > 0 && std::fabs(elbo - previousElbo) < epsilon) break;
        previousElbo = elbo;
    }
    // With maxIterations of zero or less, pi stays uniform and gamma is only the smoothed start.
    run.pi.assign(pi.data(), pi.data() + S);
    return run;
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<int>& initialClusters) const {
    const size_t T = rhoFeatures.size();
    if (T == 0) return emptyOutput();
    const size_t D = rhoFeatures.front().size();
    if (D == 0) {
        logger_.error("VBx received empty feature vectors");
        return emptyOutput();
    }

    // Refinement never throws: a psi that does not fit the features gives way to unit weights.
    std::vector<double> phi = psi_;
    // psi must match the feature dimension exactly; otherwise every dimension gets weight 1.
    if (phi.size() != D) {
        logger_.warning("PLDA psi dimension (" + std::to_string(psi_.size()) + ") mismatches rho dimension (" +
                        std::to_string(D) + "); falling back to identity");
        phi.assign(D, 1.0);
    }

    std::map<int, size_t> histogram;
    for (int label : initialClusters) ++histogram[label];
    // S is the number of distinct warm-start labels, and at least 1, so no labels give a single
    // speaker.
    const size_t S = std::max<size_t>(1, histogram.size());
    std::string histogramText = "[";
    // Builds text such as [0: 12, 1: 7], in ascending label order, for the debug log.
    for (const auto& [label, labelCount] : histogram) {
        if (histogramText.size() > 1) histogramText += ", ";
        histogramText += std::to_string(label) + ": " + std::to_string(labelCount);
    }
    logger_.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + histogramText + "]");

    // Rows of another length are cut or zero-padded to D rather than read past their end.
    std::vector<double> X(T * D, 0.0);
    for (size_t t = 0; t < T; ++t) {
        // copy_n stops at the shorter of D and the row length; the rest stays zero.
        std::copy_n(rhoFeatures[t].begin(), std::min(D, rhoFeatures[t].size()), X.begin() + static_cast<long>(t * D));
    }

    std::vector<double> initialGamma(T * S, 0.0);
    if (!initialClusters.empty()) {
        // Labels past T are ignored; frames past the end of the labels keep all-zero rows, which
        // runVBx turns uniform.
        for (size_t j = 0; j < initialClusters.size() && j < T; ++j) {
            // Labels are clamped into [0, S - 1], so labels {0, 5} give S 2 and label 5 lands in
            // column 1.
            const int label = std::min(std::max(initialClusters[j], 0), static_cast<int>(S) - 1);
            initialGamma[j * S + static_cast<size_t>(label)] = 1.0;
        }
    } else {
        std::fill(initialGamma.begin(), initialGamma.end(), 1.0 / static_cast<double>(S));
    }

    Run run;
    try {
        // Smoothing factor 7 softens the one-hot start before the first iteration.
        run = runVBx(X, static_cast<int64_t>(T), static_cast<int64_t>(D), phi, initialGamma, static_cast<int64_t>(S),
                     config_.vbx.maxIterations, config_.vbx.convergenceTolerance, config_.clustering.warmStartFa,
                     config_.clustering.warmStartFb, 7.0);
    } catch (const Error& error) {
        // On a size error the one-hot start is returned unrefined, with uniform weights and no
        // ELBOs, so that error does not leave refine.
        logger_.error("VBx failed to prepare BLAS arguments: " + error.description());
        run.gamma = initialGamma;
        run.pi.assign(S, 1.0 / static_cast<double>(S));
        run.elbos.clear();
    }

    VBxOutput output;
    output.gamma = reshapeGamma(run.gamma, static_cast<int64_t>(T), static_cast<int64_t>(S));
    std::vector<int64_t> hard;
    hard.reserve(T);
    for (const auto& row : output.gamma) {
        size_t best = 0;
        // The hard label is the argmax column; ties keep the lowest index.
        for (size_t k = 1; k < row.size(); ++k) {
            if (row[k] > row[best]) best = k;
        }
        hard.push_back(static_cast<int64_t>(best));
    }
    if (run.pi.empty()) {
        logger_.debug("VBx mixture weights unavailable");
    } else {
        const auto [low, high] = std::minmax_element(run.pi.begin(), run.pi.end());
        logger_.debug("VBx mixture weights \u2013 min: " + shortestDecimal(*low) + ", max: " + shortestDecimal(*high) +
                      ", count: " + std::to_string(S));
    }
    output.pi = std::move(run.pi);
    // hardClusters holds one row covering all frames.
    output.hardClusters = {std::move(hard)};
    output.numClusters = static_cast<int64_t>(S);
    output.elbos = std::move(run.elbos);
    return output;
}

VBxOutput VBxClustering::applyConstraints(const VBxOutput& output,
                                          const std::vector<std::vector<double>>& trainingEmbeddings,
                                          const std::optional<SpeakerCountConstraints>& constraints) {
    // Without constraints the output passes through unchanged.
    if (!constraints) return output;
    const int64_t minimum = constraints->minSpeakers;
    const int64_t maximum = constraints->maxSpeakers;
    const int64_t assigned = output.assignedClusterCount();
    // The assigned count decides when it is already out of bounds; otherwise the active count is
    // checked, so either count leaving [min, max] triggers re-clustering.
    const int64_t detected = (assigned < minimum || assigned > maximum) ? assigned : output.activeClusterCount();
    if (detected >= minimum && detected <= maximum) return output;

    // The target is the bound that was broken: 1 speaker found with minimum 2 re-clusters to 2,
    // and 6 found with maximum 4 re-clusters to 4.
    const int64_t target = detected < minimum ? minimum : maximum;
    constraintLogger().info("Speaker count " + std::to_string(detected) + " outside bounds [" + std::to_string(minimum) +
                            ", " + std::to_string(maximum) + "]; re-clustering to " + std::to_string(target));
    const int clusterCount = static_cast<int>(std::min<int64_t>(target, std::numeric_limits<int>::max()));
    // K-means on the training embeddings with 100 iterations, 10 restarts and base seed 0, so the
    // adjustment is reproducible.
    auto kmeans = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, clusterCount, 100, 10, 0);

    VBxOutput adjusted;
    // gamma, pi and the ELBOs still describe the VBx run, while hard labels and centroids now come
    // from k-means; wasAdjusted makes computeCentroids use those centroids.
    adjusted.gamma = output.gamma;
    adjusted.pi = output.pi;
    adjusted.elbos = output.elbos;
    adjusted.hardClusters = {std::vector<int64_t>(kmeans.clusters.begin(), kmeans.clusters.end())};
    adjusted.centroids = std::move(kmeans.centroids);
    adjusted.numClusters = target;
    adjusted.wasAdjusted = true;
    // originalClusterCount records the count that failed the bounds, which may be the active count
    // rather than the assigned one.
    adjusted.originalClusterCount = detected;
    return adjusted;
}

}  // namespace vocalith
