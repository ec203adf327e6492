// A one-connection-at-a-time HTTPS server on 127.0.0.1 for the version
// request tests, and a throw-away certificate authority made with the openssl
// command. The server records every request head it reads and every failed
// handshake, and answers as its mode says.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestova::test {

// Files written by make_test_pki() into a fresh temporary directory.
struct TestPki {
  std::string dir;
  std::string ca_pem;            // trusted root handed to the client
  std::string server_pem;        // leaf for IP 127.0.0.1, signed by ca_pem
  std::string server_key;
  std::string wrong_name_pem;    // leaf for DNS "wrong-name.invalid", signed by ca_pem
  std::string wrong_name_key;
  std::string untrusted_pem;     // leaf for IP 127.0.0.1, signed by another root
  std::string untrusted_key;
};
TestPki make_test_pki();  // fails the calling test when openssl fails
void remove_test_pki(const TestPki& pki);

class TlsTestServer {
 public:
  enum class Mode {
    answer,    // 200 with `body_size` bytes of body
    redirect,  // 302 to https://127.0.0.1:<port>/elsewhere.json
    silent,    // reads the request, then never answers
  };

  TlsTestServer(const std::string& cert_pem, const std::string& key_pem, Mode mode, std::size_t body_size = 0);
  ~TlsTestServer();

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> request_heads() const;  // only connections that sent bytes after the handshake
  int connections() const { return connections_.load(); }
  int failed_handshakes() const { return failed_handshakes_.load(); }

 private:
  void serve();
  void handle(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  Mode mode_;
  std::size_t body_size_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> failed_handshakes_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace kestova::test
