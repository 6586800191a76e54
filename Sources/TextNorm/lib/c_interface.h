/* The C interface of the text-normalisation library.
 *
 * Text goes in and out as NUL-terminated UTF-8. A NULL or non-UTF-8 argument gives a NULL result (or
 * no effect); a NULL result means "keep your input". Every returned string belongs to the caller and
 * is released with nemo_free_string and nothing else. All functions may be called from any thread. */
#ifndef TEXTNORM_C_INTERFACE_H
#define TEXTNORM_C_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Grammar normalisation of written text into spoken form; language is one of
 * "en", "de", "es", "fr", "hi", "ja", "zh" (exactly). */
char* nemo_tn_fst(const char* input, const char* language);
void nemo_free_string(char* text);
/* "0.3.0"; a constant, not to be released. */
const char* nemo_version(void);

/* Inverse normalisation (spoken form into written form). */
char* nemo_normalize(const char* input);
char* nemo_normalize_sentence(const char* input);
/* max_span 0 means 16; the two flags are on when nonzero. */
char* nemo_normalize_sentence_with_options(const char* input, int aviation, uint32_t max_span, int second_word_guard);

/* English written-to-spoken normalisation by the class chain. */
char* nemo_tn_normalize(const char* input);
char* nemo_tn_normalize_sentence(const char* input);

/* Custom spoken-to-written rules, consulted before every built-in class. */
void nemo_add_rule(const char* spoken, const char* written);
/* 1 when a rule was removed, else 0. */
int nemo_remove_rule(const char* spoken);
void nemo_clear_rules(void);
uint32_t nemo_rule_count(void);

#ifdef __cplusplus
}
#endif

#endif
