/*
 * Compares the C++ Jieba HMM segmenter with the Python jieba package on identical tables. A Python
 * script narrows jieba's HMM probabilities to 32-bit floats, writes them as the three binary files
 * the C++ loader reads, and records Python's own cut of each Han run with the same narrowed
 * values. The test then loads those files and requires the C++ segmentation of every run to match
 * the Python word list exactly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

using namespace vocalith;

namespace {

// Writes the Python segmenter's HMM tables, narrowed to 32-bit floats, as our three files, runs its HMM
// cut with those same narrowed tables over every Han run of the sentences, and writes the words.
constexpr const char* referenceScript = R"PY(
import json, re, struct, sys
import jieba.finalseg as hmm

folder, sentences = sys.argv[1], json.load(open(sys.argv[2], encoding="utf-8"))
UNKNOWN = -3.14e38
def narrow(v):
    return struct.unpack("<f", struct.pack("<f", max(v, UNKNOWN)))[0]

states = "BMES"
start = [narrow(hmm.start_P.get(s, UNKNOWN)) for s in states]
trans = [[narrow(hmm.trans_P[a].get(b, UNKNOWN)) for b in states] for a in states]
chars = sorted(set().union(*(hmm.emit_P[s].keys() for s in states)))
emit = {c: [narrow(hmm.emit_P[s].get(c, UNKNOWN)) for s in states] for c in chars}

with open(folder + "/jieba_hmm_start.bin", "wb") as f:
    f.write(struct.pack("<4f", *start))
with open(folder + "/jieba_hmm_trans.bin", "wb") as f:
    f.write(struct.pack("<16f", *[v for row in trans for v in row]))
with open(folder + "/jieba_hmm_emit.bin", "wb") as f:
    for c in chars:
        f.write(struct.pack("<I4f", ord(c), *emit[c]))

hmm.start_P = dict(zip(states, start))
hmm.trans_P = {a: dict(zip(states, trans[i])) for i, a in enumerate(states)}
hmm.emit_P = {s: {c: emit[c][i] for c in chars} for i, s in enumerate(states)}
hmm.MIN_FLOAT = UNKNOWN
cuts = {}
for sentence in sentences:
    for run in re.findall("[\u4e00-\u9fd5]+", sentence):
        cuts[run] = list(hmm.cut(run))
json.dump(cuts, open(folder + "/cuts.json", "w", encoding="utf-8"), ensure_ascii=False)
)PY";

// The sentences mix everyday prose, classical verse, rare characters, a repeated character, a
// one-character input and a long line without punctuation. The script's regex splits them into Han
// runs, which become JSON keys, so repeated runs are compared once.
const char* const sentences[] = {
    "我们今天下午三点在会议室讨论新产品的发布计划。",
    "这个季度的销售额比去年同期增长了百分之十五。",
    "请把会议纪要发给所有参加讨论的同事。",
    "北京和上海的天气最近都很冷，出门记得多穿衣服。",
    "小明昨天晚上在图书馆看书看到很晚才回家。",
    "人工智能技术正在改变我们的工作方式和生活习惯。",
    "他说这件事情需要再仔细考虑一下才能做决定。",
    "长江是中国最长的河流，流经许多重要的城市。",
    "研究人员发现这种新材料具有很好的导电性能。",
    "周末我们一起去公园散步吧，听说那里的花都开了。",
    "王经理希望大家能够按时完成各自负责的任务。",
    "这家餐厅的招牌菜是红烧肉和清蒸鱼，味道非常好。",
    "由于网络故障，今天的线上会议被推迟到明天上午。",
    "孩子们在操场上踢足球，老师站在旁边看着他们。",
    "经过多年的努力，这个偏远的山村终于通上了公路。",
    "我们需要重新评估项目的风险并制定相应的对策。",
    "她弹钢琴已经十多年了，每天都坚持练习两个小时。",
    "科学家们正在研究如何更有效地利用太阳能发电。",
    "这本小说讲述了一个普通家庭三代人的悲欢离合。",
    "请在下周五之前提交您的报销单据和相关发票。",
    "饮水思源，不忘初心，方得始终。",
    "春眠不觉晓，处处闻啼鸟。夜来风雨声，花落知多少。",
    "李华和张伟是大学同学，毕业后一起创办了公司。",
    "深圳的科技企业吸引了大量年轻的工程师和设计师。",
    "医生建议他少吃油腻的食物，多做户外运动。",
    "鑫淼焱垚犇骉",
    "的的的的的的",
    "一",
    "中华人民共和国成立于一九四九年十月一日",
    "他们正在讨论关于气候变化对农业生产影响的报告",
};

}  // namespace

TEST(MandarinJiebaHmmTest, AgreesWithThePythonSegmenterOnItsTables) {
    // The test is skipped, not failed, when the system python3 cannot import jieba.finalseg.
    if (std::system("/usr/bin/python3 -c 'import jieba.finalseg' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "Debian's python3-jieba is not installed";
    quillet::test::TempDir dir;
    std::ofstream(dir / "reference.py") << referenceScript;
    std::ofstream(dir / "sentences.json") << nlohmann::json(std::vector<std::string>(std::begin(sentences), std::end(sentences))).dump();
    // Paths are single-quoted for the shell. The script takes the output folder and the sentence
    // file as its two arguments.
    const std::string command = "/usr/bin/python3 '" + (dir / "reference.py").string() + "' '" + dir.path().string() +
                                "' '" + (dir / "sentences.json").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // Loading the folder the script wrote means both sides score with the same narrowed floats.
    const MandarinJiebaHmm hmm(MandarinJiebaHmmTables::load(dir.path()));
    // More than 1000 emission entries shows the real jieba tables were exported.
    EXPECT_GT(hmm.tables.emit.size(), 1000u);
    const nlohmann::json cuts = nlohmann::json::parse(std::ifstream(dir / "cuts.json"));
    // At least 30 distinct runs must have come back.
    ASSERT_GE(cuts.size(), 30u);
    for (const auto& [run, words] : cuts.items())
        EXPECT_EQ(hmm.segment(run), words.get<std::vector<std::string>>()) << run;
}
