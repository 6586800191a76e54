#include "TextNorm/grammars/classes.hpp"
#include "TextNorm/grammars/tokens.hpp"

namespace textnorm::grammars {
namespace {

Fst asciiLetters() {
    std::vector<unsigned char> bytes;
    for (char c = 'a'; c <= 'z'; ++c) bytes.push_back(static_cast<unsigned char>(c));
    for (char c = 'A'; c <= 'Z'; ++c) bytes.push_back(static_cast<unsigned char>(c));
    return byteSet(bytes);
}

Fst asciiAlnum() {
    return unite({asciiLetters(), asciiDigit()});
}

// A host name: labels of letters, digits and hyphens, the last one (the top-level domain) of letters.
Fst hostName() {
    const Fst label = concat({asciiAlnum(), star(unite({asciiAlnum(), accept("-")}))});
    return concat({plus(concat({label, accept(".")})), asciiLetters(), plus(asciiLetters())});
}

}  // namespace

// "john.doe@example.com", "https://www.example.com/docs", "www.example.org", "example.com/a?b=1".
ClassGrammar electronicClass(const ElectronicWords& words) {
    const Fst alnum = asciiAlnum();
    const Fst user = plus(unite({alnum, oneOf({".", "_", "%", "+", "-"})}));
    const Fst email = concat({fieldOut("username", user), remove("@"), fieldOut("domain", hostName())});
    const Fst pathByte = unite({alnum, oneOf({".", "_", "~", "%", "/", "?", "=", "&", "#", "+", "-", ":"})});
    // A path ends on a letter, a digit or a slash, so a full stop after it stays punctuation.
    const Fst path = concat({accept("/"), optional(concat({star(pathByte), unite({alnum, accept("/")})}))});
    const Fst protocol = fieldOut("protocol", oneOf({"http://", "https://"}));
    const Fst site = concat({fieldOut("domain", hostName()), optional(fieldOut("path", path))});
    // Without a protocol a bare host needs "www." or a common top-level domain ("end.The" is no site).
    const Fst commonTld =
        oneOf({"com", "org", "net", "edu", "gov", "io", "co", "uk", "de", "fr", "es", "info", "dev", "ai"});
    const Fst bareHost =
        unite({concat({accept("www."), hostName()}),
               concat({plus(concat({concat({alnum, star(unite({alnum, accept("-")}))}), accept(".")})),
                       commonTld})});
    const Fst bare = concat({fieldOut("domain", bareHost), optional(fieldOut("path", path))});
    const Fst classify = classToken(
        "electronic", concat({unite({email, concat({protocol, site}), bare}), preserveOrderOut()}));

    std::vector<std::pair<std::string, std::string>> spoken = words.signs;
    for (std::size_t d = 0; d < words.digits.size() && d < 10; ++d)
        spoken.push_back({std::string(1, static_cast<char>('0' + d)), " " + words.digits[d] + " "});
    const Fst say = star(unite({asciiLetters(), table(spoken)}));
    const Fst protocolWords = table({{"http://", words.http}, {"https://", words.https}});
    const Fst www = optional(cross("www.", words.www));
    const Fst verbalize = tokenOf(
        wrapped("electronic", concat({optional(field("protocol", quoted(protocolWords))),
                                      optional(concat({field("username", quoted(say)), insert(words.at)})),
                                      field("domain", quoted(concat({www, say}))),
                                      optional(field("path", quoted(say))), preserveOrderField()})));
    return {"electronic", classify, verbalize};
}

}  // namespace textnorm::grammars
