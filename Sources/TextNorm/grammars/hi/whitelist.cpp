#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

// Common abbreviations, said in full; titles and "सं." come before what they name.
ClassGrammar whitelist() {
    constexpr auto leads = Abbreviation::leads;
    return whitelistClass({
        {"डॉ.", "डॉक्टर", leads},
        {"Dr.", "डॉक्टर", leads},
        {"श्री.", "श्री", leads},
        {"सं.", "संख्या", leads},
        {"कि.मी.", "किलोमीटर"},
        {"कि.ग्रा.", "किलोग्राम"},
        {"ई.", "ईसवी"},
        {"ई.पू.", "ईसा पूर्व"},
        {"&", "और"},
        // Said as two numbers, not as fractions.
        {"24/7", "चौबीस सात"},
    });
}

}  // namespace textnorm::grammars::hi
