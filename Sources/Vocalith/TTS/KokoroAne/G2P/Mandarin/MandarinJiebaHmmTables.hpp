#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// The four states of a character in a word, in the order every row of the tables follows.
class JiebaHmmState {
public:
    enum class Value : int { begin = 0, middle = 1, end = 2, single = 3 };
    constexpr JiebaHmmState(Value value) : value_(value) {}
    static constexpr std::array<Value, 4> allCases() { return {Value::begin, Value::middle, Value::end, Value::single}; }
    static std::optional<JiebaHmmState> fromRawValue(int raw);
    constexpr int rawValue() const { return static_cast<int>(value_); }
    constexpr Value value() const { return value_; }
    bool operator==(const JiebaHmmState&) const = default;

private:
    Value value_;
};

// Log-domain start, transition and emission scores of the word-segmentation HMM, with the reader and
// writer of their three files. The row types hold four values each, so a table of another shape cannot
// be built.
struct MandarinJiebaHmmTables {
    using Row = std::array<double, 4>;
    using Emissions = std::unordered_map<std::string, Row>;  // character to its row

    class LoadError : public Error {
    public:
        enum class Kind { truncated, wrongSize, invalidCodePoint };
        static LoadError truncated(const std::string& name);
        static LoadError wrongSize(const std::string& name, int64_t expected, int64_t actual);
        static LoadError invalidCodePoint(uint32_t codePoint);
        Kind kind() const { return kind_; }

    private:
        LoadError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
        Kind kind_;
    };

    // The emission score of every state for a character the table lacks.
    static constexpr double unknownCharLogProb = -3.14e38;

    MandarinJiebaHmmTables() = default;
    MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emissions emit);
    // The bytes of jieba_hmm_start.bin, jieba_hmm_trans.bin and jieba_hmm_emit.bin; throws LoadError.
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);

    // Throws std::filesystem::filesystem_error when a file cannot be read, else as the parser.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    struct Encoded {
        std::string start;
        std::string trans;
        std::string emit;
    };
    static Encoded encoded(const Row& start, const std::array<Row, 4>& trans, const Emissions& emit);

    Row start{};
    std::array<Row, 4> trans{};  // [from][to]
    Emissions emit;
};

}  // namespace vocalith
