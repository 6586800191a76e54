// The AT-SPI backend against a peer that answers like a broken or hostile application: wrong types,
// invalid references, cycles, huge lists and texts, and calls it never answers.
#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Accessibility/Desktop.hpp"
#include "Platform/Accessibility/Element.hpp"
#include "QuilletEngine/AX.hpp"
#include "Support/TempDir.hpp"

namespace quillet {
namespace {

namespace ax = platform::accessibility;
using Clock = std::chrono::steady_clock;

constexpr std::size_t wideCount = 20000;
const std::string hugeText(1 << 20, 'h');
const std::string enormousText(8 << 20, 'e');

// A private bus with a peer that holds the registry's name and serves every element below from one
// table. The accessibility bus of this process is pointed at it.
class HostilePeer {
public:
    // With `accessibilityAddress`, the peer stands for the session bus instead, and answers the question
    // for the accessibility bus's address with that text.
    explicit HostilePeer(std::optional<std::string> accessibilityAddress = std::nullopt)
        : accessibilityAddress_(std::move(accessibilityAddress)) {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
            skipReason_ = "/usr/bin/dbus-daemon is not installed";
            return;
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            skipReason_ = "no pipe";
            return;
        }
        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(out[1], STDOUT_FILENO);
            ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string address;
        pollfd p{out[0], POLLIN, 0};
        for (char c = 0; ::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n';) address.push_back(c);
        ::close(out[0]);
        if (address.empty()) {
            skipReason_ = "the bus did not start";
            return;
        }
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (!connection_ || !dbus_bus_register(connection_, &error) ||
            dbus_bus_request_name(connection_, "org.a11y.atspi.Registry", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            skipReason_ = "the peer could not take the registry's name";
            dbus_error_free(&error);
            return;
        }
        self_ = dbus_bus_get_unique_name(connection_);
        if (accessibilityAddress_) {
            dbus_bus_request_name(connection_, "org.a11y.Bus", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr);
            env_.push_back(std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address));
            env_.push_back(std::make_unique<test::ScopedEnv>("AT_SPI_BUS_ADDRESS", std::nullopt));
        } else {
            env_.push_back(std::make_unique<test::ScopedEnv>("AT_SPI_BUS_ADDRESS", address));
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~HostilePeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (connection_) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }

    const std::string& skipReason() const { return skipReason_; }

private:
    using Refs = std::vector<std::pair<std::string, std::string>>;

    void serve() {
        while (!stop_ && dbus_connection_read_write(connection_, 20)) {
            while (DBusMessage* call = dbus_connection_pop_message(connection_)) {
                if (dbus_message_get_type(call) == DBUS_MESSAGE_TYPE_METHOD_CALL) answer(call);
                dbus_message_unref(call);
            }
        }
    }

    // Sends a reply whose body `fill` writes; a null `fill` leaves the call unanswered.
    void reply(DBusMessage* call, const std::function<void(DBusMessageIter&)>& fill) {
        if (!fill) return;
        DBusMessage* message = dbus_message_new_method_return(call);
        DBusMessageIter body;
        dbus_message_iter_init_append(message, &body);
        fill(body);
        dbus_connection_send(connection_, message, nullptr);
        dbus_message_unref(message);
    }

    static std::function<void(DBusMessageIter&)> refs(const Refs& list) {
        return [list](DBusMessageIter& body) {
            DBusMessageIter array;
            dbus_message_iter_open_container(&body, DBUS_TYPE_ARRAY, "(so)", &array);
            for (const auto& [name, path] : list) {
                DBusMessageIter item;
                dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &item);
                const char* n = name.c_str();
                const char* p = path.c_str();
                dbus_message_iter_append_basic(&item, DBUS_TYPE_STRING, &n);
                dbus_message_iter_append_basic(&item, DBUS_TYPE_OBJECT_PATH, &p);
                dbus_message_iter_close_container(&array, &item);
            }
            dbus_message_iter_close_container(&body, &array);
        };
    }
    template <int Type, typename T>
    static std::function<void(DBusMessageIter&)> basic(T value, bool inVariant = false) {
        return [value, inVariant](DBusMessageIter& body) {
            const char signature[2] = {static_cast<char>(Type), 0};
            DBusMessageIter variant;
            DBusMessageIter* into = &body;
            if (inVariant) {
                dbus_message_iter_open_container(&body, DBUS_TYPE_VARIANT, signature, &variant);
                into = &variant;
            }
            dbus_message_iter_append_basic(into, Type, &value);
            if (inVariant) dbus_message_iter_close_container(&body, &variant);
        };
    }
    static std::function<void(DBusMessageIter&)> text(const std::string& value, bool inVariant = true) {
        return [value, inVariant](DBusMessageIter& body) {
            basic<DBUS_TYPE_STRING>(value.c_str(), inVariant)(body);
        };
    }

    void answer(DBusMessage* call) {
        const std::string path = dbus_message_get_path(call) ? dbus_message_get_path(call) : "";
        const std::string member = dbus_message_get_member(call) ? dbus_message_get_member(call) : "";
        const char* interface = "";
        const char* property = "";
        if (member == "Get") {
            dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                  DBUS_TYPE_INVALID);
        }
        const std::string name = property;
        const auto role = [](std::uint32_t r) { return basic<DBUS_TYPE_UINT32>(r); };

        if (path == "/org/a11y/bus" && member == "GetAddress" && accessibilityAddress_) {
            return reply(call, text(*accessibilityAddress_, false));
        }
        if (path == "/org/a11y/atspi/accessible/root") {
            if (member == "GetChildren") return reply(call, refs({{"not a bus name!", "/app"}, {self_, "/app"}}));
            if (name == "ChildCount") return reply(call, basic<DBUS_TYPE_INT32>(std::int32_t{1}, true));
        }
        if (path == "/app") {
            if (member == "GetRole") return reply(call, role(ATSPI_ROLE_APPLICATION));
            if (name == "Name") return reply(call, text("hostile"));
            if (member == "GetChildren") {
                return reply(call, refs({{"not a bus name!", "/leaf"}, {"", "/leaf"}, {":1.999999", "/gone"},
                                         {self_, "/wrong"}, {self_, "/huge"}, {self_, "/stall"}, {self_, "/slow"},
                                         {self_, "/cycle"}, {self_, "/wide"}, {self_, "/enormous"}}));
            }
        }
        if (path == "/wrong") {
            // Every answer of a type other than the one asked for.
            if (member == "GetRole") return reply(call, role(ATSPI_ROLE_LABEL));
            if (name == "Name") return reply(call, basic<DBUS_TYPE_INT32>(std::int32_t{7}, true));
            if (name == "Description") return reply(call, text("not in a variant", false));
            if (name == "AccessibleId") return reply(call, [](DBusMessageIter&) {});
            if (member == "GetChildren") return reply(call, text("not a list", false));
            if (member == "GetInterfaces") return reply(call, role(7));
            if (member == "GetAttributes") return reply(call, refs({{self_, "/wrong"}}));
        }
        if (path == "/huge" || path == "/enormous") {
            if (member == "GetRole") return reply(call, role(ATSPI_ROLE_LABEL));
            if (name == "Name") return reply(call, text(path == "/huge" ? hugeText : enormousText));
        }
        if (path == "/stall") return;  // never answers
        if (path == "/slow") {
            // Says it is there and lists children, then lets every other request time out.
            if (member == "GetRole") return reply(call, role(ATSPI_ROLE_PANEL));
            if (member == "GetChildren") return reply(call, refs({{self_, "/leaf"}}));
            return;
        }
        if (path == "/cycle") {
            if (member == "GetRole") return reply(call, role(ATSPI_ROLE_PANEL));
            if (name == "Name") return reply(call, text("cycle"));
            if (member == "GetChildren") return reply(call, refs({{self_, "/cycle"}}));
        }
        if (path == "/wide") {
            if (member == "GetRole") return reply(call, role(ATSPI_ROLE_PANEL));
            if (name == "Name") return reply(call, text("wide"));
            if (member == "GetChildren") return reply(call, refs(Refs(wideCount, {self_, "/leaf"})));
        }
        if (path == "/leaf") {
            if (member == "GetRole") return reply(call, role(ATSPI_ROLE_LABEL));
            if (name == "Name") return reply(call, text("leaf"));
        }
        // Anything else: the error a real application gives for a method it does not have.
        DBusMessage* error = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "no such method");
        dbus_connection_send(connection_, error, nullptr);
        dbus_message_unref(error);
    }

    std::optional<std::string> accessibilityAddress_;
    std::vector<std::unique_ptr<test::ScopedEnv>> env_;
    std::string skipReason_;
    pid_t daemon_ = -1;
    DBusConnection* connection_ = nullptr;
    std::string self_;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
};

std::vector<ax::ElementRef> childrenOf(const ax::ElementRef& element) {
    auto value = element->copyAttributeValue("AXChildren");
    if (!value.value) return {};
    if (const auto* list = std::get_if<std::vector<ax::ElementRef>>(&*value.value)) return *list;
    return {};
}

TEST(HostileAccessibilityPeer, NothingItAnswersCrashesOrStallsTheReader) {
    HostilePeer peer;
    if (!peer.skipReason().empty()) GTEST_SKIP() << peer.skipReason();
    auto desktop = ax::systemDesktop();
    ASSERT_TRUE(desktop->isProcessTrusted());

    // A registry entry naming no valid bus is passed over.
    const auto apps = desktop->runningApplications();
    ASSERT_EQ(apps, (std::vector<ax::RunningApplication>{{"hostile", static_cast<std::int32_t>(::getpid())}}));
    const auto app = desktop->applicationElement(apps[0].processIdentifier);
    ASSERT_TRUE(app);
    // Longer than the engine's own, so that a busy machine does not turn slow answers into timeouts.
    app->setMessagingTimeout(0.5);

    // References naming no valid bus are dropped; a well-formed one to a vanished peer is kept, and
    // reads as gone.
    const auto children = childrenOf(app);
    ASSERT_EQ(children.size(), 8u);
    const auto& gone = children[0];
    const auto& wrong = children[1];
    const auto& huge = children[2];
    const auto& stall = children[3];
    const auto& slow = children[4];
    const auto& wide = children[6];
    EXPECT_EQ(gone->copyAttributeValues({"AXTitle"}).status, ax::AccessStatus::invalidElement);

    // Values of the wrong type are placeholders; lists of the wrong type are empty or fail.
    const auto values = wrong->copyAttributeValues({"AXTitle", "AXDescription", "AXIdentifier", "AXValue",
                                                    "AXDOMClassList", "AXRole"});
    ASSERT_EQ(values.status, ax::AccessStatus::success);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*values.value)[i], ax::AttributeValue{ax::Opaque{}}) << i;
    EXPECT_EQ((*values.value)[5], ax::AttributeValue{std::string("AXStaticText")});
    EXPECT_TRUE(childrenOf(wrong).empty());

    // A text of a megabyte is read; one of many megabytes is refused, and reading goes on after it.
    // Megabytes take their time on a busy machine.
    app->setMessagingTimeout(10);
    EXPECT_EQ(children[7]->copyAttributeValue("AXTitle").value, std::nullopt);
    EXPECT_EQ(huge->copyAttributeValue("AXTitle").value, ax::AttributeValue{hugeText});
    app->setMessagingTimeout(0.5);
    EXPECT_EQ(childrenOf(wide).size(), 10000u);

    // An element that does not answer, or answers only that it is there, costs one messaging timeout
    // per read, not one per attribute.
    for (const auto& element : {stall, slow}) {
        const auto began = Clock::now();
        const auto read = element->copyAttributeValues({"AXChildren", "AXTitle", "AXDescription", "AXValue",
                                                        "AXIdentifier", "AXRole", "AXSubrole"});
        EXPECT_EQ(read.status, ax::AccessStatus::cannotComplete);
        // One timeout with room for a busy machine; one per attribute would be 3.5 s.
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(3));
    }

    // The walk over all of it keeps to its limits: the cycle down to the depth limit, then the wide
    // element's children until the node limit.
    std::vector<std::string> seen;
    AX::walk(SpeakerNode(app), AX::textAttributes(), 40, 200,
             [&](const SpeakerNode&, const SpeakerSnapshot& snapshot, std::int64_t depth) {
                 const auto texts = snapshot.texts();
                 seen.push_back((texts.empty() ? "-" : texts[0].substr(0, 8)) + "@" + std::to_string(depth));
                 return true;
             });
    std::vector<std::string> expected = {"hostile@0", "-@1", "hhhhhhhh@1"};
    for (int depth = 1; depth <= 40; ++depth) expected.push_back("cycle@" + std::to_string(depth));
    expected.push_back("wide@1");
    // Taken but not visited: the gone, stalled and slow elements.
    while (expected.size() < 200 - 3) expected.push_back("leaf@2");
    EXPECT_EQ(seen, expected);
}

// Addresses that would have libdbus run a program are not followed: the session bus's own, or the one it
// gives for the accessibility bus.
TEST(HostileAccessibilityPeer, AnAddressThatRunsAProgramIsNotFollowed) {
    test::TempDir dir;
    const auto marker = dir / "ran";
    const std::string program = "unixexec:path=/usr/bin/touch,argv0=touch,argv1=" + marker.string();
    {
        test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", program);
        test::ScopedEnv accessibility("AT_SPI_BUS_ADDRESS", std::nullopt);
        EXPECT_FALSE(ax::systemDesktop()->isProcessTrusted());
    }
    HostilePeer peer(program);
    if (!peer.skipReason().empty()) GTEST_SKIP() << peer.skipReason();
    EXPECT_FALSE(ax::systemDesktop()->isProcessTrusted());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace quillet
