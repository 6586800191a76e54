/*
 * Builds, in one folder, the four files the Japanese reader loads: sys.dic, unk.dic, char.bin and
 * matrix.bin. It writes them with the helpers from MecabDictionaryWriter.hpp, so tests can run the
 * tokenizer without downloaded data.
 */
#pragma once

#include "Vocalith/TTS/KokoroAne/Japanese/MecabDictionaryWriter.hpp"

namespace japanese_test {

// A small dictionary in the standard category order (SYMBOL 3, HIRAGANA 6, KATAKANA 7) with features
// "label,pron,kana", as the front-end's own dictionary carries them. Unknown runs of kana, letters and
// symbols become one word; an unknown kanji stands alone.
inline void writeFrontEndDictionary(const std::filesystem::path& folder) {
    // Every context id is 0, so the 1x1 matrix below gives a single connection and word costs
    // alone rank competing paths.
    const std::vector<Word> words = {
        {"学校", 0, 0, 100, "学校,ガッコー,がっこう"}, {"今日", 0, 0, 100, "今日,キョー,きょう"},
        {"日本", 0, 0, 100, "日本,ニホン,にほん"},     {"猫", 0, 0, 100, "猫,ネコ,ねこ"},
        {"は", 0, 0, 50, "は,ワ,は"},                  {"東京", 0, 0, 100, "東京,トーキョー,とうきょう"},
        {"都", 0, 0, 100, "都,ト,と"},                 {"。", 0, 0, 10, "。,。,。"},
        {"行く", 0, 0, 100, "行く,イク,いく"},         {"本", 0, 0, 100, "本,*,ほん"}};
    writeBytes(folder / "sys.dic", lexiconBytes(words, 1, 1));
    std::vector<Word> unknown;
    // There is one unknown-word entry per category name, with the same names passed to charBytes
    // below, and each has the same cost of 3000.
    for (const char* name : {"DEFAULT", "SPACE", "KANJI", "SYMBOL", "NUMERIC", "ALPHA", "HIRAGANA", "KATAKANA", "GREEK"}) {
        unknown.push_back({name, 0, 0, 3000, std::string(name) + ",*,*"});
    }
    writeBytes(folder / "unk.dic", lexiconBytes(unknown, 1, 1));
    std::map<char32_t, uint32_t> infos;
    // Kana ranges are grouped, so a run becomes one word; only katakana also set the invoke flag,
    // while kanji take neither flag.
    for (char32_t c = 0x3041; c <= 0x309F; ++c) infos[c] = charInfoWord(6, 0, true);
    for (char32_t c = 0x30A1; c <= 0x30FF; ++c) infos[c] = charInfoWord(7, 0, true, true);
    for (char32_t c = 0x4E00; c <= 0x9FFF; ++c) infos[c] = charInfoWord(2);
    infos[U'々'] = charInfoWord(2);
    for (char32_t c : std::u32string(U"、。〃「」『』【】《》〜・")) infos[c] = charInfoWord(3);
    // Printable ASCII starts as SYMBOL, and the digit and letter loops after it overwrite their
    // subranges, so this order matters.
    for (char32_t c = 0x21; c <= 0x7E; ++c) infos[c] = charInfoWord(3);
    for (char32_t c = U'0'; c <= U'9'; ++c) infos[c] = charInfoWord(4, 0, true);
    for (char32_t c = U'A'; c <= U'Z'; ++c) infos[c] = charInfoWord(5, 0, true);
    for (char32_t c = U'a'; c <= U'z'; ++c) infos[c] = charInfoWord(5, 0, true);
    for (char32_t c = 0x391; c <= 0x3C9; ++c) infos[c] = charInfoWord(8, 0, true);
    infos[U' '] = charInfoWord(1);
    writeBytes(folder / "char.bin",
               charBytes({"DEFAULT", "SPACE", "KANJI", "SYMBOL", "NUMERIC", "ALPHA", "HIRAGANA", "KATAKANA", "GREEK"},
                         infos, charInfoWord(0, 0, true)));
    // With one left and one right context and a connection cost of 0, only the word costs shape
    // the best path.
    writeBytes(folder / "matrix.bin", matrixBytes(1, 1, [](int, int) { return int16_t{0}; }));
}

}  // namespace japanese_test
