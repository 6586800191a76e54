/*
 * Reads who is talking from a meeting page's accessibility tree. scan() walks each candidate
 * window for elements carrying tileClass and turns each one into a Tile with a name, a speaking
 * flag and the elements that had classes. It returns the names of the tiles that are speaking,
 * together with a closure over the named tiles. That closure lets refresh() re-read only those
 * remembered elements, rather than walking the page again.
 */
#include "QuilletEngine/MeetReader.hpp"

#include <algorithm>

#include "QuilletEngine/AX.hpp"
#include "QuilletEngine/CallApplications.hpp"
#include "QuilletEngine/SpeakerText.hpp"

namespace quillet {

namespace {

constexpr std::string_view tileClass = "dkjMxf";
constexpr std::string_view talkingClass = "kssMZb";
constexpr std::string_view excludedClass = "aGWPv";

std::vector<std::string> classList(const SpeakerSnapshot& snapshot) {
    const auto found = snapshot.values.find("AXDOMClassList");
    if (found == snapshot.values.end()) return {};
    const auto* list = std::get_if<std::vector<std::string>>(&found->second);
    return list ? *list : std::vector<std::string>{};
}

bool has(const std::vector<std::string>& classes, std::string_view name) {
    return std::find(classes.begin(), classes.end(), name) != classes.end();
}

}  // namespace

const std::set<std::string>& MeetReader::bundleIDs() const { return Browsers::ids(); }

std::vector<SpeakerNode> MeetReader::candidates(const std::vector<SpeakerNode>& windows,
                                                const std::string& bundleID) const {
    // The meeting application's own windows are all taken. Browser windows qualify by a title
    // containing "meet" in any case, or a three-four-three lowercase word. An unreadable title
    // counts as empty and never matches.
    if (bundleID == CallApplications::meetApplication) return windows;
    std::vector<SpeakerNode> out;
    for (const auto& window : windows) {
        const auto snapshot = window.read({"AXTitle"}, false);
        const std::string title = snapshot ? snapshot->string("AXTitle").value_or("") : "";
        if (SpeakerText::lowercased(title).find("meet") != std::string::npos ||
            SpeakerText::containsMatch(title, "\\b[a-z]{3}-[a-z]{4}-[a-z]{3}\\b")) {
            out.push_back(window);
        }
    }
    return out;
}

MeetReader::Tile MeetReader::tile(const SpeakerNode& element) {
    Tile tile;
    bool excluded = false;
    std::optional<std::string> nameText;
    AX::walk(element, {"AXDOMClassList", "AXRole", "AXValue"}, 20, 400,
             [&](const SpeakerNode& node, const SpeakerSnapshot& snapshot, std::int64_t) {
                 const auto classes = classList(snapshot);
                 if (!classes.empty()) tile.classed.push_back(node);
                 tile.speaking = tile.speaking || has(classes, talkingClass);
                 excluded = excluded || has(classes, excludedClass);
                 // The first static text found is the name. A tile named "you" in any case, or
                 // holding excludedClass anywhere, comes back with no name, so scan() drops it.
                 if (!nameText && snapshot.string("AXRole") == "AXStaticText") {
                     nameText = snapshot.string("AXValue");
                     if (nameText && SpeakerText::lowercased(*nameText) == "you") excluded = true;
                 }
                 return true;
             });
    if (!excluded && nameText) tile.name = participantName(*nameText);
    return tile;
}

std::optional<std::vector<std::string>> MeetReader::refresh(const std::vector<Tile>& tiles) {
    std::vector<std::string> names;
    std::size_t failures = 0;
    for (const auto& tile : tiles) {
        bool readable = false;
        for (const auto& element : tile.classed) {
            const auto snapshot = element.read({"AXDOMClassList"}, false);
            if (!snapshot) continue;
            readable = true;
            // The first readable element with the talking class settles the tile. A tile counts as
            // failed only when none of its elements could be read.
            if (has(classList(*snapshot), talkingClass)) {
                if (tile.name) names.push_back(*tile.name);
                break;
            }
        }
        if (!readable) ++failures;
    }
    // The result is none when more than half the tiles failed: with 4 tiles, 2 failures still give
    // names and 3 give none.
    if (tiles.size() < 2 * failures) return std::nullopt;
    return names;
}

std::optional<SpeakerScan> MeetReader::scan(const std::vector<SpeakerNode>& candidates, const std::string&) const {
    std::vector<Tile> tiles;
    for (const auto& window : candidates) {
        AX::walk(window, {"AXDOMClassList"}, 40, 12000, [&](const SpeakerNode& node, const SpeakerSnapshot& snapshot, std::int64_t) {
            const auto classes = classList(snapshot);
            // Returning false keeps the walk out of excluded subtrees and out of a tile's insides,
            // so nested tiles are not counted twice.
            if (has(classes, excludedClass)) return false;
            if (has(classes, tileClass)) {
                tiles.push_back(tile(node));
                return false;
            }
            return true;
        });
    }
    if (tiles.empty()) return std::nullopt;
    std::vector<std::string> names;
    std::vector<Tile> named;
    for (auto& t : tiles) {
        if (!t.name) continue;
        if (t.speaking) names.push_back(*t.name);
        named.push_back(std::move(t));
    }
    // named is copied into the closure, so refresh stays usable after scan returns.
    return SpeakerScan{std::move(names), [named] { return refresh(named); }};
}

}  // namespace quillet
