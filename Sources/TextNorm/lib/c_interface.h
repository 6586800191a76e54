/* The C interface of the text-normalisation library, installed as <textnorm.h>:
 *
 *     cc app.c $(pkg-config --cflags --libs textnorm)
 *
 * Text goes in and out as NUL-terminated UTF-8. A NULL or non-UTF-8 argument gives a NULL result (or
 * no effect); a NULL result means "keep your input". Every returned string belongs to the caller and
 * is released with nemo_free_string and nothing else. All functions may be called from any thread.
 * The library leaves OpenFst's process-wide flags as it finds them, so a program may use OpenFst
 * itself alongside it. */
#ifndef TEXTNORM_C_INTERFACE_H
#define TEXTNORM_C_INTERFACE_H

#include <stdint.h>

#if defined(__GNUC__)
#define TEXTNORM_API __attribute__((visibility("default")))
#else
#define TEXTNORM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Grammar normalisation of written text into spoken form; language is one of
 * "en", "de", "es", "fr", "hi", "ja", "zh" (exactly). */
TEXTNORM_API char* nemo_tn_fst(const char* input, const char* language);
TEXTNORM_API void nemo_free_string(char* text);
/* "0.3.0"; a constant, not to be released. */
TEXTNORM_API const char* nemo_version(void);

/* Inverse normalisation (spoken form into written form). */
TEXTNORM_API char* nemo_normalize(const char* input);
TEXTNORM_API char* nemo_normalize_sentence(const char* input);
/* max_span 0 means 16; the two flags are on when nonzero. */
TEXTNORM_API char* nemo_normalize_sentence_with_options(const char* input, int aviation, uint32_t max_span, int second_word_guard);

/* English written-to-spoken normalisation by the class chain. */
TEXTNORM_API char* nemo_tn_normalize(const char* input);
TEXTNORM_API char* nemo_tn_normalize_sentence(const char* input);

/* Custom spoken-to-written rules, consulted before every built-in class. */
TEXTNORM_API void nemo_add_rule(const char* spoken, const char* written);
/* 1 when a rule was removed, else 0. */
TEXTNORM_API int nemo_remove_rule(const char* spoken);
TEXTNORM_API void nemo_clear_rules(void);
TEXTNORM_API uint32_t nemo_rule_count(void);

#ifdef __cplusplus
}
#endif

#endif
