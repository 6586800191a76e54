#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

Language language() {
    const LanguageNumbers n = numbers();
    Language language{"fr",
                      n,
                      true,
                      {cardinalClass(n), counted(), ordinal(), decimal(), fraction(), money(), measure(),
                       time(), date(), telephone(), electronic(), whitelist()},
                      std::nullopt};
    // A title read with its stop ("le Dr. Martin") may also end a sentence ("J'ai vu le Dr. Il était
    // malade."): these words open the next one, and no name is written like them.
    language.openingWords = {"Il",    "Ils",   "Elle",        "Elles",   "Je",    "J'ai",  "Nous",
                             "Vous",  "On",    "Puis",        "Ensuite", "Alors", "Mais",  "Donc",
                             "Enfin", "Après", "Ce",          "Cela",    "Ça",    "C'est", "C'était",
                             "Ici",   "Là",    "Aujourd'hui", "Demain",  "Hier"};
    return language;
}

}  // namespace textnorm::grammars::fr
