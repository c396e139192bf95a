// What only the WinHTTP client has: its error mapping, its own URL parser's
// edge cases, its handling of a CA file, and the per-host connection limit it
// keeps itself.

#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "tavrin/platform/http_client.h"
#include "tavrin/platform/windows/winhttp_errors.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;
using Code = UrlError::Code;

TEST(WinHttpErrorsTest, EachKindOfFailureHasItsCode) {
    const std::pair<DWORD, Code> cases[] = {
        {ERROR_WINHTTP_NAME_NOT_RESOLVED, Code::cannotFindHost},
        {ERROR_WINHTTP_CANNOT_CONNECT, Code::cannotConnectToHost},
        {ERROR_WINHTTP_TIMEOUT, Code::timedOut},
        {ERROR_WINHTTP_SECURE_FAILURE, Code::secureConnectionFailed},
        {ERROR_WINHTTP_SECURE_INVALID_CA, Code::secureConnectionFailed},
        {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, Code::secureConnectionFailed},
        {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, Code::secureConnectionFailed},
        {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, Code::secureConnectionFailed},
        {ERROR_WINHTTP_CONNECTION_ERROR, Code::networkConnectionLost},
        {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, Code::badServerResponse},
        {ERROR_WINHTTP_HEADER_NOT_FOUND, Code::badServerResponse},
        {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, Code::unsupportedURL},
        {ERROR_WINHTTP_INVALID_URL, Code::badURL},
        {ERROR_WINHTTP_OPERATION_CANCELLED, Code::cancelled},
        {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, Code::responseTooLarge},
        {ERROR_NETWORK_UNREACHABLE, Code::notConnectedToInternet},
        {ERROR_WINHTTP_INTERNAL_ERROR, Code::unknown},
        {ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, Code::unknown},
        {0xDEADu, Code::unknown},
    };
    for (const auto& [error, code] : cases)
        EXPECT_EQ(UrlError::name(detail::urlErrorCodeFromWinHttp(error)), std::string(UrlError::name(code))) << error;
}

TEST(WinHttpErrorsTest, ErrorsCarryTheCodesNameAndTheSystemsText) {
    const UrlError refused = detail::urlErrorFromWinHttp(ERROR_WINHTTP_CANNOT_CONNECT);
    EXPECT_EQ(refused.code(), Code::cannotConnectToHost);
    EXPECT_EQ(refused.reason(), "ERROR_WINHTTP_CANNOT_CONNECT");
    EXPECT_STREQ(refused.what(), "Could not connect to the server. (WinHTTP: ERROR_WINHTTP_CANNOT_CONNECT)");
    EXPECT_FALSE(refused.detail().empty());
    EXPECT_EQ(refused.detail().find('\n'), std::string::npos) << "line break of the system message kept";

    const UrlError timedOut = detail::urlErrorFromWinHttp(ERROR_WINHTTP_TIMEOUT, "request took over 300 ms");
    EXPECT_NE(timedOut.detail().find("request took over 300 ms"), std::string::npos) << timedOut.detail();
    EXPECT_EQ(detail::winHttpErrorName(0xDEADu), "error 57005");
    EXPECT_EQ(detail::urlErrorFromWinHttp(0xDEADu).reason(), "error 57005");
}

TEST(WinHttpErrorsTest, SecureFailureFlagsAreNamed) {
    EXPECT_EQ(detail::secureFailureText(0), "");
    EXPECT_EQ(detail::secureFailureText(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA |
                                        WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID),
              "untrusted certificate authority, certificate for another host name");
    EXPECT_EQ(detail::secureFailureText(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID),
              "certificate expired or not yet valid");
}

// The parser is this client's own: what it keeps of a URL is what WinHTTP is
// given.
TEST(WinHttpUrlTest, ParserKeepsHostPortPathAndQuery) {
    struct Case {
        const char* text;
        const char* host;
        std::optional<int> port;
        const char* path;
        std::optional<std::string> query;
    };
    for (const Case& c : {
             Case{"http://user:secret@example.com:81/x?y#z", "example.com", 81, "/x", "y"},
             Case{"http://example.com/a/./b/../c", "example.com", std::nullopt, "/a/c", std::nullopt},
             Case{"http://example.com/..", "example.com", std::nullopt, "/", std::nullopt},
             Case{"http://example.com?q", "example.com", std::nullopt, "/", "q"},
             Case{"http://example.com:00080/", "example.com", 80, "/", std::nullopt},
             Case{"http://example.com:/p", "example.com", std::nullopt, "/p", std::nullopt},
             Case{"http://[fe80::1]:65535/%20?a=%20", "fe80::1", 65535, "/%20", "a=%20"},
             Case{"http://h/a?b?c", "h", std::nullopt, "/a", "b?c"},
         }) {
        const auto url = Url::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
        EXPECT_EQ(url->query, c.query) << c.text;
        EXPECT_EQ(url->text, c.text);
    }
    for (const char* text :
         {"http://example.com:0/", "http://example.com:65536/", "http://[::1/", "http://[::1]x/", "http://h@/",
          "http:/h", "1http://h/", "http://h/\xc3\xa9", "http://h/a\tb", "http://ex%zzample.com/"})
        EXPECT_FALSE(Url::parse(text)) << text;
}

HttpResponse await(std::future<HttpResponse>&& future) {
    if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("request did not complete");
    return future.get();
}

// A CA file that cannot be used fails https requests (and only them) before
// any connection is made, rather than falling back to the system's store.
TEST(WinHttpClientTest, AnUnusableCaFileFailsHttpsRequests) {
    testing::TempDir dir;
    const auto empty = dir.path() / "empty.pem";
    std::ofstream(empty) << "no certificate here\n";
    testing::RawTcpServer silent;
    for (const auto& file : {empty, dir.path() / "missing.pem"}) {
        WinHttpClient::Options options;
        options.caFile = file.string();
        WinHttpClient client(options);
        try {
            // Refused before connecting: the server never sees the client.
            await(client.get("https://" + silent.baseUrl().substr(std::string("http://").size()) + "/"));
            ADD_FAILURE() << file << ": request succeeded";
        } catch (const UrlError& error) {
            EXPECT_EQ(error.code(), Code::secureConnectionFailed) << error.what();
            EXPECT_NE(error.detail().find(file.string()), std::string::npos) << error.detail();
        }
    }
    EXPECT_FALSE(silent.waitForConnections(1, 0ms));
}

// The client holds requests past the per-host limit itself: a server that
// never answers sees at most that many connections, however many are sent.
TEST(WinHttpClientTest, NoMoreConnectionsToOneHostThanTheLimit) {
    testing::RawTcpServer silent;
    WinHttpClient::Options options;
    options.maxConnectionsPerHost = 2;
    WinHttpClient client(options);
    std::vector<std::future<HttpResponse>> sent;
    // Timeouts far beyond the test, so no request ends and frees a
    // connection while the count is taken, however busy the machine.
    for (int i = 0; i < 6; ++i) sent.push_back(client.get(silent.baseUrl() + "/" + std::to_string(i), {}, 120));
    ASSERT_TRUE(silent.waitForConnections(2));
    std::this_thread::sleep_for(300ms);  // room for a third connection, were one opened
    EXPECT_EQ(silent.received().size(), 2u);
    client.shutdown();
    for (auto& future : sent) {
        try {
            await(std::move(future));
            ADD_FAILURE() << "a silent server answered";
        } catch (const UrlError& error) {
            EXPECT_EQ(error.code(), Code::cancelled) << error.what();
        }
    }
}

}  // namespace
}  // namespace tavrin::platform
