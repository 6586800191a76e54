/*
 * Turns a Speaker into a flat value with an int64 id, copying its name, duration, current
 * embedding and times. Equality uses id and name, and hashing uses id alone.
 */
#include "Vocalith/Speaker/SendableSpeaker.hpp"

#include "Vocalith/Speaker/Speaker.hpp"
#include "Vocalith/Speaker/SpeakerMath.hpp"

namespace vocalith {
namespace {

int64_t numericId(const std::string& id) {
    // Example: an id for which speakerIdNumber yields 7 gives 7; any other text falls back to
    // std::hash, whose value is implementation-defined.
    if (const auto number = speakerIdNumber(id)) return *number;
    // Masking the sign bit keeps the value non-negative without negating INT64_MIN.
    const auto hash = static_cast<uint64_t>(std::hash<std::string>{}(id));
    return static_cast<int64_t>(hash & static_cast<uint64_t>(INT64_MAX));
}

}  // namespace

SendableSpeaker::SendableSpeaker(int64_t id_, std::string name_, float duration_, std::vector<float> mainEmbedding_,
                                 TimePoint createdAt_, TimePoint updatedAt_)
    : id(id_), name(std::move(name_)), duration(duration_), mainEmbedding(std::move(mainEmbedding_)),
      createdAt(createdAt_), updatedAt(updatedAt_) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(numericId(speaker.id), speaker.name, speaker.duration, speaker.currentEmbedding,
                      speaker.createdAt, speaker.updatedAt) {}

// Example: an unnamed speaker with id 4 is labelled "Speaker #4".
std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

}  // namespace vocalith
