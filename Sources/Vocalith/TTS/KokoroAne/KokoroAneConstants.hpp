/*
 * Declares the engine's numeric limits and default voices, and the local and remote names of the
 * data files its language front-ends fetch. Everything is static: the voice lists and the Japanese
 * file list are built in the matching .cpp on first call, and g2pRemoteRepo is resolved through
 * Repo at call time. For each Mandarin asset the local and remote file names are separate
 * constants, even though each pair is currently equal. Changing one of a pair leaves the other
 * untouched.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

// Fixed values of the Kokoro engine and the names of its front-ends' data files.
class KokoroAneConstants {
public:
    // The class only groups names; it cannot be instantiated.
    KokoroAneConstants() = delete;

    static constexpr int sampleRate = 24000;
    // The start and end tokens share the id 0.
    static constexpr int32_t bosTokenId = 0;
    static constexpr int32_t eosTokenId = 0;
    static constexpr int maxInputTokens = 512;
    // 510 plus the start and end tokens equals maxInputTokens, 512. The voice pack row count is
    // the same 510.
    static constexpr int maxPhonemeLength = 510;
    static constexpr int voicePackRows = 510;
    static constexpr int voicePackCols = 256;
    static constexpr int maxAcousticFrames = 2000;
    // The largest body a single-file fetch of a Mandarin or g2pW asset may have.
    static constexpr size_t maxDirectAssetBytes = size_t{128} << 20;
    static constexpr float defaultSpeed = 1.0f;

    static constexpr const char* defaultVoice = "af_heart";
    static constexpr const char* defaultVoiceMandarin = "zf_001";
    static constexpr const char* defaultVoiceJapanese = "jf_alpha";
    static constexpr const char* defaultVoiceSpanish = "ef_dora";
    static constexpr const char* defaultVoiceFrench = "ff_siwis";

    static const std::vector<std::string>& englishVoices();
    static const std::vector<std::string>& mandarinVoices();
    static const std::vector<std::string>& japaneseVoices();
    static const std::vector<std::string>& spanishVoices();
    static const std::vector<std::string>& frenchVoices();

    // This is the local folder name. The *RemoteSubdir constants below are paths inside
    // g2pRemoteRepo.
    static constexpr const char* g2pSubdir = "g2p";
    // The hub repository of which the three Kokoro repository cases are sub-folders.
    static std::string g2pRemoteRepo();
    static constexpr const char* g2pRemoteSubdir = "ANE-zh/assets";
    // The local and remote names are separate constants, so a remote rename can be handled without
    // changing the local cache name.
    static constexpr const char* g2pPinyinSingleFile = "pinyin_single.bin";
    static constexpr const char* g2pPinyinSingleRemoteFile = "pinyin_single.bin";
    static constexpr const char* g2pPinyinPhrasesFile = "pinyin_phrases.bin";
    static constexpr const char* g2pPinyinPhrasesRemoteFile = "pinyin_phrases.bin";
    static constexpr const char* jiebaHmmStartFile = "jieba_hmm_start.bin";
    static constexpr const char* jiebaHmmStartRemoteFile = "jieba_hmm_start.bin";
    static constexpr const char* jiebaHmmTransFile = "jieba_hmm_trans.bin";
    static constexpr const char* jiebaHmmTransRemoteFile = "jieba_hmm_trans.bin";
    static constexpr const char* jiebaHmmEmitFile = "jieba_hmm_emit.bin";
    static constexpr const char* jiebaHmmEmitRemoteFile = "jieba_hmm_emit.bin";
    static constexpr const char* g2pwSubdir = "g2pw";
    static constexpr const char* g2pwRemoteSubdir = "ANE-zh/g2pw";
    static constexpr const char* g2pwModelBundle = "g2pw.mlmodelc";
    static constexpr const char* g2pwVocabFile = "vocab.txt";
    static constexpr const char* g2pwVocabRemoteFile = "vocab.txt";
    static constexpr const char* g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
    static constexpr const char* g2pwPolyphonicCharsRemoteFile = "POLYPHONIC_CHARS.txt";
    static constexpr const char* japaneseG2PRemoteSubdir = "ANE-ja/assets";
    static constexpr const char* japaneseSystemDictionaryFile = "sys.dic";
    static constexpr const char* japaneseUnknownDictionaryFile = "unk.dic";
    static constexpr const char* japaneseCharCategoryFile = "char.bin";
    static constexpr const char* japaneseConnectionMatrixFile = "matrix.bin";
    static constexpr const char* japaneseWordListFile = "ja_words.txt";
    // Contains the five Japanese file names above, in the order they are declared.
    static const std::vector<std::string>& japaneseG2PFiles();
    static constexpr const char* frenchLexiconCacheFile = "fr_lexicon_cache.json";
    static constexpr const char* spanishLexiconCacheFile = "es_lexicon_cache.json";
};

}  // namespace vocalith
