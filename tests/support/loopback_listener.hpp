#pragma once
// A listening TCP socket on 127.0.0.1 at a free port, for the tests' servers
// on plain sockets.
#include <cstdint>

namespace keldmarch_test {

struct LoopbackListener {
    int fd = -1;  // owned by the caller
    std::uint16_t port = 0;
};

// Throws std::runtime_error naming `who` when the socket cannot listen.
LoopbackListener listen_on_loopback(const char* who, int backlog = 8);

}  // namespace keldmarch_test
