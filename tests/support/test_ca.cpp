/*
 * Builds a short-lived CA and one server certificate by running openssl through the shell in a new
 * temporary directory. The constructor does all the work in sequence, each command reading files
 * that earlier steps wrote, and throws at the first failure. The accessors then only read files
 * from that directory, so they work only while the object lives.
 */
#include "test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace keldmarch_test {
namespace {

// Output is discarded, so the exception text with the command is all that a failure shows; running
// that command by hand brings back openssl's own message.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("test CA command failed: " + command);
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TestCa::TestCa(std::vector<std::string> server_names) {
    // mkdtemp replaces the six X in place, so it needs this writable string, which afterwards
    // holds the real path.
    std::string templ = (std::filesystem::temp_directory_path() / "keldmarch-ca-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    std::string names;
    for (const auto& n : server_names) names += (names.empty() ? "" : ",") + n;
    {
        // The inner block closes the stream, so the file is fully written before openssl reads it.
        std::ofstream ext(dir_ / "server.ext");
        ext << "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n";
        if (!names.empty()) ext << "subjectAltName=" << names << "\n";
    }
    // The quotes keep a temporary path with spaces together as one shell word.
    const std::string d = "'" + dir_.string() + "'";
    // -nodes leaves the key without a passphrase; otherwise openssl would ask for one and the test
    // could not run unattended.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj '/CN=Keldmarch Test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
        d + "/ca.key -out " + d + "/ca.pem");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=keldmarch test "
        "server'"
        " -keyout " +
        d + "/server.key -out " + d + "/server.csr");
    // The extensions come from server.ext at signing, since the request carries none.
    // -CAcreateserial makes the serial number file, which a new CA lacks.
    run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem");
}

TestCa::~TestCa() {
    // The error_code form does not throw on a failed removal, which matters because an exception
    // leaving a destructor ends the process.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string TestCa::ca_pem() const {
    return read_file(ca_file());
}
std::string TestCa::server_cert_pem() const {
    return read_file(server_cert_file());
}

}  // namespace keldmarch_test
