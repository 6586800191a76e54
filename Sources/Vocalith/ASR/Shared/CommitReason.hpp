#pragma once

#include <string>

namespace vocalith {

// Why streaming text was last committed. A punctuation commit carries its mark (one user-perceived
// character, UTF-8).
class CommitReason {
  public:
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

    static CommitReason punctuation(std::string character) {
        return {Kind::punctuation, std::move(character)};
    }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }

    Kind kind() const { return kind_; }
    // The mark of a punctuation commit; empty for the other kinds.
    const std::string& character() const { return character_; }

    bool operator==(const CommitReason& other) const {
        return kind_ == other.kind_ && (kind_ != Kind::punctuation || character_ == other.character_);
    }

  private:
    CommitReason(Kind kind, std::string character) : kind_(kind), character_(std::move(character)) {}

    Kind kind_;
    std::string character_;
};

}  // namespace vocalith
