/*
 * Reads a secret file in chunks, checks that it is UTF-8 and returns it without its trailing line
 * ends. The text passes only through the chunk, which is overwritten after the loop or on a read
 * error, and through SecretString buffers, which wipe themselves.
 */
#include "core/secret_file.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/text.hpp"

namespace keldmarch_mail {
namespace {

Error os_error(int code) {
    return Error(std::generic_category().message(code) + " (os error " + std::to_string(code) +
                 ")");
}

// Owns the descriptor, so each return path closes it.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

Result<SecretString> read_secret_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error(errno));

    // SecretString wipes its old buffer whenever it grows, and the chunk is
    // wiped after every read, so no copy of the text is left in freed memory.
    SecretString raw;
    std::array<char, 4096> chunk;
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
        if (got < 0) {
            // A signal interrupted the read before any data came; try again.
            if (errno == EINTR) continue;
            // Saved first, because later calls may change errno.
            const int code = errno;
            OPENSSL_cleanse(chunk.data(), chunk.size());
            return std::unexpected(os_error(code));
        }
        if (got == 0) break;
        raw.append(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    }
    OPENSSL_cleanse(chunk.data(), chunk.size());

    if (!valid_utf8(raw.view())) return fail("stream did not contain valid UTF-8");
    // A view into `raw`: trimming copies nothing, and the result is copied out before `raw` is
    // destroyed. An empty file gives an empty secret.
    std::string_view text = raw.view();
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return SecretString(text);
}

}  // namespace keldmarch_mail
