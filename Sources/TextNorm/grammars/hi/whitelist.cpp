#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

// Common abbreviations, said in full.
ClassGrammar whitelist() {
    const Fst words = table({
        {"डॉ.", "डॉक्टर"},
        {"Dr.", "डॉक्टर"},
        {"श्री.", "श्री"},
        {"सं.", "संख्या"},
        {"कि.मी.", "किलोमीटर"},
        {"कि.ग्रा.", "किलोग्राम"},
        {"ई.", "ईसवी"},
        {"ई.पू.", "ईसा पूर्व"},
        {"&", "और"},
        // Said as two numbers, not as fractions.
        {"24/7", "चौबीस सात"},
    });
    const Fst classify = classToken("whitelist", fieldOut("value", words));
    const Fst verbalize = tokenOf(wrapped("whitelist", field("value", quotedValue())));
    // A written form listed here wins over any class that reads it too.
    return {"whitelist", classify, verbalize, -0.01f};
}

}  // namespace textnorm::grammars::hi
