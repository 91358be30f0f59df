#pragma once
// A throw-away certificate authority for TLS tests, made with the `openssl`
// command in a temporary directory that is removed again on destruction:
// ca.pem (the CA certificate), server.pem / server.key (a server certificate
// it signed, by default for 127.0.0.1 and localhost).
#include <filesystem>
#include <string>
#include <vector>

namespace keldmarch_test {

class TestCa {
  public:
    // Subject alternative names in openssl's notation ("IP:127.0.0.1", "DNS:localhost").
    explicit TestCa(std::vector<std::string> server_names = {"IP:127.0.0.1", "DNS:localhost"});
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
    std::filesystem::path server_cert_file() const { return dir_ / "server.pem"; }
    std::filesystem::path server_key_file() const { return dir_ / "server.key"; }
    // The PEM text of the CA certificate and of the server certificate (a
    // leaf, not usable as a trust anchor).
    std::string ca_pem() const;
    std::string server_cert_pem() const;

  private:
    std::filesystem::path dir_;
};

// The whole content of a file.
std::string read_file(const std::filesystem::path& path);

}  // namespace keldmarch_test
