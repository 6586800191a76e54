#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {
namespace {

Fst letters() {
    std::vector<unsigned char> bytes;
    for (char c = 'a'; c <= 'z'; ++c) bytes.push_back(static_cast<unsigned char>(c));
    for (char c = 'A'; c <= 'Z'; ++c) bytes.push_back(static_cast<unsigned char>(c));
    return byteSet(bytes);
}

Fst alnum() {
    return unite({letters(), asciiDigit()});
}

// A host name: labels of letters, digits and hyphens, the last one (the top-level domain) of letters.
Fst host() {
    const Fst label = concat({alnum(), star(unite({alnum(), accept("-")}))});
    return concat({plus(concat({label, accept(".")})), letters(), plus(letters())});
}

}  // namespace

// "john.doe@example.com", "https://www.example.com/docs", "www.example.org", "example.com/a?b=1".
ClassGrammar electronic() {
    const Fst user = plus(unite({alnum(), oneOf({".", "_", "%", "+", "-"})}));
    const Fst email = concat({fieldOut("username", user), remove("@"), fieldOut("domain", host())});
    const Fst pathByte =
        unite({alnum(), oneOf({".", "_", "~", "%", "/", "?", "=", "&", "#", "+", "-", ":"})});
    // A path ends on a letter, a digit or a slash, so a full stop after it stays punctuation.
    const Fst path = concat({accept("/"), optional(concat({star(pathByte), unite({alnum(), accept("/")})}))});
    const Fst protocol = fieldOut("protocol", oneOf({"http://", "https://"}));
    const Fst site = concat({fieldOut("domain", host()), optional(fieldOut("path", path))});
    // Without a protocol a bare host needs "www." or a common top-level domain ("end.The" is no site).
    const Fst commonTld =
        oneOf({"com", "org", "net", "edu", "gov", "io", "co", "uk", "de", "fr", "info", "dev", "ai"});
    const Fst bareHost =
        unite({concat({accept("www."), host()}),
               concat({plus(concat({concat({alnum(), star(unite({alnum(), accept("-")}))}), accept(".")})),
                       commonTld})});
    const Fst bare = concat({fieldOut("domain", bareHost), optional(fieldOut("path", path))});
    const Fst classify = classToken(
        "electronic", concat({unite({email, concat({protocol, site}), bare}), preserveOrderOut()}));

    static const char* const digitNames[] = {"zero", "one", "two",   "three", "four",
                                             "five", "six", "seven", "eight", "nine"};
    std::vector<std::pair<std::string, std::string>> spoken = {
        {".", " dot "},           {"@", " at "},      {"/", " slash "},
        {":", " colon "},         {"-", " dash "},    {"_", " underscore "},
        {"~", " tilde "},         {"%", " percent "}, {"+", " plus "},
        {"?", " question mark "}, {"=", " equals "},  {"&", " and "},
        {"#", " hash "}};
    for (int d = 0; d < 10; ++d)
        spoken.push_back(
            {std::string(1, static_cast<char>('0' + d)), std::string(" ") + digitNames[d] + " "});
    const Fst say = star(unite({letters(), table(spoken)}));
    const Fst protocolWords =
        table({{"http://", "h t t p colon slash slash "}, {"https://", "h t t p s colon slash slash "}});
    const Fst www = optional(cross("www.", "w w w dot "));
    const Fst verbalize = tokenOf(
        wrapped("electronic", concat({optional(field("protocol", quoted(protocolWords))),
                                      optional(concat({field("username", quoted(say)), insert(" at ")})),
                                      field("domain", quoted(concat({www, say}))),
                                      optional(field("path", quoted(say))), preserveOrderField()})));
    return {"electronic", classify, verbalize};
}

}  // namespace textnorm::grammars::en
