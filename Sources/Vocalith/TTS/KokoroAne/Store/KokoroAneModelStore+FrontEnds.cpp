/*
 * Builds and caches the language front-ends a model store hands out: the Mandarin dictionary
 * pipeline with an optional jieba HMM and g2pW model, the Japanese and French pipelines, and the
 * Spanish exception lexicon. Each builder checks its cached pointer under mutex_, downloads and
 * parses with the lock released, then publishes under the lock again. Two callers that miss at
 * once may therefore both build, and the later one's result stays cached. Mandarin needs the repo
 * directory set by a completed load, while Japanese, French and Spanish can be built before that.
 */
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmmTables.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Store/KokoroAneModelStore.hpp"
#include "Vocalith/TTS/Shared/TtsFile.hpp"

namespace vocalith {

namespace fs = std::filesystem;

namespace {

// Dictionary tables are a few megabytes; a file far larger is not one of them.
constexpr size_t maxTableBytes = size_t{256} << 20;

// The cap is 256 << 20 = 268,435,456 bytes, and every table read in this file goes through it.
std::string read(const fs::path& file) { return TtsFile::readAll(file, maxTableBytes); }

}  // namespace

std::shared_ptr<const MandarinG2P> KokoroAneModelStore::mandarinG2PPipeline() {
    std::optional<fs::path> root;
    MandarinCustomLexicon custom;
    {
        std::lock_guard lock(mutex_);
        // A cached pipeline returns before the variant check below, so that check runs only on a
        // miss.
        if (mandarinG2P_) return mandarinG2P_;
        root = repoDirectory_;
    }
    if (variant_ != KokoroAneVariant::mandarin())
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    // repoDirectory_ is set only when a load commits, so Mandarin fails here until the first
    // completed load.
    if (!root) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");

    const fs::path folder = KokoroAneResourceDownloader::ensureMandarinG2P(*root);
    // The pinyin tables are parsed outside any catch, so a missing or unparsable dictionary makes
    // the whole call throw and nothing is cached; only the HMM and g2pW parts below are optional.
    const auto singles = MandarinPinyinDict::parseSingles(read(folder / KokoroAneConstants::g2pPinyinSingleFile));
    const auto phrases = MandarinPinyinDict::parsePhrases(read(folder / KokoroAneConstants::g2pPinyinPhrasesFile));
    MandarinPinyinDict dict(phrases, singles);

    std::optional<MandarinJiebaHmm> hmm;
    // An empty folder from ensureMandarinJiebaHmm, or a table parse error, leaves hmm empty and
    // the pipeline segments without the HMM.
    if (const auto hmmFolder = KokoroAneResourceDownloader::ensureMandarinJiebaHmm(*root)) {
        try {
            MandarinJiebaHmmTables tables(read(*hmmFolder / KokoroAneConstants::jiebaHmmStartFile),
                                          read(*hmmFolder / KokoroAneConstants::jiebaHmmTransFile),
                                          read(*hmmFolder / KokoroAneConstants::jiebaHmmEmitFile));
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(tables.emit.size()) + ")");
            hmm.emplace(std::move(tables));
        } catch (const std::exception& error) {
            logger_.warning(std::string("Jieba HMM tables failed to parse (") + error.what() +
                            "); HMM segmentation disabled.");
        }
    }
    // Yields nullptr instead of throwing when g2pW is absent or fails to load.
    const auto g2pw = loadG2pwIfAvailable(*root);

    auto g2p = std::make_shared<MandarinG2P>(std::move(dict), std::move(hmm), g2pw);
    std::shared_ptr<const MandarinG2P> built;
    {
        std::lock_guard lock(mutex_);
        // The custom lexicon is copied in under the same lock that setMandarinCustomLexicon takes,
        // so a lexicon set while this pipeline was being built still ends up in it.
        g2p->customLexicon = mandarinCustomLexicon_;
        mandarinG2P_ = g2p;
        built = g2p;
    }
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(g2p->dict().phrases.size()) +
                 ", singles=" + std::to_string(g2p->dict().singles.size()) +
                 ", jieba=" + (g2p->jiebaHmm() ? "true" : "false") + ", g2pw=" + (g2pw ? "on" : "off") + ")");
    return built;
}

std::shared_ptr<const MandarinG2pwModel> KokoroAneModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory) {
    // An empty folder means no g2pW assets, and the pipeline is built dictionary-only.
    const auto folder = KokoroAneResourceDownloader::ensureMandarinG2pw(repoDirectory);
    if (!folder) return nullptr;
    try {
        auto tokenizer = MandarinBertTokenizer::load(*folder / KokoroAneConstants::g2pwVocabFile);
        MandarinPolyphoneCatalog catalog(read(*folder / KokoroAneConstants::g2pwPolyphonicCharsFile));
        platform::ml::ModelConfiguration configuration;
        // g2pW is loaded for CPU and Neural Engine whatever compute units the store was configured
        // with.
        configuration.computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;
        auto model = environment_.loadModel(*folder / KokoroAneConstants::g2pwModelBundle, configuration);
        return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog), 512);
    } catch (const std::exception& error) {
        logger_.info(std::string("g2pW load failed (") + error.what() + ") \u2014 Mandarin G2P will run dict-only");
        return nullptr;
    }
}

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    mandarinCustomLexicon_ = std::move(lexicon);
    // Before the first build there is nothing to replace; the stored lexicon is copied in when the
    // pipeline is published.
    if (mandarinG2P_) {
        // Front-ends are shared with callers phonemizing now: replace the value rather than change it under them.
        auto replaced = std::make_shared<MandarinG2P>(*mandarinG2P_);
        replaced->customLexicon = mandarinCustomLexicon_;
        mandarinG2P_ = std::move(replaced);
    }
}

MandarinCustomLexicon KokoroAneModelStore::mandarinCustomLexicon() const {
    std::lock_guard lock(mutex_);
    return mandarinCustomLexicon_;
}

std::shared_ptr<JapaneseG2P> KokoroAneModelStore::japaneseG2PPipeline() {
    std::optional<fs::path> root;
    {
        std::lock_guard lock(mutex_);
        if (japaneseG2P_) return japaneseG2P_;
        root = repoDirectory_;
    }
    if (variant_ != KokoroAneVariant::japanese())
        throw KokoroAneError::inputProcessingFailed("Japanese G2P requested on a non-japanese store");
    // Unlike Mandarin, Japanese does not need a completed model load: without repoDirectory_ it
    // derives the folder from the variant and directory_.
    if (!root) root = KokoroAneResourceDownloader::repositoryDirectory(KokoroAneVariant::japanese(), directory_);
    // No catch here: a failed download or construction throws to the caller with nothing cached,
    // so the next call tries again.
    auto g2p = std::make_shared<JapaneseG2P>(KokoroAneResourceDownloader::ensureJapaneseG2P(*root));
    {
        std::lock_guard lock(mutex_);
        japaneseG2P_ = g2p;
    }
    logger_.info("Loaded Japanese G2P (MeCab + Cutlet)");
    return g2p;
}

std::shared_ptr<FrenchG2P> KokoroAneModelStore::frenchG2PPipeline() {
    {
        std::lock_guard lock(mutex_);
        if (frenchG2P_) return frenchG2P_;
    }
    if (variant_ != KokoroAneVariant::french())
        throw KokoroAneError::inputProcessingFailed("French G2P requested on a non-french store");
    // French reads a lexicon cache file and never consults the repo directory.
    const fs::path file = KokoroAneResourceDownloader::ensureLexiconCache(KokoroAneConstants::frenchLexiconCacheFile);
    KokoroAneLexicon lexicon = KokoroAneLexicon::contentsOf(file);
    // The count is taken before the move on the next line, after which lexicon is not read again.
    const size_t entries = lexicon.lower.size();
    auto g2p = std::make_shared<FrenchG2P>(std::move(lexicon), environment_.multilingualFrenchFallback);
    {
        std::lock_guard lock(mutex_);
        frenchG2P_ = g2p;
    }
    logger_.info("Loaded French G2P (" + std::to_string(entries) + " lexicon entries)");
    return g2p;
}

std::shared_ptr<const KokoroAneLexicon> KokoroAneModelStore::spanishLexicon() {
    // The empty lexicon is a process-wide constant, so it is lent without ownership.
    const std::shared_ptr<const KokoroAneLexicon> none(std::shared_ptr<const KokoroAneLexicon>(), &KokoroAneLexicon::empty());
    {
        std::lock_guard lock(mutex_);
        if (spanishLexiconCache_) return spanishLexiconCache_;
        // After a failure, calls return the empty lexicon without retrying until now() reaches the
        // retry time; the first call after that tries the download again.
        if (spanishLexiconRetryAfter_ && environment_.now() < *spanishLexiconRetryAfter_) return none;
    }
    // A std::exception from the download or parse is caught here, so the caller gets the empty
    // lexicon and a warning instead of an error.
    try {
        const fs::path file = KokoroAneResourceDownloader::ensureLexiconCache(KokoroAneConstants::spanishLexiconCacheFile);
        auto lexicon = std::make_shared<const KokoroAneLexicon>(KokoroAneLexicon::contentsOf(file));
        logger_.info("Loaded Spanish lexicon (" + std::to_string(lexicon->lower.size()) + " exceptions)");
        std::lock_guard lock(mutex_);
        spanishLexiconCache_ = lexicon;
        return lexicon;
    } catch (const std::exception& error) {
        logger_.warning(std::string("Spanish lexicon unavailable (") + error.what() + "); using spelling rules only");
        std::lock_guard lock(mutex_);
        // The wait is counted from this failure on the same injected clock that the check above
        // reads.
        spanishLexiconRetryAfter_ = environment_.now() + spanishLexiconRetryInterval;
        return none;
    }
}

}  // namespace vocalith
