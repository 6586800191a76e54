/*
 * Decides whether a trailing 儿 or 兒 is an erhua suffix, and folds such suffix syllables into the
 * syllable before them. A lone er character borrows up to two preceding characters as context. The
 * candidate is tested whole against a must list, which gives true, then against a not list, then
 * its last 2 and 3 characters against the not list; otherwise it counts as a suffix.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

const std::unordered_set<std::string>& mustErhua() {
    static const std::unordered_set<std::string> words = {"小院儿", "胡同儿", "范儿", "老汉儿",
                                                          "撒欢儿", "寻老礼儿", "妥妥儿", "媳妇儿"};
    return words;
}

const std::unordered_set<std::string>& notErhua() {
    static const std::unordered_set<std::string> words = {
        "虐儿", "为儿", "护儿", "瞒儿", "救儿", "替儿", "有儿", "一儿", "我儿", "俺儿", "妻儿",
        "拐儿", "聋儿", "乞儿", "患儿", "幼儿", "孤儿", "婴儿", "婴幼儿", "连体儿", "脑瘫儿", "流浪儿",
        "体弱儿", "混血儿", "蜜雪儿", "舫儿", "祖儿", "美儿", "应采儿", "可儿", "侄儿", "孙儿", "侄孙儿",
        "女儿", "男儿", "红孩儿", "花儿", "虫儿", "马儿", "鸟儿", "猪儿", "猫儿", "狗儿", "少儿"};
    return words;
}

bool isEr(std::string_view character) { return character == "儿" || character == "兒"; }

// Writes 兒 as 儿, so each list needs only one form.
std::string joined(std::span<const std::string_view> characters) {
    std::string out;
    for (std::string_view c : characters) out += isEr(c) ? std::string_view("儿") : c;
    return out;
}

}  // namespace

bool MandarinErhua::isSuffix(std::span<const std::string_view> word, std::span<const std::string_view> preceding) {
    if (word.empty() || !isEr(word.back())) return false;
    std::vector<std::string_view> candidate;
    // Example: word "儿" after "小花" gives the candidate "小花儿". It is in neither list whole, but its
    // last two characters "花儿" are in the not list, so the result is false.
    if (word.size() == 1) {
        if (preceding.empty()) return false;
        const size_t context = std::min<size_t>(2, preceding.size());
        candidate.assign(preceding.end() - static_cast<std::ptrdiff_t>(context), preceding.end());
        candidate.push_back(word.front());
    } else {
        candidate.assign(word.begin(), word.end());
    }
    const std::span<const std::string_view> all(candidate);
    if (mustErhua().contains(joined(all))) return true;
    if (notErhua().contains(joined(all))) return false;
    // The tails catch listed words at the end of longer candidates: "小流浪儿" fails through "流浪儿".
    for (size_t tail : {size_t{2}, size_t{3}})
        if (all.size() >= tail && notErhua().contains(joined(all.last(tail)))) return false;
    return true;
}

bool MandarinErhua::isSuffix(std::string_view word, std::string_view preceding) {
    const auto wordCharacters = TtsText::characters(word);
    const auto precedingCharacters = TtsText::characters(preceding);
    return isSuffix(std::span<const std::string_view>(wordCharacters), std::span<const std::string_view>(precedingCharacters));
}

// Walks right to left, merging an "er" syllable flagged as a suffix into a non-empty, non-"er"
// host. After a merge the walk skips the host, so a host never merges as a suffix itself. Example:
// [hua, er*, er*] leaves [hua with erhua, er].
void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    // Mark first and compact once, so that a long run of suffixes stays linear.
    std::vector<bool> removed(syllables.size(), false);
    for (size_t i = syllables.size() - 1; i >= 1;) {
        const auto& suffix = syllables[i];
        auto& host = syllables[i - 1];
        if (suffix.base == "er" && suffix.isErhuaSuffix && !host.base.empty() && host.base != "er") {
            host.erhua = true;
            removed[i] = true;
            // Stopping before i - 2 keeps the unsigned index from wrapping below zero.
            if (i < 2) break;
            i -= 2;
        } else {
            i -= 1;
        }
    }
    size_t kept = 0;
    // Stable compaction keeps the surviving syllables in their order.
    for (size_t i = 0; i < syllables.size(); ++i)
        if (!removed[i]) {
            if (kept != i) syllables[kept] = std::move(syllables[i]);
            ++kept;
        }
    syllables.resize(kept);
}

}  // namespace vocalith
