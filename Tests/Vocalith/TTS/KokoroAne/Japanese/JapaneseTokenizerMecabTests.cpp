#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

using namespace vocalith;

namespace {

// Debian's compiled dictionary and the analyser built for it, the reference for segmentation.
const char* const referenceDictionary = "/var/lib/mecab/dic/ipadic-utf8";

const std::vector<std::string>& sentences() {
    static const std::vector<std::string> lines = {
        "すもももももももものうち",
        "今日は良い天気ですね。",
        "東京都庁の職員は、新しい計画について説明した。",
        "私は昨日、友達と一緒に映画を見に行きました。",
        "コンピュータのソフトウェアをアップデートしてください。",
        "彼女はピアノを弾くのが上手だ。",
        "日本語の形態素解析は難しいけれど面白い。",
        "２０２４年３月１５日に会議が開かれる予定です。",
        "価格は12345円で、消費税は10%です。",
        "iPhoneとAndroidのどちらが好きですか？",
        "ＡＢＣ株式会社の山田太郎さんが来ました。",
        "お茶を飲みながら、のんびり本を読む。",
        "「ありがとう」と彼は小さな声で言った。",
        "吾輩は猫である。名前はまだ無い。",
        "どこで生れたかとんと見当がつかぬ。",
        "雨ニモマケズ風ニモマケズ",
        "ワークショップの参加者は三十名ほどだった。",
        "この川は流れが速いので、泳がないでください。",
        "彼はメールアドレスをtaro@example.comに変えた。",
        "さんぽに行こうよ！",
        "ﾊﾝｶｸｶﾀｶﾅとＺＥＮＫＡＫＵの混在",
        "明日の天気予報によると、午後から雪が降るらしい。",
        "機械学習モデルの推論速度を改善するため、量子化を試した。",
        "ぴょんぴょん跳ねるウサギ",
        "新幹線で大阪から博多まで約二時間半かかる。",
        "この本、めっちゃおもしろかったわ〜",
        "第一章 はじめに",
        "午前9時30分に駅前で待ち合わせ",
        "ヴァイオリンとヴィオラの違いは何ですか",
        "彼は「もう二度とやらない」と言いながら、またやった。",
        "ｶﾞｷﾞｸﾞｹﾞｺﾞ",
        "スーパーカリフラジリスティックエクスピアリドーシャスという言葉は長い",
        "abc def",
        "ソフトウェアアップデートアップデートフィードバックを",  // a run of 25 like characters is one word
        "スーパーカリフラジリスティックエクスピアリドーシャス",  // one of 26 is not
        "三月出張参加者東京参加者参加者",  // a numeral kanji runs on into plain kanji
        // Runs pass through characters that share a category with the one before them.
        "校〇一話天食百気四八ズ土上ほジんヘ六а1",
        "七日生人七北〇校水青こ",
        // Paths of equal cost, inside the line and at its end: the later start wins, then the node
        // added first.
        "а田聞九百人川金耳水話やせょりほち、小わぴ5ｂオブロ",
        "ヂ百セを東左テ先土古雪時七",
        "ソ明ツぜ五っ見ふづ休ヅが",
        "ャ万五ら分コ一ヤへザテ時ス",
    };
    return lines;
}

std::string runReference(const std::filesystem::path& input) {
    const std::string command = std::string("mecab -r /dev/null -d ") + referenceDictionary +
                                " -F '%m\\t0\\t%f[1]\\t%f[2]\\n' -U '%m\\t1\\t\\t\\n' -E 'EOS\\n' < '" +
                                input.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string output;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

std::string ours(const JapaneseTokenizer& tokenizer, const std::string& line) {
    std::string output;
    for (const auto& word : tokenizer.tokenize(line)) {
        output += word.surface + "\t" + (word.isUnknown ? "1\t\t" : "0\t" + word.pron + "\t" + word.kana) + "\n";
    }
    return output + "EOS\n";
}

}  // namespace

// The reader and the lattice against the reference analyser, on the same compiled dictionary.
TEST(JapaneseTokenizerMecabTest, SegmentsLikeTheReferenceAnalyser) {
    if (!std::filesystem::exists(std::filesystem::path(referenceDictionary) / "sys.dic") ||
        std::system("mecab --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs the packages mecab and mecab-ipadic-utf8 (scripts/install-deps installs them)";
    }
    quillet::test::TempDir dir("japanese-mecab");
    std::string input;
    for (const auto& line : sentences()) input += line + "\n";
    quillet::test::writeFile(dir / "input.txt", input);
    const std::string reference = runReference(dir / "input.txt");
    ASSERT_FALSE(reference.empty());

    JapaneseTokenizer tokenizer(std::make_shared<JapaneseMecabDictionary>(referenceDictionary));
    std::string actual;
    for (const auto& line : sentences()) actual += ours(tokenizer, line);
    // The reference prints "*" for an empty field.
    std::string expected = TtsText::replacingAll(reference, "\t*", "\t");
    std::istringstream a(actual), e(expected);
    std::string lineA, lineE;
    int number = 0;
    while (std::getline(e, lineE)) {
        ++number;
        ASSERT_TRUE(std::getline(a, lineA)) << "ours ends before line " << number << ": " << lineE;
        ASSERT_EQ(lineA, lineE) << "line " << number;
    }
    EXPECT_FALSE(std::getline(a, lineA)) << "ours has more: " << lineA;
}
