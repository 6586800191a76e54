/* The C boundary between platform::vision and its backend library (X11 window capture and Tesseract
   text recognition). Both sides include this header; nothing of Xlib or Tesseract crosses it. */
#ifndef QUILLET_VISION_BACKEND_API_H
#define QUILLET_VISION_BACKEND_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLET_VISION_BACKEND_FILE "libquillet_vision_backend.so"
#define QUILLET_VISION_BACKEND_SYMBOL "quillet_vision_backend_v1"
#define QUILLET_VISION_BACKEND_ABI 1

/* Texts are UTF-8, NULL when absent, and valid only during the callback. */
typedef struct QuilletWindowV1 {
    uint64_t id;
    int32_t x, y;            /* on the screen, in pixels */
    int32_t width, height;
    int onScreen;
    const char* title;
    const char* className;   /* WM_CLASS's class part */
    const char* instanceName;
    int32_t pid;             /* 0 when the window does not say */
} QuilletWindowV1;

typedef void (*QuilletWindowCallback)(void* context, const QuilletWindowV1* window);

/* One recognised line: its text and its box, normalised to the image (0 to 1, origin at the top left). */
typedef void (*QuilletTextLineCallback)(void* context, const char* text, double x, double y, double width,
                                        double height, float confidence);

typedef struct QuilletVisionBackendV1 {
    uint32_t abi;
    /* The display named by $DISPLAY; NULL when there is none. */
    void* (*openDisplay)(void);
    void (*closeDisplay)(void* display);
    /* The top-level windows, front to back. 1 on success. */
    int (*listWindows)(void* display, void* context, QuilletWindowCallback onWindow);
    /* One window's pixels, scaled to width x height, as 8-bit grey rows (stride = width). A buffer is
       allocated with malloc and handed over; NULL when the window cannot be read. */
    uint8_t* (*captureWindow)(void* display, uint64_t window, int32_t width, int32_t height);
    /* Recognises the text lines of an 8-bit grey image; 1 on success, 0 when the recogniser or its
       English data cannot be loaded. */
    int (*recognizeText)(const uint8_t* pixels, int32_t width, int32_t height, void* context,
                         QuilletTextLineCallback onLine);
} QuilletVisionBackendV1;

const QuilletVisionBackendV1* quillet_vision_backend_v1(void);

#ifdef __cplusplus
}
#endif

#endif
