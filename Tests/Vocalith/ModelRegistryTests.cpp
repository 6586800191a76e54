/*
 * Tests how the registry builds addresses, applies repository and revision overrides, and reads
 * proxy settings. All of these depend on process-wide state. ScopedEnv sets or clears an
 * environment variable and restores it when it goes out of scope, so the nested blocks decide
 * which values are visible to each check. The override tables are set through registry-wide
 * setters, and the tests put them back to empty after use.
 */
#include <gtest/gtest.h>

#include "Support/TempDir.hpp"
#include "Vocalith/ModelRegistry.hpp"

using namespace vocalith;
using quillet::test::ScopedEnv;

TEST(ModelRegistry, BaseAddressFromEnvironment) {
    // Both address variables are cleared, so baseURL falls back to its built-in default.
    ScopedEnv a("REGISTRY_URL", std::nullopt), b("MODEL_REGISTRY_URL", std::nullopt);
    EXPECT_EQ(ModelRegistry::baseURL(), "https://huggingface.co");
    {
        ScopedEnv mirror("MODEL_REGISTRY_URL", "http://mirror");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://mirror");
        // REGISTRY_URL is read before MODEL_REGISTRY_URL, and a set but empty value still wins.
        // The base becomes empty and the joined URL is only the path.
        ScopedEnv first("REGISTRY_URL", "");
        EXPECT_EQ(ModelRegistry::baseURL(), "");
        EXPECT_EQ(ModelRegistry::apiModels("a/b", "tree/main").absoluteString(), "/api/models/a/b/tree/main");
    }
    // The base is joined to the path by plain concatenation, so a trailing slash on the base shows
    // up as a double slash in every address below.
    ScopedEnv slash("REGISTRY_URL", "http://hub/");
    EXPECT_EQ(ModelRegistry::apiModels("a/b", "tree/main").absoluteString(), "http://hub//api/models/a/b/tree/main");
    EXPECT_EQ(ModelRegistry::resolveModel("a/b", "dir/f.bin", "main").absoluteString(), "http://hub//a/b/resolve/main/dir/f.bin");
    EXPECT_EQ(ModelRegistry::apiDatasets("d/s", "tree/main?x=1").absoluteString(), "http://hub//api/datasets/d/s/tree/main?x=1");
    EXPECT_EQ(ModelRegistry::resolveDataset("d/s", "f", "v1").absoluteString(), "http://hub//datasets/d/s/resolve/v1/f");

    // resolveDatasetBase returns the joined text without checking it. resolveModel parses the
    // result and throws Error, quoting the full text, when it is not a valid URL (here because of
    // the space).
    ScopedEnv broken("REGISTRY_URL", "http://bad host");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("d/s", "main"), "http://bad host/datasets/d/s/resolve/main");
    try {
        ModelRegistry::resolveModel("a/b", "f", "main");
        FAIL();
    } catch (const ModelRegistry::Error& e) {
        EXPECT_EQ(e.description(), "Invalid URL construction: http://bad host/a/b/resolve/main/f");
    }
}

TEST(ModelRegistry, OverridesMatchWholeFoldersLongestFirst) {
    // Matching works on whole path segments, with the longer prefix tried first. "a/b/x/y" keeps
    // its tail after the "a/b" rule, "a/bc" only matches the "a" rule, and "ab" matches no rule.
    ModelRegistry::setRepoOverrides({{"a/b", "c/d"}, {"a", "z"}});
    EXPECT_EQ(ModelRegistry::mapRepoPath("a/b"), "c/d");
    EXPECT_EQ(ModelRegistry::mapRepoPath("a/b/x/y"), "c/d/x/y");
    EXPECT_EQ(ModelRegistry::mapRepoPath("a/bc"), "z/bc");
    EXPECT_EQ(ModelRegistry::mapRepoPath("a/q"), "z/q");
    EXPECT_EQ(ModelRegistry::mapRepoPath("ab"), "ab");
    ModelRegistry::setRepoOverrides({});

    // Revision overrides use the same folder-prefix matching. With an empty table, the requested
    // revision comes back unchanged.
    ModelRegistry::setRevisionOverrides({{"a/b", "tag-2"}});
    EXPECT_EQ(ModelRegistry::mapRevision("a/b/x", "main"), "tag-2");
    EXPECT_EQ(ModelRegistry::mapRevision("a/c", "main"), "main");
    ModelRegistry::setRevisionOverrides({});
    EXPECT_EQ(ModelRegistry::mapRevision("a/b", "main"), "main");
}

TEST(ModelRegistry, AssignedBaseAddressWinsOverTheEnvironment) {
    ScopedEnv env("REGISTRY_URL", "http://env");
    // An assigned base takes precedence over REGISTRY_URL. It stays assigned after this test ends.
    ModelRegistry::setBaseURL("http://assigned");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://assigned");
}

TEST(ModelRegistry, ProxySettingsFromLowerCaseVariables) {
    // The upper-case variable is set only to show it is ignored: with both lower-case variables
    // cleared, no settings are produced.
    ScopedEnv upper("HTTPS_PROXY", "http://upper:1");
    {
        ScopedEnv https("https_proxy", std::nullopt), http("http_proxy", std::nullopt);
        EXPECT_EQ(ModelRegistry::configureProxySettings(), std::nullopt);
    }
    // CaptureFd collects stderr output until finish, so the rejection message can be checked
    // afterwards.
    quillet::test::CaptureFd err;
    ScopedEnv https("https_proxy", "http://user:pw@proxy.example:8443");
    // A value without a scheme is rejected and logged, and http stays empty. The valid https entry
    // still yields settings, reduced to host and port with the credentials dropped.
    ScopedEnv http("http_proxy", "proxy.example:3128");
    auto settings = ModelRegistry::configureProxySettings();
    std::string log = err.finish();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->https, (platform::net::ProxyEndpoint{"proxy.example", 8443}));
    EXPECT_EQ(settings->http, std::nullopt);
    EXPECT_NE(log.find("Invalid HTTP proxy URL: proxy.example:3128"), std::string::npos) << log;
    // A well-formed URL still yields nothing when the second argument is "SOCKS".
    EXPECT_EQ(ModelRegistry::parseProxyURL("http://h:1", "SOCKS"), std::nullopt);
}
