/*
 * Builds the Japanese measure class. measureTokens turns a token into an optional sign, a written
 * number with an optional decimal part, an optional space and a listed unit. The token's units
 * field already holds the unit's name, and measure supplies the Japanese unit table. The
 * verbalizer reads the whole part as a number, the fractional digits one by one after 点, and
 * copies the units value as it stands.
 */
#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

Fst measureTokens(const std::vector<std::pair<std::string, std::string>>& units, const Fst& integerDigits,
                  const LanguageNumbers& numbers) {
    // Collects each unit's written spelling for the fallback branch below.
    std::vector<std::string> written;
    for (const auto& u : units) written.push_back(u.first);
    // The fractional part follows a literal "." and takes only ASCII digits, while integerDigits
    // also takes grouped or full-width forms.
    const Fst amount =
        concat({optional(negativeOut()), fieldOut("integer_part", integerDigits),
                optional(concat({remove("."), fieldOut("fractional_part", plus(asciiDigit()))}))});
    // The unit is mapped through the table at classify time, so "5kg" yields units holding キログラム
    // and the verbalizer needs no table.
    const Fst token = classToken("measure", concat({amount, optional(remove(" ")),
                                                    fieldOut("units", table(units)), preserveOrderOut()}));
    // The second branch covers a digit run too long to read whole that ends before a unit
    // spelling, so no piece of it is read as a measure.
    return unite({token, unreadableRunBefore(oneOf(written), numbers)});
}

// "5kg" 五キログラム, "3.5㎞" 三点五キロメートル, "60km/h" 六十キロメートル毎時, "20℃" 二十度, "50%"
// 五十パーセント: the number, then the unit's name in katakana.
ClassGrammar measure() {
    // Several spellings share one name: "km" and "㎞" both give キロメートル, and "20℃" reads 二十度.
    const Fst classify = measureTokens({{"km", "キロメートル"},
                                        {"㎞", "キロメートル"},
                                        {"m", "メートル"},
                                        {"cm", "センチメートル"},
                                        {"㎝", "センチメートル"},
                                        {"mm", "ミリメートル"},
                                        {"㎜", "ミリメートル"},
                                        {"kg", "キログラム"},
                                        {"㎏", "キログラム"},
                                        {"g", "グラム"},
                                        {"mg", "ミリグラム"},
                                        {"㎎", "ミリグラム"},
                                        {"L", "リットル"},
                                        {"l", "リットル"},
                                        {"ℓ", "リットル"},
                                        {"mL", "ミリリットル"},
                                        {"ml", "ミリリットル"},
                                        {"㎖", "ミリリットル"},
                                        {"m²", "平方メートル"},
                                        {"m2", "平方メートル"},
                                        {"㎡", "平方メートル"},
                                        {"km²", "平方キロメートル"},
                                        {"km2", "平方キロメートル"},
                                        {"㎢", "平方キロメートル"},
                                        {"m³", "立方メートル"},
                                        {"m3", "立方メートル"},
                                        {"㎥", "立方メートル"},
                                        {"ha", "ヘクタール"},
                                        {"km/h", "キロメートル毎時"},
                                        {"m/s", "メートル毎秒"},
                                        {"%", "パーセント"},
                                        {"％", "パーセント"},
                                        {"°C", "度"},
                                        {"℃", "度"},
                                        {"kW", "キロワット"},
                                        {"W", "ワット"},
                                        {"V", "ボルト"},
                                        {"Hz", "ヘルツ"},
                                        {"kHz", "キロヘルツ"},
                                        {"MHz", "メガヘルツ"},
                                        {"GHz", "ギガヘルツ"},
                                        {"KB", "キロバイト"},
                                        {"kB", "キロバイト"},
                                        {"MB", "メガバイト"},
                                        {"GB", "ギガバイト"},
                                        {"TB", "テラバイト"},
                                        {"kcal", "キロカロリー"},
                                        {"ms", "ミリ秒"}},
                                       integerDigits(), numbers());
    // The fractional part is read with digitWords, so "3.05" says 三点零五 rather than a cardinal
    // after the point.
    const Fst verbalize = tokenOf(wrapped(
        "measure", concat({optional(negativeField(numbers())), field("integer_part", quoted(integerWords())),
                           optional(concat({insert("点"), field("fractional_part", quoted(digitWords()))})),
                           field("units", quotedValue()), preserveOrderField()})));
    return {"measure", classify, verbalize};
}

}  // namespace textnorm::grammars::ja
