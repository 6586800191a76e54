/*
 * Runs an application on a live accessibility bus and reads it back through the desktop backend,
 * checking roles, titles and children, a refused write, and a three-name batch read. Two helpers
 * unwrap attribute values and yield nothing, or an empty list, when the attribute is absent or of
 * another type.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Platform/Accessibility/Desktop.hpp"
#include "Platform/Accessibility/Element.hpp"
#include "Support/Accessibility/AtspiSession.hpp"

namespace platform::accessibility {
namespace {

std::optional<std::string> text(const ElementRef& element, const std::string& name) {
    auto value = element->copyAttributeValue(name);
    if (!value.value) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&*value.value)) return *s;
    return std::nullopt;
}

std::vector<ElementRef> children(const ElementRef& element) {
    auto value = element->copyAttributeValue("AXChildren");
    if (!value.value) return {};
    if (const auto* list = std::get_if<std::vector<ElementRef>>(&*value.value)) return *list;
    return {};
}

// A GTK window on a real accessibility bus, read through the backend: the application by its name, its
// window, and the labels below it with the roles and texts the readers are written against.
TEST(AtspiDesktop, ReadsARealWindowThroughTheBus) {
    quillet::test::AtspiSession session("quillet-probe", "Zoom Meeting", {"Talking: Ann Lee"});
    // Without a usable bus the session gives a reason, and the test is skipped.
    if (!session.skipReason().empty()) GTEST_SKIP() << session.skipReason();
    auto desktop = systemDesktop();
    ASSERT_TRUE(desktop->isProcessTrusted());

    std::vector<RunningApplication> apps;
    // The application may register late, so the lookup is retried every 100 ms for up to 600
    // tries, about a minute.
    for (int i = 0; i < 600 && apps.empty(); ++i) {
        apps = desktop->runningApplications("quillet-probe");
        if (apps.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(apps.size(), 1u);
    auto app = desktop->applicationElement(apps[0].processIdentifier);
    ASSERT_TRUE(app);
    app->setMessagingTimeout(0.25);
    EXPECT_EQ(text(app, "AXRole"), "AXApplication");
    // This backend reports writing this attribute as unsupported.
    EXPECT_EQ(app->setAttributeValue("AXManualAccessibility", true), AccessStatus::unsupported);

    auto windows = app->copyAttributeValue("AXWindows");
    ASSERT_TRUE(windows.value);
    const auto& list = std::get<std::vector<ElementRef>>(*windows.value);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(text(list[0], "AXTitle"), "Zoom Meeting");
    EXPECT_EQ(text(list[0], "AXRole"), "AXWindow");

    // The label, somewhere below the window, in one multiple-attribute read.
    std::vector<ElementRef> stack = {list[0]};
    bool found = false;
    // Depth-first walk over at most 200 elements that stops at the first match; each element's
    // role, title and an unknown attribute come back in one batch read.
    for (int taken = 0; !stack.empty() && taken < 200 && !found; ++taken) {
        auto element = stack.back();
        stack.pop_back();
        auto values = element->copyAttributeValues({"AXRole", "AXTitle", "AXNoSuchThing"});
        ASSERT_EQ(values.status, AccessStatus::success);
        ASSERT_EQ(values.value->size(), 3u);
        // An attribute the backend does not know still fills its slot, as Opaque.
        EXPECT_TRUE(std::holds_alternative<Opaque>((*values.value)[2]));
        if ((*values.value)[1] == AttributeValue{std::string("Talking: Ann Lee")}) {
            EXPECT_EQ((*values.value)[0], AttributeValue{std::string("AXStaticText")});
            found = true;
        }
        for (auto& child : children(element)) stack.push_back(child);
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace platform::accessibility
