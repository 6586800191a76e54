#include "Platform/ML/SourceCheck.hpp"

#include <algorithm>
#include <vector>

namespace platform::ml::detail {

namespace {

constexpr int kSourceMaxBrackets = 64;
constexpr std::size_t kSourceMaxBlocks = 64;
// Operators in one statement: each may put one more level on the trees LibTorch builds from it. Names,
// numbers, texts and commas do not, so a long literal list passes.
constexpr std::size_t kSourceMaxStatementOperators = 1024;
constexpr std::size_t kSourceMaxElifs = 256;
// In all the sources of a program: the largest model's code holds some 5,000, and 70,000 took LibTorch
// 20 s to compile.
constexpr std::size_t kSourceMaxOperators = 32768;

bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::optional<std::string> torchScriptSourceFault(std::string_view source, std::size_t& programOperators) {
    const auto at = [&](std::size_t i) {
        return "at line " +
               std::to_string(
                   1 + std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(i), '\n'));
    };
    int brackets = 0;
    std::size_t operators = 0;
    std::size_t elifs = 0;
    std::vector<std::size_t> indents{0};
    bool lineStart = true;
    for (std::size_t i = 0; i < source.size();) {
        const char c = source[i];
        if (lineStart && brackets == 0) {
            std::size_t width = 0;
            std::size_t j = i;
            for (; j < source.size() && (source[j] == ' ' || source[j] == '\t'); ++j)
                width += source[j] == '\t' ? 8 : 1;
            lineStart = false;
            i = j;
            if (j == source.size() || source[j] == '\n' || source[j] == '\r' || source[j] == '#') continue;
            while (width < indents.back()) indents.pop_back();
            if (width > indents.back()) indents.push_back(width);
            if (indents.size() - 1 > kSourceMaxBlocks) {
                return "nests blocks more than " + std::to_string(kSourceMaxBlocks) + " deep " + at(i);
            }
            continue;
        }
        if (c == '\n') {
            if (brackets == 0) {
                operators = 0;
                lineStart = true;
            }
            ++i;
            continue;
        }
        if (c == '\\' && i + 1 < source.size() && source[i + 1] == '\n') {
            i += 2;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') {
            while (i < source.size() && source[i] != '\n') ++i;
            continue;
        }
        const auto tooManyOperators = [&] {
            if (programOperators > kSourceMaxOperators) {
                return "brings the program's code to more than " + std::to_string(kSourceMaxOperators) +
                       " operators " + at(i);
            }
            return "holds a statement of more than " + std::to_string(kSourceMaxStatementOperators) +
                   " operators " + at(i);
        };
        const auto countOperator = [&] {
            return ++operators > kSourceMaxStatementOperators || ++programOperators > kSourceMaxOperators;
        };
        if (c == '"' || c == '\'') {
            const bool triple = source.substr(i, 3) == std::string(3, c);
            const std::size_t quote = triple ? 3 : 1;
            std::size_t j = i + quote;
            for (;; ++j) {
                if (j >= source.size() || (!triple && source[j] == '\n'))
                    return "holds a text that never ends " + at(i);
                if (source[j] == '\\') {
                    ++j;
                    continue;
                }
                if (source[j] == c && (!triple || source.substr(j, 3) == std::string(3, c))) break;
            }
            i = j + quote;
            continue;
        }
        if (isWordCharacter(c)) {
            std::size_t j = i;
            while (j < source.size() && isWordCharacter(source[j])) ++j;
            const std::string_view word = source.substr(i, j - i);
            if (word == "__setstate__")
                return "defines __setstate__, code that would run while the model loads " + at(i);
            if (word == "elif" && ++elifs > kSourceMaxElifs) {
                return "chains more than " + std::to_string(kSourceMaxElifs) + " elif branches";
            }
            const bool keywordOperator = word == "not" || word == "and" || word == "or" || word == "if" ||
                                         word == "else" || word == "is" || word == "in" || word == "lambda";
            if (keywordOperator && countOperator()) return tooManyOperators();
            i = j;
            continue;
        }
        if (c != ',' && c != ';' && c != ':' && c != ')' && c != ']' && c != '}' && countOperator()) {
            return tooManyOperators();
        }
        if (c == '(' || c == '[' || c == '{') {
            if (++brackets > kSourceMaxBrackets) {
                return "nests brackets more than " + std::to_string(kSourceMaxBrackets) + " deep " + at(i);
            }
        } else if ((c == ')' || c == ']' || c == '}') && brackets > 0) {
            --brackets;
        }
        ++i;
    }
    return std::nullopt;
}

}  // namespace platform::ml::detail
