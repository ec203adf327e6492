#include "tls_test_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace kestova::test {
namespace {

// A zero status from system means the shell ran the command and it exited with success. All output
// is discarded.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Makes a key and a leaf certificate for `san` signed by `ca` (or self-signed when ca is empty).
bool make_leaf(const std::string& dir, const std::string& name, const std::string& san, const std::string& ca) {
  const std::string key = dir + "/" + name + ".key";
  const std::string pem = dir + "/" + name + ".pem";
  return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
             " -addext subjectAltName=" + san + " -addext basicConstraints=critical,CA:FALSE -keyout " + key +
             " -out " + pem + " -CA " + dir + "/" + ca + ".pem -CAkey " + dir + "/" + ca + ".key");
}

bool make_root(const std::string& dir, const std::string& name) {
  return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
             " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
             dir + "/" + name + ".key -out " + dir + "/" + name + ".pem");
}

bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

TestPki make_test_pki() {
  char pattern[] = "/tmp/kestova-pki-XXXXXX";
  TestPki pki;
  if (::mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return pki;
  }
  pki.dir = pattern;
  // The && chain stops at the first failing command. The paths below are filled in even then, so
  // callers get names of files that may not exist.
  const bool ok = make_root(pki.dir, "test-root") && make_root(pki.dir, "other-root") &&
                  make_leaf(pki.dir, "server", "IP:127.0.0.1", "test-root") &&
                  make_leaf(pki.dir, "wrong-name", "DNS:wrong-name.invalid", "test-root") &&
                  make_leaf(pki.dir, "untrusted", "IP:127.0.0.1", "other-root");
  EXPECT_TRUE(ok) << "openssl could not make the test certificates";
  pki.ca_pem = pki.dir + "/test-root.pem";
  pki.server_pem = pki.dir + "/server.pem";
  pki.server_key = pki.dir + "/server.key";
  pki.wrong_name_pem = pki.dir + "/wrong-name.pem";
  pki.wrong_name_key = pki.dir + "/wrong-name.key";
  pki.untrusted_pem = pki.dir + "/untrusted.pem";
  pki.untrusted_key = pki.dir + "/untrusted.key";
  return pki;
}

void remove_test_pki(const TestPki& pki) {
  if (!pki.dir.empty()) std::filesystem::remove_all(pki.dir);
}

TlsTestServer::TlsTestServer(const std::string& cert_pem, const std::string& key_pem, Mode mode,
                             std::size_t body_size)
    : mode_(mode), body_size_(body_size) {
  // A client that hangs up mid-body must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, cert_pem.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, key_pem.c_str(), SSL_FILETYPE_PEM), 1);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so bind takes a free port from the kernel; getsockname reads it back
  // into port_.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listen_fd_, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The thread starts last, so serve() sees the context, the socket and port_ already set; the
  // redirect answer needs port_.
  thread_ = std::thread(&TlsTestServer::serve, this);
}

TlsTestServer::~TlsTestServer() {
  // serve() re-checks stop_ after each 20 ms poll. handle() loops check it too, so join waits at
  // most for a read in progress, which the 5 s receive timeout bounds.
  stop_.store(true);
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<std::string> TlsTestServer::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void TlsTestServer::serve() {
  while (!stop_.load()) {
    if (!wait_readable(listen_fd_, 20)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so failed handshakes are included.
    connections_.fetch_add(1);
    // Connections are served one after another. Others wait in the listen backlog of 8 until this
    // one closes.
    handle(fd);
    ::close(fd);
  }
}

void TlsTestServer::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The OpenSSL error queue is cleared so stale errors from a refused handshake do not show up in
  // later calls on this thread.
  if (SSL_accept(ssl) != 1) {
    failed_handshakes_.fetch_add(1);
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buffer[4096];
  // Reads until the blank line that ends the head, or until 64 KiB is exceeded. Body bytes that
  // arrive in the same read stay in the recorded head.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (!head.empty()) {
    std::lock_guard lock(mutex_);
    heads_.push_back(head);
  }
  std::string answer;
  switch (mode_) {
    case Mode::answer: {
      // The body is sent in 16384-byte chunks of 'v'. Example: body_size 40000 goes out as 16384 +
      // 16384 + 7232.
      answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body_size_) + "\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      const std::string chunk(16384, 'v');
      for (std::size_t sent = 0; sent < body_size_ && !stop_.load();) {
        const std::size_t piece = std::min(chunk.size(), body_size_ - sent);
        // A client that hangs up makes the write fail and ends the body. SIGPIPE is ignored, so
        // this does not kill the process.
        if (SSL_write(ssl, chunk.data(), static_cast<int>(piece)) <= 0) break;
        sent += piece;
      }
      break;
    }
    case Mode::redirect:
      // Points back at this same server under another path, so a client that follows the redirect
      // connects here again.
      answer = "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:" + std::to_string(port_) +
               "/elsewhere.json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      break;
    case Mode::silent:
      // Holds the connection until the client gives up or the test ends.
      while (!stop_.load()) {
        // Data from the client is read and discarded. A read of zero or less means the client
        // closed, which ends the hold.
        if (wait_readable(fd, 20)) {
          if (SSL_read(ssl, buffer, sizeof buffer) <= 0) break;
        }
      }
      break;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace kestova::test
