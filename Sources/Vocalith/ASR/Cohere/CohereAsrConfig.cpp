/*
 * Implements the Language accessors from one constant table, where each accessor looks up its
 * language's row. The prompt sequence is built from the special token constants and that row's
 * token id.
 */
#include "Vocalith/ASR/Cohere/CohereAsrConfig.hpp"

namespace vocalith::CohereAsrConfig {

namespace {

struct LanguageRow {
    const char* rawValue;
    const char* englishName;
    int64_t tokenId;
};

// In case order.
constexpr std::array<LanguageRow, 14> languageRows{{
    {"en", "English", 62},    {"fr", "French", 69},     {"de", "German", 76},   {"es", "Spanish", 169},
    {"it", "Italian", 97},    {"pt", "Portuguese", 149}, {"nl", "Dutch", 60},    {"pl", "Polish", 148},
    {"el", "Greek", 77},      {"ar", "Arabic", 28},     {"ja", "Japanese", 98}, {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194}, {"ko", "Korean", 110},
}};

// Indexes by the kind's ordinal, so the table must follow Kind's declaration order. For example,
// german has ordinal 2 and gets the row de, German, 76.
const LanguageRow& row(const Language& language) { return languageRows[static_cast<std::size_t>(language.kind())]; }

}  // namespace

const std::array<Language, 14>& Language::allCases() {
    static const std::array<Language, 14> cases{english, french, german,  spanish,  italian, portuguese, dutch,
                                                polish,  greek,  arabic,  japanese, chinese, vietnamese, korean};
    return cases;
}

std::string Language::rawValue() const { return row(*this).rawValue; }
std::string Language::englishName() const { return row(*this).englishName; }
int64_t Language::tokenId() const { return row(*this).tokenId; }

// For french, the fifth and sixth entries are both 69, between emoUndefined and pnc.
std::vector<int64_t> Language::promptSequence() const {
    using namespace SpecialTokens;
    return {wordBoundary, startOfContext, startToken, emoUndefined, tokenId(), tokenId(), pnc, noitn, notimestamp,
            nodiarize};
}

}  // namespace vocalith::CohereAsrConfig
