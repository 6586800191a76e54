/* The text-normalisation library's C interface, used from C the way a C caller uses it: built with
 * `cc CInterfaceTest.c $(pkg-config --cflags --libs textnorm)` against libtextnorm.so.
 * Usage: textnorm_c_interface_test <case>; exit status 0 when every check of the case passes. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <textnorm.h>

/* Atomic because writer and reader threads count failures at the same time; main reads the total
   at the end. */
static atomic_int failures = 0;

/* Reports the file, line and failed condition text, counts the failure, and lets the case go on. */
#define CHECK(condition)                                                     \
    do {                                                                     \
        if (!(condition)) {                                                  \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

/* Compares and releases a result; NULL expected means NULL required. */
static void expect_result(char* result, const char* expected, const char* what) {
    if (expected == NULL) {
        if (result != NULL) {
            fprintf(stderr, "%s: expected NULL, got \"%s\"\n", what, result);
            ++failures;
        }
    } else if (result == NULL || strcmp(result, expected) != 0) {
        fprintf(stderr, "%s: expected \"%s\", got %s%s%s\n", what, expected, result ? "\"" : "", result ? result : "NULL",
                result ? "\"" : "");
        ++failures;
    }
    /* Whatever came back is released here exactly once, so callers hand results straight in and
       never free them. */
    nemo_free_string(result);
}

/* 0xFF never appears in UTF-8, and the second array starts a three-byte sequence but ends after
   two bytes. */
static const char invalid_utf8[] = {(char)0xFF, 0};
static const char truncated_utf8[] = {'a', (char)0xE2, (char)0x82, 0};

static void case_arguments(void) {
    expect_result(nemo_tn_fst(NULL, "en"), NULL, "NULL input");
    expect_result(nemo_tn_fst("1", NULL), NULL, "NULL language");
    expect_result(nemo_tn_fst(invalid_utf8, "en"), NULL, "0xFF input");
    expect_result(nemo_tn_fst(truncated_utf8, "en"), NULL, "truncated UTF-8 input");
    expect_result(nemo_tn_fst("1", invalid_utf8), NULL, "0xFF language");
    /* Language codes must match exactly: upper case, region suffixes, three-letter or one-letter
       forms and unknown codes all give NULL. */
    const char* bad_codes[] = {"EN", "en-US", "en_US", "eng", "e", "", "xx"};
    for (size_t i = 0; i < sizeof bad_codes / sizeof bad_codes[0]; ++i) {
        expect_result(nemo_tn_fst("5", bad_codes[i]), NULL, bad_codes[i]);
    }
    /* A string ends at its first NUL: nothing after it is read. */
    const char with_nul[] = {'7', 0, (char)0xFF, 0};
    /* If the bytes after the NUL were read, 0xFF would make the call fail instead of giving
       "seven". */
    expect_result(nemo_tn_fst(with_nul, "en"), "seven", "input up to its NUL");

    /* Every other text function likewise turns NULL or invalid UTF-8 into NULL instead of a
       string. */
    expect_result(nemo_normalize(NULL), NULL, "nemo_normalize NULL");
    expect_result(nemo_normalize_sentence(NULL), NULL, "nemo_normalize_sentence NULL");
    expect_result(nemo_normalize_sentence_with_options(NULL, 0, 0, 0), NULL, "with_options NULL");
    expect_result(nemo_tn_normalize(NULL), NULL, "nemo_tn_normalize NULL");
    expect_result(nemo_tn_normalize_sentence(NULL), NULL, "nemo_tn_normalize_sentence NULL");
    expect_result(nemo_normalize(invalid_utf8), NULL, "nemo_normalize 0xFF");
    expect_result(nemo_normalize_sentence(invalid_utf8), NULL, "nemo_normalize_sentence 0xFF");
    expect_result(nemo_normalize_sentence_with_options(invalid_utf8, 1, 4, 1), NULL, "with_options 0xFF");
    expect_result(nemo_tn_normalize(invalid_utf8), NULL, "nemo_tn_normalize 0xFF");
    expect_result(nemo_tn_normalize_sentence(invalid_utf8), NULL, "nemo_tn_normalize_sentence 0xFF");
}

static void case_version_and_ownership(void) {
    const char* version = nemo_version();
    CHECK(version != NULL && strcmp(version, "0.3.0") == 0);
    /* Repeated calls return the same pointer, so the version string is never passed to
       nemo_free_string. */
    CHECK(nemo_version() == version);
    nemo_free_string(NULL);
    /* Every text function hands back a string of its own, released once each. */
    char* results[] = {nemo_tn_fst("3", "en"), nemo_normalize("x"), nemo_normalize_sentence("x"),
                       nemo_normalize_sentence_with_options("x", 0, 0, 0), nemo_tn_normalize("x"),
                       nemo_tn_normalize_sentence("x")};
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
        CHECK(results[i] != NULL);
        /* Each result is compared with every earlier one, which shows all six calls return
           distinct allocations. */
        for (size_t j = 0; j < i; ++j) CHECK(results[i] != results[j]);
        nemo_free_string(results[i]);
    }
}

static void case_languages(void) {
    struct {
        const char* language;
        const char* input;
        const char* expected;
    } cases[] = {
        {"en", "I have 23 apples.", "I have twenty three apples."},
        {"en", "The 3rd of 1,000,000 costs -4.75!", "The third of one million costs minus four point seven five!"},
        {"de", "Ich habe 21 Äpfel und 1001 Birnen.", "Ich habe einundzwanzig Äpfel und eintausendeins Birnen."},
        {"de", "2000000 und 1.234", "zwei Millionen und eintausendzweihundertvierunddreißig"},
        {"es", "Tengo 21 manzanas, 100 peras y 21000 uvas.",
         "Tengo veintiuna manzanas, cien peras y veintiuna mil uvas."},
        {"es", "101 y 1000000", "ciento uno y un millón"},
        {"fr", "J'ai 21 pommes, 80 poires et 200 prunes.",
         "J'ai vingt et une pommes, quatre-vingts poires et deux cents prunes."},
        {"fr", "71 et 80000", "soixante et onze et quatre-vingt mille"},
        {"hi", "मेरे पास 23 सेब हैं । कुल 23।", "मेरे पास तेईस सेब हैं । कुल तेईस।"},
        {"hi", "1,23,456 और ३४", "एक लाख तेईस हज़ार चार सौ छप्पन और चौंतीस"},
        {"ja", "りんごが23個あります。", "りんごが二十三個あります。"},
        {"ja", "10000円と１２３４", "一万円と千二百三十四"},
        {"zh", "我有23个苹果。", "我有二十三个苹果。"},
        {"zh", "100001和10和1005", "十万零一和十和一千零五"},
        /* Text without numbers passes through; overlong numbers stay digits. */
        {"en", "No numbers here.", "No numbers here."},
        {"en", "1234567890123456789", "1234567890123456789"},
    };
    /* The input text also serves as the label printed for a failure. */
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        expect_result(nemo_tn_fst(cases[i].input, cases[i].language), cases[i].expected, cases[i].input);
    }
}

static void case_sentence_options(void) {
    /* A custom rule is the one class whose reach the maximum span decides: this one covers three tokens. */
    nemo_clear_rules();
    /* The rule's spoken form is three tokens; the sentence's extra spaces are collapsed in every
       expected result. */
    nemo_add_rule("ex em el", "XML");
    const char* sentence = " we  parse ex em el files ";
    expect_result(nemo_normalize_sentence(sentence), "we parse XML files", "default span");
    /* A maximum span of 0 means the default span: same as nemo_normalize_sentence. */
    expect_result(nemo_normalize_sentence_with_options(sentence, 0, 0, 0), "we parse XML files", "span 0");
    /* Setting the second and fourth arguments does not change what a span of 0 means. */
    expect_result(nemo_normalize_sentence_with_options(sentence, 1, 0, 1), "we parse XML files", "span 0, options on");
    expect_result(nemo_normalize_sentence_with_options(sentence, 0, 3, 0), "we parse XML files", "span 3");
    /* A maximum span of 2 is one token short of the rule, so the words stay as they are. */
    expect_result(nemo_normalize_sentence_with_options(sentence, 0, 2, 0), "we parse ex em el files", "span 2");
    /* 1 is passed on as it is, not replaced by the default. */
    expect_result(nemo_normalize_sentence_with_options(sentence, 0, 1, 0), "we parse ex em el files", "span 1");
    nemo_clear_rules();
    /* With the rule cleared, the same sentence only has its whitespace normalised. */
    expect_result(nemo_normalize_sentence(sentence), "we parse ex em el files", "no rule");
}

static void case_rules(void) {
    nemo_clear_rules();
    CHECK(nemo_rule_count() == 0);
    /* Rules with a NULL or invalid UTF-8 side are ignored, as the count of 0 that follows shows. */
    nemo_add_rule(NULL, "x");
    nemo_add_rule("x", NULL);
    nemo_add_rule(invalid_utf8, "x");
    nemo_add_rule("x", invalid_utf8);
    CHECK(nemo_rule_count() == 0);
    CHECK(nemo_remove_rule(NULL) == 0);
    CHECK(nemo_remove_rule(invalid_utf8) == 0);

    nemo_add_rule("Ex Em El", "XML");
    /* Spoken forms match regardless of case, so this replaces the previous rule: one rule whose
       written form is "Xml". */
    nemo_add_rule("ex em el", "Xml");
    CHECK(nemo_rule_count() == 1);
    /* Surrounding spaces and tabs and upper case still match the rule. */
    expect_result(nemo_normalize(" EX EM EL\t"), "Xml", "expression under a rule");
    CHECK(nemo_remove_rule("nothing") == 0);
    CHECK(nemo_remove_rule("EX EM EL") == 1);
    CHECK(nemo_rule_count() == 0);
    nemo_add_rule("a", "A");
    nemo_add_rule("b", "B");
    nemo_clear_rules();
    CHECK(nemo_rule_count() == 0);
}

/* The concurrent case has six writer threads, each adding 300 rules and removing a third of them,
   and three reader threads. */
enum { kWriters = 6, kReaders = 3, kRulesPerWriter = 300 };

/* Guarded by done_lock; readers stop looping once all writers have counted themselves in. */
static volatile int writers_done = 0;
static pthread_mutex_t done_lock = PTHREAD_MUTEX_INITIALIZER;

static void* writer(void* argument) {
    const int id = (int)(intptr_t)argument;
    char spoken[64];
    char written[64];
    for (int i = 0; i < kRulesPerWriter; ++i) {
        snprintf(spoken, sizeof spoken, "writer %d rule %d", id, i);
        snprintf(written, sizeof written, "W%dR%d", id, i);
        /* Each writer's own rules are unique, so adding them never collides with another writer. */
        nemo_add_rule(spoken, written);
        /* Every writer also fights over one shared key. */
        nemo_add_rule("Shared Key", written);
    }
    /* Removes i = 0, 3, ..., 297, which is 100 rules, spelled in upper case; each must be found
       exactly once, because only this writer ever removes it. */
    for (int i = 0; i < kRulesPerWriter; i += 3) {
        snprintf(spoken, sizeof spoken, "WRITER %d RULE %d", id, i);
        if (nemo_remove_rule(spoken) != 1) {
            fprintf(stderr, "writer %d could not remove rule %d\n", id, i);
            ++failures;
        }
    }
    pthread_mutex_lock(&done_lock);
    ++writers_done;
    pthread_mutex_unlock(&done_lock);
    return NULL;
}

/* Whether `result` is `spoken` unchanged or one of the written forms the writers give it. */
static int is_input_or_written(const char* result, const char* spoken, int writer, int rule) {
    if (result == NULL) return 0;
    if (strcmp(result, spoken) == 0) return 1;
    int w = -1;
    int r = -1;
    char rest = 0;
    /* sscanf returns 2 only when nothing follows the numbers: "W3R17" matches, while "W3R17x"
       returns 3 and is rejected. */
    if (sscanf(result, "W%dR%d%c", &w, &r, &rest) != 2) return 0;
    if (w < 0 || w >= kWriters || r < 0 || r >= kRulesPerWriter) return 0;
    /* A writer or rule of -1 accepts any value in range. */
    return (writer < 0 || w == writer) && (rule < 0 || r == rule);
}

/* Reads the shared key, in an expression and in a sentence, and one kept rule of its own writer, which
 * once added must never read as missing again; at the end checks every writer's kept and removed rules. */
static void* reader(void* argument) {
    const int id = (int)(intptr_t)argument;
    char spoken[64];
    char kept_rule[64];
    /* Rule 1 is never removed, because the writers remove only multiples of 3. */
    snprintf(kept_rule, sizeof kept_rule, "writer %d rule 1", id % kWriters);
    int kept_seen = 0;
    int done = 0;
    while (!done) {
        const uint32_t count = nemo_rule_count();
        /* There can never be more than every rule plus the shared key: 6 * 300 + 1 = 1801. */
        if (count > kWriters * kRulesPerWriter + 1) {
            fprintf(stderr, "impossible rule count %u\n", count);
            ++failures;
        }
        char* shared = nemo_normalize("SHARED KEY");
        if (!is_input_or_written(shared, "SHARED KEY", -1, -1)) {
            fprintf(stderr, "shared key read as %s\n", shared ? shared : "NULL");
            ++failures;
        }
        nemo_free_string(shared);
        char* sentence = nemo_normalize_sentence("say shared key now");
        const size_t length = sentence ? strlen(sentence) : 0;
        /* The middle is checked on its own: "say W2R17 now" is cut at its trailing " now" and
           "W2R17" is tested. */
        int sentence_ok = length >= 8 && strncmp(sentence, "say ", 4) == 0 && strcmp(sentence + length - 4, " now") == 0;
        if (sentence_ok) {
            sentence[length - 4] = 0;
            sentence_ok = is_input_or_written(sentence + 4, "shared key", -1, -1);
        }
        if (!sentence_ok) {
            fprintf(stderr, "sentence read as %s\n", sentence ? sentence : "NULL");
            ++failures;
        }
        nemo_free_string(sentence);
        char* kept = nemo_normalize(kept_rule);
        /* Before the writer adds it, the kept rule may still read unchanged; after any written
           form has been seen, an unchanged read is a failure. */
        if (!is_input_or_written(kept, kept_rule, id % kWriters, 1) || (kept_seen && strcmp(kept, kept_rule) == 0)) {
            fprintf(stderr, "%s read as %s\n", kept_rule, kept ? kept : "NULL");
            ++failures;
        }
        if (kept != NULL && strcmp(kept, kept_rule) != 0) kept_seen = 1;
        nemo_free_string(kept);
        pthread_mutex_lock(&done_lock);
        done = writers_done == kWriters;
        pthread_mutex_unlock(&done_lock);
    }
    /* Samples rules 0, 50, ..., 250 of each writer; 0 and 150 are multiples of 3 and were removed,
       so they read back unchanged. */
    for (int w = 0; w < kWriters; ++w) {
        for (int r = 0; r < kRulesPerWriter; r += 50) {
            snprintf(spoken, sizeof spoken, "Writer %d Rule %d", w, r);
            char expected[64];
            if (r % 3 == 0) {
                snprintf(expected, sizeof expected, "%s", spoken);
            } else {
                snprintf(expected, sizeof expected, "W%dR%d", w, r);
            }
            expect_result(nemo_normalize(spoken), expected, spoken);
        }
    }
    return NULL;
}

static void case_rules_concurrent(void) {
    nemo_clear_rules();
    pthread_t threads[kWriters + kReaders];
    for (int i = 0; i < kWriters; ++i) pthread_create(&threads[i], NULL, writer, (void*)(intptr_t)i);
    for (int i = 0; i < kReaders; ++i) pthread_create(&threads[kWriters + i], NULL, reader, (void*)(intptr_t)i);
    /* All threads are joined before the final count, so no writer is still changing rules. */
    for (int i = 0; i < kWriters + kReaders; ++i) pthread_join(threads[i], NULL);
    /* (300 + 2) / 3 = 100 removed per writer, so 6 * 200 + 1 = 1201 rules remain, the 1 being the
       shared key. */
    const uint32_t removed_per_writer = (kRulesPerWriter + 2) / 3;
    CHECK(nemo_rule_count() == kWriters * (kRulesPerWriter - removed_per_writer) + 1);
    /* The shared key is removed with a lower-case spelling, which still matches "Shared Key". */
    CHECK(nemo_remove_rule("shared key") == 1);
    nemo_clear_rules();
    CHECK(nemo_rule_count() == 0);
}

/* Exit status 2 means bad usage or an unknown case name, 1 means some check failed, and 0 means
   all passed. */
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <case>\n", argv[0]);
        return 2;
    }
    const char* name = argv[1];
    if (strcmp(name, "arguments") == 0) {
        case_arguments();
    } else if (strcmp(name, "version_and_ownership") == 0) {
        case_version_and_ownership();
    } else if (strcmp(name, "languages") == 0) {
        case_languages();
    } else if (strcmp(name, "sentence_options") == 0) {
        case_sentence_options();
    } else if (strcmp(name, "rules") == 0) {
        case_rules();
    } else if (strcmp(name, "rules_concurrent") == 0) {
        case_rules_concurrent();
    } else {
        fprintf(stderr, "unknown case %s\n", name);
        return 2;
    }
    return atomic_load(&failures) == 0 ? 0 : 1;
}
