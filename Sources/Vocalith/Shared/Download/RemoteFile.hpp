#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vocalith {

// One file of a hub listing.
struct RemoteFile {
    // How the hub identifies a file's content.
    class ContentID {
    public:
        enum class Kind { lfsSHA256, gitBlobSHA1 };

        static ContentID lfsSHA256(std::string hex) { return ContentID(Kind::lfsSHA256, std::move(hex)); }
        static ContentID gitBlobSHA1(std::string hex) { return ContentID(Kind::gitBlobSHA1, std::move(hex)); }

        Kind kind() const noexcept { return kind_; }
        const std::string& value() const noexcept { return value_; }
        bool operator==(const ContentID&) const = default;

    private:
        ContentID(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
        Kind kind_;
        std::string value_;
    };

    std::string path;         // from the repository root, "/"-separated, as listed
    std::int64_t size = -1;   // -1 when the listing gives no integer size
    std::optional<ContentID> contentID;

    bool operator==(const RemoteFile&) const = default;
};

}  // namespace vocalith
