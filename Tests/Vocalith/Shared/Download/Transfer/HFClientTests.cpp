#include <gtest/gtest.h>

#include "Support/TempDir.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"

using namespace vocalith;
using quillet::test::ScopedEnv;

namespace {

platform::net::Response withHeader(const std::string& name, const std::string& value) {
    platform::net::Response response;
    response.statusCode = 200;
    response.headers.add(name, value);
    return response;
}

std::string httpDate(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

}  // namespace

TEST(HFClient, TokenVariablesInOrderAndEmptyCounts) {
    ScopedEnv registry("REGISTRY_URL", "http://x");
    ScopedEnv a("HF_TOKEN", std::nullopt), b("HUGGING_FACE_HUB_TOKEN", std::nullopt), c("HUGGINGFACEHUB_API_TOKEN", std::nullopt);
    EXPECT_EQ(HFClient::huggingFaceToken(), std::nullopt);
    platform::net::Request request("http://x/");
    HFClient::authorize(request);
    EXPECT_FALSE(request.headers.contains("Authorization"));
    {
        ScopedEnv third("HUGGINGFACEHUB_API_TOKEN", "t3");
        EXPECT_EQ(HFClient::huggingFaceToken(), "t3");
        ScopedEnv second("HUGGING_FACE_HUB_TOKEN", "t2");
        EXPECT_EQ(HFClient::huggingFaceToken(), "t2");
        ScopedEnv first("HF_TOKEN", "");
        EXPECT_EQ(HFClient::huggingFaceToken(), "");
        HFClient::authorize(request);
        EXPECT_EQ(request.headers.value("Authorization"), "Bearer ");
    }
}

TEST(HFClient, TokenOnlyForTheHubsOrigin) {
    ScopedEnv a("HF_TOKEN", "secret"), b("HUGGING_FACE_HUB_TOKEN", std::nullopt), c("HUGGINGFACEHUB_API_TOKEN", std::nullopt);
    struct Case {
        std::string hub;
        std::string url;
        bool authorized;
    };
    const std::vector<Case> cases = {
        {"https://hub.example:8443", "https://hub.example:8443/api/models/a/b", true},
        {"https://hub.example:8443/", "HTTPS://HUB.EXAMPLE:8443/x", true},
        {"https://hub.example", "https://hub.example:443/x", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x?cursor=2", true},
        {"https://hub.example:8443", "https://hub.example/x", false},
        {"https://hub.example:8443", "http://hub.example:8443/x", false},
        {"https://hub.example:8443", "https://hub.example.evil:8443/x", false},
        {"https://hub.example:8443", "https://hub.example:8443@evil.example/x", false},
        {"https://hub.example:8443", "https://evil.example/?https://hub.example:8443", false},
        {"https://hub.example:8443", "/relative/page", false},
        {"https://hub.example", "https://hub.example:80/x", false},
    };
    for (const auto& c : cases) {
        ScopedEnv registry("REGISTRY_URL", c.hub);
        platform::net::Request request(c.url);
        HFClient::authorize(request);
        EXPECT_EQ(request.headers.contains("Authorization"), c.authorized) << c.hub << " " << c.url;
    }
}

TEST(HFClient, NextPageFromLinkHeader) {
    struct Case {
        std::string link;
        std::optional<std::string> next;
    };
    const std::vector<Case> cases = {
        {"<http://h/p1>; rel=\"prev\", <http://h/p2>; rel=\"next\"", "http://h/p2"},
        {"<http://h/p2>; REL=NEXT", "http://h/p2"},
        {"<http://h/p2>; Rel=\"Next\"", "http://h/p2"},
        {"<http://h/p2>; rel = next", std::nullopt},
        {"<http://h/p2>; rel=\"next prev\"", "http://h/p2"},
        {"<http://h/p2>; rel=\"prev next\"", "http://h/p2"},
        {"<http://h/p2>; rel=nextpage", std::nullopt},
        {"<http://h/p2>; title=\"a,b\"; rel=next", std::nullopt},
        {"<http://h/p2>; rel=\"next\"; title=x", "http://h/p2"},
        {"<http://bad host/>; rel=next", std::nullopt},
        {"no brackets; rel=next", std::nullopt},
    };
    for (const auto& c : cases) {
        auto next = HFClient::nextPageURL(withHeader("Link", c.link));
        EXPECT_EQ(next ? std::optional<std::string>(next->absoluteString()) : std::nullopt, c.next) << c.link;
    }
    EXPECT_EQ(HFClient::nextPageURL(platform::net::Response{}), std::nullopt);
}

TEST(HFClient, HtmlSniffingAndJsonCheck) {
    EXPECT_TRUE(HFClient::looksLikeHTML("\n\n  <!DOCTYPE html><html>"));
    EXPECT_TRUE(HFClient::looksLikeHTML("<HTML>"));
    EXPECT_TRUE(HFClient::looksLikeHTML("\xC2\xA0<?xml version=\"1.0\"?>"));
    EXPECT_FALSE(HFClient::looksLikeHTML("<head>..."));
    EXPECT_FALSE(HFClient::looksLikeHTML(std::string(600, ' ') + "<html>"));  // beyond the sniffed bytes
    EXPECT_FALSE(HFClient::looksLikeHTML("\xFF<html>"));

    try {
        HFClient::validateJSONResponse("  <head>" + std::string(200, 'x'), "a/b");
        FAIL() << "markup accepted as JSON";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::htmlErrorResponse);
        EXPECT_EQ(error.snippet(), "<head>" + std::string(94, 'x'));
        EXPECT_EQ(error.path(), "a/b");
    }
    EXPECT_NO_THROW(HFClient::validateJSONResponse("", "p"));
    EXPECT_NO_THROW(HFClient::validateJSONResponse("[{\"path\": \"a\"}]", "p"));
    // JSON whose first 512 bytes end inside a multi-byte character: not strict UTF-8, not HTML either.
    std::string json = "[\"" + std::string(509, 'a') + "\xC3\xA9\"]";
    EXPECT_NO_THROW(HFClient::validateJSONResponse(json, "p"));
    try {
        HFClient::validateJSONResponse("<!doctype html>\xFF", "p");
        FAIL();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.snippet(), "");
    }
}

TEST(HFClient, RetryAfterNumbersAndDates) {
    auto retry = [](const std::string& value) { return HFClient::retryAfter(withHeader("Retry-After", value)); };
    EXPECT_EQ(retry("120"), 120.0);
    EXPECT_EQ(retry("1.5"), 1.5);
    EXPECT_EQ(retry("-3"), 0.0);
    EXPECT_EQ(retry(" 120"), std::nullopt);
    EXPECT_EQ(retry("soon"), std::nullopt);
    EXPECT_EQ(retry(httpDate(std::chrono::system_clock::now() - std::chrono::hours(1))), 0.0);
    auto ahead = retry(httpDate(std::chrono::system_clock::now() + std::chrono::seconds(30)));
    ASSERT_TRUE(ahead);
    EXPECT_NEAR(*ahead, 30.0, 2.0);
    EXPECT_EQ(HFClient::retryAfter(platform::net::Response{}), std::nullopt);
}
