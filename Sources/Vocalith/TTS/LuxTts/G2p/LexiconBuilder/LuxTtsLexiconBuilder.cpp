// Builds the LuxTts pronunciation lexicon from a public pronouncing dictionary: the JavaScript module
// of the npm package (one object literal, word to ARPAbet) in, the lexicon's raw-DEFLATE TSV out.
//
//   luxtts_lexicon_builder <index.js> <out.tsv.zz>
//
// Each word's first pronunciation is its default form; a fully unstressed alternative of a stressed
// word (the reduced "to", "for", "and") becomes its reduced form. Words whose pronunciations use a phone
// outside ARPAbet are left out and counted.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Vocalith/TTS/LuxTts/G2p/LuxTtsArpabet.hpp"
#include "Vocalith/TTS/Shared/TtsDeflate.hpp"

namespace {

struct Word {
    std::string mid;
    std::string unstressed;
};

bool hasStress(const std::string& arpabet) {
    return arpabet.find('1') != std::string::npos || arpabet.find('2') != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: luxtts_lexicon_builder <index.js> <out.tsv.zz>\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        const std::string source = buffer.str();
        // The object literal after "= " (the type comment above it holds braces too).
        size_t open = source.find("= {");
        open = open == std::string::npos ? source.find('{') : open + 2;
        const size_t close = source.rfind('}');
        if (open == std::string::npos || close == std::string::npos || close < open)
            throw std::runtime_error("no dictionary object in the module");
        const auto dictionary = nlohmann::json::parse(source.substr(open, close - open + 1));
        if (!dictionary.is_object()) throw std::runtime_error("the dictionary is not an object");

        // Variants "word(2)", "word(3)" ... follow their word; the object's order is not relied upon.
        std::map<std::string, std::map<int, std::string>> variants;
        for (const auto& [key, value] : dictionary.items()) {
            if (!value.is_string()) continue;
            std::string word = key;
            int number = 1;
            const size_t paren = key.rfind('(');
            if (paren != std::string::npos && paren > 0 && key.back() == ')') {
                try {
                    number = std::stoi(key.substr(paren + 1, key.size() - paren - 2));
                    word = key.substr(0, paren);
                } catch (const std::exception&) {
                }
            }
            if (word.find_first_of("\t\n\r") != std::string::npos) continue;
            // Some entries carry a note after "#" ("# place, danish").
            std::string arpabet = value.get<std::string>();
            arpabet = arpabet.substr(0, arpabet.find('#'));
            variants[word][number] = arpabet;
        }

        std::string tsv;
        size_t written = 0, reduced = 0, skipped = 0;
        for (const auto& [word, forms] : variants) {
            const auto mid = vocalith::LuxTtsArpabet::toIpa(forms.begin()->second);
            if (!mid) {
                ++skipped;
                continue;
            }
            std::string unstressed;
            if (hasStress(forms.begin()->second))
                for (const auto& [number, arpabet] : forms)
                    if (!hasStress(arpabet)) {
                        if (const auto form = vocalith::LuxTtsArpabet::toIpa(arpabet)) unstressed = *form;
                        break;
                    }
            tsv += word + "\t" + *mid;
            if (!unstressed.empty()) {
                tsv += "\t\t" + unstressed;
                ++reduced;
            }
            tsv += "\n";
            ++written;
        }
        if (written == 0) throw std::runtime_error("no entries converted");
        const std::string compressed = vocalith::TtsDeflate::deflateRaw(tsv);
        const std::filesystem::path target(argv[2]);
        const std::filesystem::path temporary = target.string() + ".partial";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(compressed.data(), static_cast<std::streamsize>(compressed.size()));
            if (!out) throw std::runtime_error("cannot write " + temporary.string());
        }
        std::filesystem::rename(temporary, target);
        std::cout << "luxtts lexicon: " << written << " words (" << reduced << " with a reduced form, "
                  << skipped << " left out), " << compressed.size() << " bytes\n";
    } catch (const std::exception& error) {
        std::cerr << "luxtts_lexicon_builder: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
