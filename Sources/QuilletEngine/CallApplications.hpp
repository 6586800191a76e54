#pragma once

#include <set>
#include <string>

namespace quillet {

// The call applications and browsers, named as the accessibility bus reports them. The Meet
// application is the installed web application of the meeting service, whose every window is a call
// window.
namespace CallApplications {

inline const std::string zoom = "zoom";
inline const std::string teams = "teams-for-linux";
inline const std::string meetApplication = "Google Meet";

}  // namespace CallApplications

// The browsers in which meeting pages are looked for; their trees get a second switch.
namespace Browsers {

inline const std::set<std::string>& ids() {
    static const std::set<std::string> names = {
        "Google Chrome", "Google Chrome Beta", CallApplications::meetApplication, "Arc", "Dia", "Helium",
        "Microsoft Edge", "Brave Browser", "Vivaldi", "Opera",
    };
    return names;
}

}  // namespace Browsers

}  // namespace quillet
