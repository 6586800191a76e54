// A C++ program that uses OpenFst itself and calls the text library beside it: the library must leave
// OpenFst's process-wide flags as the program set them. Exit status 0 when it does.
#include <fst/fstlib.h>

#include <cstdio>

#include <textnorm.h>

int main() {
    // OpenFst's own default: an error ends the process.
    if (!FLAGS_fst_error_fatal) {
        std::fprintf(stderr, "fst_error_fatal is off before the text library ran\n");
        return 2;
    }
    for (const char* language : {"en", "de", "es", "fr", "hi", "ja", "zh"}) {
        char* spoken = nemo_tn_fst("I have 23 apples.", language);
        if (!spoken) {
            std::fprintf(stderr, "no result for %s\n", language);
            return 1;
        }
        nemo_free_string(spoken);
    }
    nemo_free_string(nemo_normalize_sentence("twenty three"));
    if (!FLAGS_fst_error_fatal) {
        std::fprintf(stderr, "the text library turned OpenFst's fst_error_fatal off for the whole program\n");
        return 1;
    }
    ::fst::StdVectorFst own;
    own.SetStart(own.AddState());
    own.SetFinal(0, ::fst::TropicalWeight::One());
    ::fst::StdVectorFst result;
    ::fst::Compose(own, own, &result);
    return result.NumStates() == 1 ? 0 : 1;
}
