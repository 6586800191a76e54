#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <string>

// Until the engine's command line lands, only the version line is answered.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            utsname host{};
            uname(&host);
            std::printf("{\"name\":\"quillet-engine\",\"version\":\"0.1.0\",\"vocalith\":\"0.17.7\",\"arch\":\"%s\"}\n",
                        host.machine);
            return 0;
        }
    }
    std::fprintf(stderr, "{\"error\":{\"code\":\"usage\",\"message\":\"usage: quillet-engine --version\"}}\n");
    return 2;
}
