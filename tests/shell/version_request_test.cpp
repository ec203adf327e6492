// Start-up version request against an HTTPS server of our own on 127.0.0.1
// whose certificates come from a throw-away root handed to the client.
// Durations are checked against a target and a fault bound
// (starvation_probe.h), so a busy machine skips rather than fails.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "starvation_probe.h"
#include "tls_test_server.h"
#include "version_request.h"

namespace kestova {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::expect_duration_within;
using test::StarvationProbe;
using test::TlsTestServer;

class VersionRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Nothing may reach a proxy: the requests are for loopback only.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"}) ::unsetenv(name);
    pki_ = test::make_test_pki();
  }
  static void TearDownTestSuite() { test::remove_test_pki(pki_); }

  VersionRequestSettings settings_for(const TlsTestServer& server) const {
    return VersionRequestSettings{server.endpoint(), pki_.ca_pem, std::chrono::milliseconds(3000)};
  }

  // Runs one request to its end and returns how long that took.
  static Clock::duration run_to_end(VersionRequest& request, const VersionRequestSettings& settings) {
    const auto begin = Clock::now();
    request.start(settings, "0.1.0~quillon.qa5");
    while (!request.result().has_value() && Clock::now() - begin < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto took = Clock::now() - begin;
    EXPECT_TRUE(request.wait_finished(10s));
    return took;
  }

  static test::TestPki pki_;
};
test::TestPki VersionRequestTest::pki_;

TEST(VersionRequestText, UserAgentAndUrl) {
  EXPECT_EQ(version_user_agent("0.1.0~quillon.qa5"), "KestovaQuillon/0.1.0~quillon.qa5 (macOS; arm64)");
  EXPECT_EQ(version_request_url("versions.example:8443"), "https://versions.example:8443/versions.json");
}

// The request line, Host and User-Agent are exact; no query, cookie or
// credential travels; the answer is counted and dropped.
TEST_F(VersionRequestTest, SendsExactlyTheAnnouncement) {
  TlsTestServer server(pki_.server_pem, pki_.server_key, TlsTestServer::Mode::answer, 321);
  VersionRequest request;
  run_to_end(request, settings_for(server));
  EXPECT_EQ(request.result(), CURLE_OK);
  EXPECT_EQ(request.received(), 321u);
  ASSERT_EQ(server.request_heads().size(), 1u);
  const std::string head = server.request_heads()[0];
  EXPECT_TRUE(head.starts_with("GET /versions.json HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nHost: " + server.endpoint() + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: KestovaQuillon/0.1.0~quillon.qa5 (macOS; arm64)\r\n"), std::string::npos)
      << head;
  for (const char* absent : {"?", "Cookie", "cookie", "Authorization", "authorization"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(head.find(absent), std::string::npos) << head;
  }
}

// A redirect ends the request: the server sees one request, never the second.
TEST_F(VersionRequestTest, RedirectIsNotFollowed) {
  TlsTestServer server(pki_.server_pem, pki_.server_key, TlsTestServer::Mode::redirect);
  VersionRequest request;
  run_to_end(request, settings_for(server));
  EXPECT_EQ(request.result(), CURLE_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(server.request_heads().size(), 1u);
  EXPECT_TRUE(server.request_heads()[0].starts_with("GET /versions.json ")) << server.request_heads()[0];
  EXPECT_EQ(server.connections(), 1);
}

// The body cap: exactly the limit is accepted whole; past it the transfer is
// ended at the chunk that would cross it, with at most the limit accepted.
TEST_F(VersionRequestTest, BodyIsCappedAtTheLimit) {
  struct Case {
    std::size_t body;
    CURLcode code;
  };
  for (const Case& c : {Case{65536, CURLE_OK}, Case{65537, CURLE_WRITE_ERROR}, Case{1 << 20, CURLE_WRITE_ERROR}}) {
    SCOPED_TRACE(c.body);
    TlsTestServer server(pki_.server_pem, pki_.server_key, TlsTestServer::Mode::answer, c.body);
    VersionRequest request;
    run_to_end(request, settings_for(server));
    EXPECT_EQ(request.result(), c.code);
    EXPECT_LE(request.received(), kVersionBodyLimit);
    if (c.code == CURLE_OK) {
      EXPECT_EQ(request.received(), c.body);
    }
  }
}

// A server that never answers is given up after the 3 s limit; the call that
// starts the request returns at once all the same.
TEST_F(VersionRequestTest, SilentServerIsGivenUpAfterThreeSeconds) {
  TlsTestServer server(pki_.server_pem, pki_.server_key, TlsTestServer::Mode::silent);
  VersionRequest request;
  StarvationProbe probe;
  const auto begin = Clock::now();
  request.start(settings_for(server), "0.1.0~quillon.qa5");
  const auto started = Clock::now() - begin;
  while (!request.result().has_value() && Clock::now() - begin < 10s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto took = Clock::now() - begin;
  EXPECT_TRUE(request.wait_finished(10s));
  EXPECT_EQ(request.result(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_EQ(server.request_heads().size(), 1u);
  // Waiting on the transfer would take its 3 s; never giving up, the 10 s bound.
  expect_duration_within("start", started, 200ms, 2500ms, probe);
  expect_duration_within("the request", took, 4500ms, 9500ms, probe);
}

// At exit the transfer in progress is abandoned: the call returns at once,
// and the transfer ends within moments (not at its 3 s limit), whether it
// waits for the answer or is still in the handshake: the exit, and the
// engine's stop before it, never wait on the transfer.
TEST_F(VersionRequestTest, AbandonAtExitReturnsAtOnceAndEndsTheTransfer) {
  TlsTestServer silent(pki_.server_pem, pki_.server_key, TlsTestServer::Mode::silent);
  // A listener that never accepts: the kernel completes the connection and
  // the TLS handshake then waits for a server that never speaks.
  const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(mute, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(mute, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string mute_endpoint = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  struct Case {
    const char* name;
    std::string endpoint;
    bool wait_for_request;  // abandon once the server has read the request
  };
  const Case cases[] = {
      {"waiting for the answer", silent.endpoint(), true},
      {"in the handshake", mute_endpoint, false},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const std::size_t heads = silent.request_heads().size();
      VersionRequest request;
      request.start(VersionRequestSettings{c.endpoint, pki_.ca_pem, std::chrono::milliseconds(3000)},
                    "0.1.0~quillon.qa5");
      const auto waited = Clock::now();
      if (c.wait_for_request) {
        while (silent.request_heads().size() == heads && Clock::now() - waited < 3s) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(silent.request_heads().size(), heads + 1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + 200 * round));
      StarvationProbe probe;
      const auto begin = Clock::now();
      request.abandon();
      const auto returned = Clock::now() - begin;
      EXPECT_TRUE(request.wait_finished(10s));
      const auto ended = Clock::now() - begin;
      EXPECT_EQ(request.result(), CURLE_ABORTED_BY_CALLBACK);
      const auto again = Clock::now();
      request.abandon();  // a second call changes nothing
      const auto returned_again = Clock::now() - again;
      // Waiting for the transfer would take up to its 1 s poll or its 3 s limit.
      expect_duration_within("abandon", returned, 50ms, 900ms, probe);
      expect_duration_within("the second abandon", returned_again, 50ms, 900ms, probe);
      expect_duration_within("the transfer's end", ended, 300ms, 2500ms, probe);
    }
  }
  ::close(mute);
}

// A request whose object goes first (the application's exit) ends on its
// own thread all the same: its connection to the silent server is closed
// at once, so the server, which serves one connection at a time, reads the
// next request long before the abandoned one's 3 s limit.
TEST_F(VersionRequestTest, AbandonedTransferOutlivesItsObject) {
  TlsTestServer silent(pki_.server_pem, pki_.server_key, TlsTestServer::Mode::silent);
  const auto settings = settings_for(silent);
  auto first = std::make_unique<VersionRequest>();
  first->start(settings, "0.1.0~quillon.qa5");
  const auto waited = Clock::now();
  while (silent.request_heads().empty() && Clock::now() - waited < 3s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(silent.request_heads().size(), 1u);
  StarvationProbe probe;
  const auto begin = Clock::now();
  first.reset();
  VersionRequest second;
  second.start(settings, "0.1.0~quillon.qa5");
  while (silent.request_heads().size() < 2 && Clock::now() - begin < 10s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto took = Clock::now() - begin;
  ASSERT_EQ(silent.request_heads().size(), 2u);
  second.abandon();
  EXPECT_TRUE(second.wait_finished(10s));
  expect_duration_within("the next request's arrival", took, 1000ms, 2800ms, probe);
}

// A certificate the client cannot trust, or one for another name, ends the
// request in the handshake: the server never reads a request line.
TEST_F(VersionRequestTest, UntrustedOrWrongNameCertificateSendsNothing) {
  struct Case {
    const char* name;
    std::string pem, key;
    CURLcode code;
  };
  const Case cases[] = {
      {"untrusted root", pki_.untrusted_pem, pki_.untrusted_key, CURLE_PEER_FAILED_VERIFICATION},
      {"wrong name", pki_.wrong_name_pem, pki_.wrong_name_key, CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(c.pem, c.key, TlsTestServer::Mode::answer, 10);
    VersionRequest request;
    run_to_end(request, settings_for(server));
    EXPECT_EQ(request.result(), c.code);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(server.request_heads().empty());
    EXPECT_EQ(request.received(), 0u);
  }
}

// With no endpoint configured nothing is sent and no thread is started.
TEST_F(VersionRequestTest, EmptyEndpointSendsNothing) {
  TlsTestServer server(pki_.server_pem, pki_.server_key, TlsTestServer::Mode::answer, 10);
  VersionRequest request;
  request.start(VersionRequestSettings{"", pki_.ca_pem, std::chrono::milliseconds(3000)}, "0.1.0~quillon.qa5");
  EXPECT_FALSE(request.started());
  EXPECT_TRUE(request.wait_finished(0ms));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  request.abandon();
  EXPECT_FALSE(request.result().has_value());
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace kestova
