// Every test program runs with HOME, XDG_DATA_HOME, TMPDIR and the models folder inside one
// temporary folder of its own, so no test can write outside it, and with the model hub on a closed
// local port, so none can reach the network by accident.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillet-run-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return 2;
    const std::filesystem::path root = buffer.data();
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "tmp");
    std::filesystem::create_directories(root / "models");
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    setenv("QUILLET_MODELS_DIR", (root / "models").c_str(), 1);
    // A test that forgets to point at its own test hub fails fast instead of reaching for the network.
    setenv("REGISTRY_URL", "http://127.0.0.1:9", 0);

    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();

    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return status;
}
