// The AT-SPI 2 side of platform::accessibility, spoken directly over the accessibility bus with libdbus.
// The protocol is small (a handful of methods and properties per element), and a private connection
// that only ever makes blocking calls gets no signals, so nothing is dispatched behind the caller's back
// and every call has its own time limit. One lock serialises the connection.
#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Accessibility/AccessibilityBackendApi.h"

namespace {

// A hostile or broken application may claim any number of children or any length of text; walks are
// bounded further up, but one answer must not be taken without bound either.
constexpr size_t maxChildren = 10000;
// Cap on the registry's children taken by applicationHandles; maxChildren caps any other element's
// children.
constexpr size_t maxApplications = 2000;
// Passed as the end offset of the single GetText call, so text beyond that offset is never
// requested.
constexpr int maxTextLength = 4096;
// The largest answer taken at all; a larger one costs the connection, which is made again.
constexpr long maxMessageSize = 4L << 20;

// The registry's root element lists the applications as its children.
constexpr const char* registryName = "org.a11y.atspi.Registry";
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";

// An element's address: the bus name of its owner and its object path. The void* handed across the
// C table points to one of these, made with new by applicationElement or copyAttribute and deleted
// by release.
struct Handle {
    std::string bus;
    std::string path;
};

// Guards connection and timeoutMs. Every exported entry that touches the bus takes it, and the
// helpers below assume it is held.
std::mutex lock;
// Opened lazily by bus() and replaced there once it reports itself disconnected.
DBusConnection* connection = nullptr;
// Limit for each call(); setTimeout changes it. busAddress uses its own fixed limit instead.
int timeoutMs = 2000;

// Whether every entry of a bus address is a socket. libdbus also knows transports that start a
// program ("unixexec:", "autolaunch:"), and the address comes from the environment or another process.
bool socketAddress(const std::string& address) {
    // Entries are split on ';' and judged by prefix only, and empty entries are skipped. For
    // example, "unix:path=/a;" passes, "unix:path=/a;unixexec:path=/b" fails on its second entry,
    // and "" fails outright.
    if (address.empty()) return false;
    std::string_view rest = address;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const std::string_view entry = rest.substr(0, end);
        if (!entry.empty() && !entry.starts_with("unix:") && !entry.starts_with("tcp:")) return false;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return true;
}

// The session bus as the environment names it, else the user's bus socket; never one that libdbus
// would start on its own.
std::string sessionAddress() {
    // Taken as it stands; openBus rejects it later if any entry is not a socket.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return "";
    const std::string path = std::string(runtime) + "/bus";
    // Without an existing socket file there is no address, rather than one that names nothing.
    if (::access(path.c_str(), F_OK) != 0) return "";
    // The path becomes a value inside a D-Bus address, so characters that address syntax reserves
    // must be escaped.
    char* escaped = dbus_address_escape_value(path.c_str());
    if (!escaped) return "";
    std::string address = std::string("unix:path=") + escaped;
    dbus_free(escaped);
    return address;
}

// A private connection to a socket bus, registered on it; null when any step fails.
DBusConnection* openBus(const std::string& address) {
    // The check comes before libdbus ever sees the address, so no other transport is attempted.
    if (!socketAddress(address)) return nullptr;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* opened = dbus_connection_open_private(address.c_str(), &error);
    // A private connection must register with the bus daemon before it can call other peers. A
    // private connection must also be closed before its last unref.
    if (opened && !dbus_bus_register(opened, &error)) {
        dbus_connection_close(opened);
        dbus_connection_unref(opened);
        opened = nullptr;
    }
    dbus_error_free(&error);
    if (opened) {
        // Losing the bus must not end this process; bus() notices the loss and reconnects instead.
        dbus_connection_set_exit_on_disconnect(opened, FALSE);
        // A larger incoming message makes libdbus drop the connection. bus() then opens a new one
        // on the next call.
        dbus_connection_set_max_message_size(opened, maxMessageSize);
    }
    return opened;
}

std::string busAddress() {
    // An explicit accessibility-bus address in the environment takes precedence over asking the
    // session bus.
    if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) return address;
    // Otherwise the session bus's org.a11y.Bus service is asked for the address. This session
    // connection exists for this one query only and is closed below.
    DBusConnection* session = openBus(sessionAddress());
    if (!session) return "";
    DBusError error;
    dbus_error_init(&error);
    std::string address;
    DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    // A fixed 5000 ms here, not timeoutMs. A null call skips sending and leaves the address empty.
    DBusMessage* reply = call ? dbus_connection_send_with_reply_and_block(session, call, 5000, &error) : nullptr;
    const char* text = nullptr;
    // text points into the reply, so it is copied into address before the reply is unreferenced.
    if (reply && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text) {
        address = text;
    }
    dbus_error_free(&error);
    if (reply) dbus_message_unref(reply);
    if (call) dbus_message_unref(call);
    dbus_connection_close(session);
    dbus_connection_unref(session);
    return address;
}

// The connection to the accessibility bus, made again when it was lost.
DBusConnection* bus() {
    // A live connection is reused as it is.
    if (connection && dbus_connection_get_is_connected(connection)) return connection;
    // A disconnected private connection is closed and released before a new one replaces it.
    if (connection) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        connection = nullptr;
    }
    // The address is looked up again on every reconnection. On failure connection stays null, so
    // the next call tries once more.
    connection = openBus(busAddress());
    return connection;
}

// Maps D-Bus error names to backend status codes. Timeouts give CANNOT_COMPLETE, a vanished peer
// or object gives INVALID_ELEMENT, and a missing method, interface or property, or bad arguments,
// give UNSUPPORTED. Anything else gives FAILURE, including an error whose name was never set.
int statusOf(const DBusError& error) {
    // name stays null when no error was set, so it is compared as an empty string.
    const std::string_view name = error.name ? error.name : "";
    if (name == DBUS_ERROR_NO_REPLY || name == DBUS_ERROR_TIMEOUT || name == "org.freedesktop.DBus.Error.TimedOut") {
        return QUILLET_AX_CANNOT_COMPLETE;
    }
    if (name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_NAME_HAS_NO_OWNER || name == DBUS_ERROR_DISCONNECTED ||
        name == "org.freedesktop.DBus.Error.UnknownObject") {
        return QUILLET_AX_INVALID_ELEMENT;
    }
    if (name == DBUS_ERROR_UNKNOWN_METHOD || name == "org.freedesktop.DBus.Error.UnknownInterface" ||
        name == "org.freedesktop.DBus.Error.UnknownProperty" || name == DBUS_ERROR_INVALID_ARGS) {
        return QUILLET_AX_UNSUPPORTED;
    }
    return QUILLET_AX_FAILURE;
}

// The answer to one call, freed with it.
struct Reply {
    // Non-null exactly when call() got an answer, in which case status is SUCCESS. Helpers may
    // later downgrade status when the answer's shape is wrong.
    DBusMessage* message = nullptr;
    int status = QUILLET_AX_FAILURE;
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    // The source gives up its message, so only one Reply ever unreferences it.
    Reply(Reply&& other) noexcept : message(other.message), status(other.status) { other.message = nullptr; }
    ~Reply() {
        if (message) dbus_message_unref(message);
    }
};

// A blocking call with `append` adding the arguments. Anything else that arrived meanwhile is dropped.
template <typename Append>
Reply call(const std::string& destination, const std::string& path, const char* interface, const char* method,
           Append append) {
    Reply reply;
    // Opens or reopens the connection on demand; the caller must hold lock.
    DBusConnection* c = bus();
    if (!c) {
        // No reachable bus is reported the same way as a peer that has gone.
        reply.status = QUILLET_AX_INVALID_ELEMENT;
        return reply;
    }
    DBusMessage* message = dbus_message_new_method_call(destination.c_str(), path.c_str(), interface, method);
    // A message that cannot be made leaves the default FAILURE.
    if (!message) return reply;
    DBusMessageIter arguments;
    dbus_message_iter_init_append(message, &arguments);
    append(arguments);
    DBusError error;
    dbus_error_init(&error);
    // Blocks for at most timeoutMs.
    reply.message = dbus_connection_send_with_reply_and_block(c, message, timeoutMs, &error);
    dbus_message_unref(message);
    reply.status = reply.message ? QUILLET_AX_SUCCESS : statusOf(error);
    dbus_error_free(&error);
    while (DBusMessage* stray = dbus_connection_pop_message(c)) dbus_message_unref(stray);
    return reply;
}

// A call that takes no arguments.
Reply callPlain(const Handle& h, const char* interface, const char* method) {
    return call(h.bus, h.path, interface, method, [](DBusMessageIter&) {});
}

// A property's value: the reply with `value` pointing into it.
Reply property(const Handle& h, const char* interface, const char* name, DBusMessageIter& value) {
    // Properties.Get takes the interface and the property name and answers with a variant. On
    // success value points inside that variant, so the caller must keep the returned Reply alive
    // while reading value.
    Reply reply = call(h.bus, h.path, DBUS_INTERFACE_PROPERTIES, "Get", [&](DBusMessageIter& arguments) {
        dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &interface);
        dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &name);
    });
    if (reply.status != QUILLET_AX_SUCCESS) return reply;
    DBusMessageIter top;
    // An answer that is not a variant is FAILURE even though the call itself succeeded.
    if (!dbus_message_iter_init(reply.message, &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT) {
        reply.status = QUILLET_AX_FAILURE;
        return reply;
    }
    dbus_message_iter_recurse(&top, &value);
    return reply;
}

// False both when the call failed and when its first argument has another type. failureOf tells
// these two cases apart.
bool firstArgument(const Reply& reply, int type, DBusMessageIter& iter) {
    return reply.status == QUILLET_AX_SUCCESS && dbus_message_iter_init(reply.message, &iter) &&
           dbus_message_iter_get_arg_type(&iter) == type;
}

// The status of a call whose answer had not the expected form.
int failureOf(const Reply& reply) { return reply.status == QUILLET_AX_SUCCESS ? QUILLET_AX_FAILURE : reply.status; }

// "(so)" into a handle.
bool reference(DBusMessageIter& structure, Handle& out) {
    // Malformed fields yield false and leave out untouched.
    if (dbus_message_iter_get_arg_type(&structure) != DBUS_TYPE_STRUCT) return false;
    DBusMessageIter fields;
    dbus_message_iter_recurse(&structure, &fields);
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING) return false;
    const char* name = nullptr;
    dbus_message_iter_get_basic(&fields, &name);
    dbus_message_iter_next(&fields);
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_OBJECT_PATH) return false;
    const char* path = nullptr;
    dbus_message_iter_get_basic(&fields, &path);
    // AT-SPI names a missing object with this path, so such a reference gives no handle.
    if (!name || !path || std::string_view(path) == "/org/a11y/atspi/null") return false;
    // Any peer may name any text as a bus; libdbus aborts the process when asked to call an invalid one.
    if (!dbus_validate_bus_name(name, nullptr) || !dbus_validate_path(path, nullptr)) return false;
    out = {name, path};
    return true;
}

// Appends to out until out holds limit entries in total, counting any already there. Malformed or
// null references are skipped, and entries past the limit are ignored. An empty array is still
// SUCCESS.
int children(const Handle& h, std::vector<Handle>& out, size_t limit) {
    Reply reply = callPlain(h, accessibleInterface, "GetChildren");
    DBusMessageIter list;
    if (!firstArgument(reply, DBUS_TYPE_ARRAY, list)) return failureOf(reply);
    DBusMessageIter item;
    dbus_message_iter_recurse(&list, &item);
    while (out.size() < limit && dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_STRUCT) {
        Handle child;
        if (reference(item, child)) out.push_back(std::move(child));
        dbus_message_iter_next(&item);
    }
    return QUILLET_AX_SUCCESS;
}

// A property of another type than string is FAILURE; a null string becomes empty.
int stringProperty(const Handle& h, const char* interface, const char* name, std::string& out) {
    DBusMessageIter value;
    Reply reply = property(h, interface, name, value);
    if (reply.status != QUILLET_AX_SUCCESS) return reply.status;
    if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_STRING) return QUILLET_AX_FAILURE;
    const char* text = nullptr;
    dbus_message_iter_get_basic(&value, &text);
    out = text ? text : "";
    return QUILLET_AX_SUCCESS;
}

// out receives the raw AT-SPI role number.
int role(const Handle& h, uint32_t& out) {
    Reply reply = callPlain(h, accessibleInterface, "GetRole");
    DBusMessageIter iter;
    if (!firstArgument(reply, DBUS_TYPE_UINT32, iter)) return failureOf(reply);
    dbus_message_iter_get_basic(&iter, &out);
    return QUILLET_AX_SUCCESS;
}

// GetState answers with an array of 32-bit words in which bit n stands for state n. Only the first
// word is read, and any failure reads as not editable.
bool editable(const Handle& h) {
    Reply reply = callPlain(h, accessibleInterface, "GetState");
    DBusMessageIter list;
    if (!firstArgument(reply, DBUS_TYPE_ARRAY, list)) return false;
    DBusMessageIter word;
    dbus_message_iter_recurse(&list, &word);
    if (dbus_message_iter_get_arg_type(&word) != DBUS_TYPE_UINT32) return false;
    uint32_t bits = 0;
    dbus_message_iter_get_basic(&word, &bits);
    // The first test keeps the shift inside the first word, the only word read.
    return ATSPI_STATE_EDITABLE < 32 && (bits & (1u << ATSPI_STATE_EDITABLE)) != 0;
}

// The role names that the readers and dumps are written against, for the AT-SPI roles that mean them.
std::string roleName(const Handle& h, uint32_t role) {
    // Several AT-SPI roles fold into one name, and unmapped roles give AXUnknown. Text and entry
    // roles cost one more call, GetState, to choose between field and static text.
    switch (role) {
        case ATSPI_ROLE_APPLICATION: return "AXApplication";
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_DIALOG: return "AXWindow";
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON: return "AXButton";
        case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
        case ATSPI_ROLE_RADIO_BUTTON: return "AXRadioButton";
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_STATIC: return "AXStaticText";
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_ENTRY: return editable(h) ? "AXTextField" : "AXStaticText";
        case ATSPI_ROLE_PASSWORD_TEXT: return "AXTextField";
        case ATSPI_ROLE_IMAGE: return "AXImage";
        case ATSPI_ROLE_LINK: return "AXLink";
        case ATSPI_ROLE_HEADING: return "AXHeading";
        case ATSPI_ROLE_LIST: return "AXList";
        case ATSPI_ROLE_TABLE: return "AXTable";
        case ATSPI_ROLE_MENU: return "AXMenu";
        case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
        case ATSPI_ROLE_MENU_ITEM: return "AXMenuItem";
        case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
        case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
        case ATSPI_ROLE_SLIDER: return "AXSlider";
        case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
        case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
        case ATSPI_ROLE_DOCUMENT_WEB:
        case ATSPI_ROLE_DOCUMENT_FRAME: return "AXWebArea";
        case ATSPI_ROLE_PANEL:
        case ATSPI_ROLE_FILLER:
        case ATSPI_ROLE_SECTION:
        case ATSPI_ROLE_GROUPING:
        case ATSPI_ROLE_LIST_ITEM: return "AXGroup";
        default: return "AXUnknown";
    }
}

// One object attribute (such as a web page's "id" or "class"); NO_VALUE when the element has none.
int objectAttribute(const Handle& h, std::string_view key, std::string& out) {
    // GetAttributes answers with a map of strings to strings, scanned in order; the first matching
    // key wins. Entries whose key or value is not a string are skipped, and at most 10000 are
    // examined. A failed call returns its own status, while a missing key gives NO_VALUE.
    Reply reply = callPlain(h, accessibleInterface, "GetAttributes");
    DBusMessageIter map;
    if (!firstArgument(reply, DBUS_TYPE_ARRAY, map)) return failureOf(reply);
    DBusMessageIter entry;
    dbus_message_iter_recurse(&map, &entry);
    for (int i = 0; i < 10000 && dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_DICT_ENTRY; ++i) {
        DBusMessageIter pair;
        dbus_message_iter_recurse(&entry, &pair);
        const char* name = nullptr;
        const char* value = nullptr;
        if (dbus_message_iter_get_arg_type(&pair) == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&pair, &name);
            dbus_message_iter_next(&pair);
            if (dbus_message_iter_get_arg_type(&pair) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&pair, &value);
        }
        if (name && value && key == name) {
            out = value;
            return QUILLET_AX_SUCCESS;
        }
        dbus_message_iter_next(&entry);
    }
    return QUILLET_AX_NO_VALUE;
}

// Only the first 100 interface names are checked. A failed call reads as not implemented, so
// copyValue then answers NO_VALUE.
bool implements(const Handle& h, std::string_view interface) {
    Reply reply = callPlain(h, accessibleInterface, "GetInterfaces");
    DBusMessageIter list;
    if (!firstArgument(reply, DBUS_TYPE_ARRAY, list)) return false;
    DBusMessageIter item;
    dbus_message_iter_recurse(&list, &item);
    for (int i = 0; i < 100 && dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_STRING; ++i) {
        const char* name = nullptr;
        dbus_message_iter_get_basic(&item, &name);
        if (name && interface == name) return true;
        dbus_message_iter_next(&item);
    }
    return false;
}

// value.text points into text, so it is valid only during the sink call.
void sendText(QuilletAxValueSink sink, void* context, const std::string& text) {
    QuilletAxValue value{};
    value.kind = QUILLET_AX_VALUE_TEXT;
    value.text = text.c_str();
    sink(context, &value);
}

// Text wins over Value when an element implements both. An element with neither gives NO_VALUE.
int copyValue(const Handle& h, QuilletAxValueSink sink, void* context) {
    if (implements(h, "org.a11y.atspi.Text")) {
        // GetText(0, end) asks for the text from offset 0 up to this bound.
        const int end = maxTextLength;
        Reply reply = call(h.bus, h.path, "org.a11y.atspi.Text", "GetText", [&](DBusMessageIter& arguments) {
            const int start = 0;
            dbus_message_iter_append_basic(&arguments, DBUS_TYPE_INT32, &start);
            dbus_message_iter_append_basic(&arguments, DBUS_TYPE_INT32, &end);
        });
        DBusMessageIter iter;
        if (!firstArgument(reply, DBUS_TYPE_STRING, iter)) return failureOf(reply);
        const char* text = nullptr;
        dbus_message_iter_get_basic(&iter, &text);
        sendText(sink, context, text ? text : "");
        return QUILLET_AX_SUCCESS;
    }
    if (implements(h, "org.a11y.atspi.Value")) {
        DBusMessageIter value;
        Reply reply = property(h, "org.a11y.atspi.Value", "CurrentValue", value);
        if (reply.status != QUILLET_AX_SUCCESS) return reply.status;
        if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_DOUBLE) return QUILLET_AX_FAILURE;
        double number = 0;
        dbus_message_iter_get_basic(&value, &number);
        QuilletAxValue out{};
        out.kind = QUILLET_AX_VALUE_NUMBER;
        // A NaN or infinite current value is reported as 0.
        out.number = std::isfinite(number) ? number : 0;
        sink(context, &out);
        return QUILLET_AX_SUCCESS;
    }
    return QUILLET_AX_NO_VALUE;
}

// Asks the bus daemon which process owns the connection busName.
int processOf(const std::string& busName, int32_t& pid) {
    Reply reply = call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetConnectionUnixProcessID",
                       [&](DBusMessageIter& arguments) {
                           const char* name = busName.c_str();
                           dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &name);
                       });
    DBusMessageIter iter;
    // Every failure here collapses to FAILURE instead of the mapped status.
    if (!firstArgument(reply, DBUS_TYPE_UINT32, iter)) return QUILLET_AX_FAILURE;
    uint32_t value = 0;
    dbus_message_iter_get_basic(&iter, &value);
    // Zero and values beyond INT32_MAX are rejected; otherwise the cast below would give zero or a
    // negative process id.
    if (value == 0 || value > static_cast<uint32_t>(INT32_MAX)) return QUILLET_AX_FAILURE;
    pid = static_cast<int32_t>(value);
    return QUILLET_AX_SUCCESS;
}

// A failed registry call yields an empty list, because the status is dropped.
std::vector<Handle> applicationHandles() {
    std::vector<Handle> apps;
    children({registryName, rootPath}, apps, maxApplications);
    return apps;
}

// Answers 1 only when the bus opens and the registry answers a property read within the timeout.
int busReachable() {
    std::lock_guard guard(lock);
    if (!bus()) return 0;
    DBusMessageIter value;
    Reply reply = property({registryName, rootPath}, accessibleInterface, "ChildCount", value);
    return reply.status == QUILLET_AX_SUCCESS ? 1 : 0;
}

// Applications whose Name or process id cannot be read are skipped silently. Once the bus is open
// the result is always SUCCESS. The name pointer is valid only during each sink call.
int applications(QuilletAxApplicationSink sink, void* context) {
    std::lock_guard guard(lock);
    if (!bus()) return QUILLET_AX_FAILURE;
    for (const auto& app : applicationHandles()) {
        std::string name;
        int32_t pid = 0;
        if (stringProperty(app, accessibleInterface, "Name", name) != QUILLET_AX_SUCCESS) continue;
        if (processOf(app.bus, pid) != QUILLET_AX_SUCCESS) continue;
        sink(context, name.c_str(), pid);
    }
    return QUILLET_AX_SUCCESS;
}

// One process-id query per application, in registry order, until the first match. The returned
// Handle belongs to the caller and is deleted by release.
void* applicationElement(int32_t pid) {
    std::lock_guard guard(lock);
    if (!bus() || pid <= 0) return nullptr;
    for (auto& app : applicationHandles()) {
        int32_t appPid = 0;
        if (processOf(app.bus, appPid) == QUILLET_AX_SUCCESS && appPid == pid) return new Handle(std::move(app));
    }
    return nullptr;
}

void release(void* element) { delete static_cast<Handle*>(element); }

// NaN and infinities are ignored. Other values are clamped to 1 ms through 60 s: 0.25 gives 250, 0
// gives 1, 120 gives 60000. The result is truncated, not rounded.
void setTimeout(double seconds) {
    std::lock_guard guard(lock);
    if (!std::isfinite(seconds)) return;
    timeoutMs = static_cast<int>(std::clamp(seconds, 0.001, 60.0) * 1000);
}

// GetRole serves as the liveness probe. A timeout passes through as CANNOT_COMPLETE, and every
// other failure counts as a gone element.
int ping(void* element) {
    if (!element) return QUILLET_AX_INVALID_ELEMENT;
    std::lock_guard guard(lock);
    uint32_t value = 0;
    const int status = role(*static_cast<Handle*>(element), value);
    if (status == QUILLET_AX_CANNOT_COMPLETE) return status;
    return status == QUILLET_AX_SUCCESS ? QUILLET_AX_SUCCESS : QUILLET_AX_INVALID_ELEMENT;
}

int copyAttribute(void* element, const char* rawName, QuilletAxValueSink sink, void* context) {
    if (!element || !rawName) return QUILLET_AX_INVALID_ELEMENT;
    std::lock_guard guard(lock);
    const Handle& h = *static_cast<Handle*>(element);
    const std::string_view name = rawName;
    if (name == "AXRole") {
        uint32_t value = 0;
        const int status = role(h, value);
        if (status != QUILLET_AX_SUCCESS) return status;
        sendText(sink, context, roleName(h, value));
        return QUILLET_AX_SUCCESS;
    }
    if (name == "AXTitle" || name == "AXDescription" || name == "AXIdentifier") {
        // AXTitle maps to Name, AXDescription to Description, and AXIdentifier to AccessibleId.
        const char* key = name == "AXTitle" ? "Name" : name == "AXDescription" ? "Description" : "AccessibleId";
        std::string text;
        const int status = stringProperty(h, accessibleInterface, key, text);
        if (status != QUILLET_AX_SUCCESS) return status;
        sendText(sink, context, text);
        return QUILLET_AX_SUCCESS;
    }
    if (name == "AXValue") return copyValue(h, sink, context);
    // Both names read GetChildren, so a window list is simply the element's children.
    if (name == "AXChildren" || name == "AXWindows") {
        std::vector<Handle> list;
        const int status = children(h, list, maxChildren);
        if (status != QUILLET_AX_SUCCESS) return status;
        std::vector<void*> handles;
        // The new Handles outlive this call; only the pointer array is limited to the sink call.
        for (auto& child : list) handles.push_back(new Handle(std::move(child)));
        QuilletAxValue value{};
        value.kind = QUILLET_AX_VALUE_ELEMENTS;
        value.elements = handles.data();
        value.elementCount = handles.size();
        sink(context, &value);
        return QUILLET_AX_SUCCESS;
    }
    if (name == "AXSubrole" || name == "AXDOMIdentifier" || name == "AXDOMClassList") {
        // AXSubrole comes from the "xml-roles" object attribute.
        const char* key = name == "AXSubrole" ? "xml-roles" : name == "AXDOMIdentifier" ? "id" : "class";
        std::string text;
        const int status = objectAttribute(h, key, text);
        // A missing attribute passes NO_VALUE through unchanged.
        if (status != QUILLET_AX_SUCCESS) return status;
        if (name != "AXDOMClassList") {
            sendText(sink, context, text);
            return QUILLET_AX_SUCCESS;
        }
        std::vector<std::string> classes;
        std::string current;
        // Splits on runs of whitespace, so " btn  primary " gives ["btn", "primary"]. Text that is
        // empty or all whitespace still sends an empty list.
        for (char c : text) {
            if (std::isspace(static_cast<unsigned char>(c))) {
                if (!current.empty()) classes.push_back(std::move(current));
                current.clear();
            } else {
                current.push_back(c);
            }
        }
        if (!current.empty()) classes.push_back(std::move(current));
        std::vector<const char*> pointers;
        for (const auto& c : classes) pointers.push_back(c.c_str());
        QuilletAxValue value{};
        value.kind = QUILLET_AX_VALUE_TEXTS;
        value.texts = pointers.data();
        value.textCount = pointers.size();
        sink(context, &value);
        return QUILLET_AX_SUCCESS;
    }
    // Switches such as "AXManualAccessibility" have no AT-SPI counterpart: trees are always on.
    return QUILLET_AX_UNSUPPORTED;
}

// No attribute can be set over AT-SPI here.
int setBoolean(void*, const char*, int) { return QUILLET_AX_UNSUPPORTED; }

// Aggregate initialisation is positional, so this order must match the field order of
// QuilletAccessibilityBackendV1, which begins with the ABI version.
const QuilletAccessibilityBackendV1 table = {
    QUILLET_AX_BACKEND_ABI, busReachable, applications, applicationElement, release, setTimeout, ping,
    copyAttribute,          setBoolean,
};

}  // namespace

// The one exported symbol. It hands out the address of the same static table on every call.
extern "C" __attribute__((visibility("default"))) const QuilletAccessibilityBackendV1* quillet_accessibility_backend_v1(void) {
    return &table;
}
