/* The C boundary between platform::accessibility and its AT-SPI backend library. Both sides include
   this header; nothing of AT-SPI, D-Bus or GLib crosses it. */
#ifndef QUILLET_ACCESSIBILITY_BACKEND_API_H
#define QUILLET_ACCESSIBILITY_BACKEND_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLET_AX_BACKEND_FILE "libquillet_accessibility_backend.so"
#define QUILLET_AX_BACKEND_SYMBOL "quillet_accessibility_backend_v1"
#define QUILLET_AX_BACKEND_ABI 1

/* Statuses; they match platform::accessibility::AccessStatus. */
enum {
    QUILLET_AX_SUCCESS = 0,
    QUILLET_AX_FAILURE = 1,
    QUILLET_AX_CANNOT_COMPLETE = 2,
    QUILLET_AX_INVALID_ELEMENT = 3,
    QUILLET_AX_UNSUPPORTED = 4,
    QUILLET_AX_NO_VALUE = 5
};

/* Value kinds. */
enum {
    QUILLET_AX_VALUE_OPAQUE = 0,
    QUILLET_AX_VALUE_TEXT = 1,
    QUILLET_AX_VALUE_BOOLEAN = 2,
    QUILLET_AX_VALUE_NUMBER = 3,
    QUILLET_AX_VALUE_TEXTS = 4,
    QUILLET_AX_VALUE_ELEMENTS = 5
};

/* One attribute value, valid only during the sink's call. Element references in `elements` pass to the
   receiver, which releases each one. */
typedef struct QuilletAxValue {
    int kind;
    const char* text;
    int boolean;
    double number;
    const char* const* texts;
    size_t textCount;
    void* const* elements;
    size_t elementCount;
} QuilletAxValue;

typedef void (*QuilletAxApplicationSink)(void* context, const char* name, int32_t pid);
typedef void (*QuilletAxValueSink)(void* context, const QuilletAxValue* value);

typedef struct QuilletAccessibilityBackendV1 {
    uint32_t abi;
    /* 1 when the accessibility bus answers, else 0. */
    int (*busReachable)(void);
    /* The desktop's applications, in its order, with the name each one reports. Returns a status. */
    int (*applications)(QuilletAxApplicationSink sink, void* context);
    /* A new reference to the application element of that process, or NULL. */
    void* (*applicationElement)(int32_t pid);
    void (*release)(void* element);
    /* How long one request to another application may take. */
    void (*setTimeout)(double seconds);
    /* Whether the element still answers: SUCCESS, CANNOT_COMPLETE or INVALID_ELEMENT. */
    int (*ping)(void* element);
    /* Hands one attribute's value to the sink (exactly once on success). Returns a status. */
    int (*copyAttribute)(void* element, const char* name, QuilletAxValueSink sink, void* context);
    int (*setBoolean)(void* element, const char* name, int value);
} QuilletAccessibilityBackendV1;

const QuilletAccessibilityBackendV1* quillet_accessibility_backend_v1(void);

#ifdef __cplusplus
}
#endif

#endif
