// keldmarch-mail: the webmail gateway process.
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string>
#include <vector>

#include "core/http/runtime.hpp"
#include "startup/startup.hpp"

int main(int argc, char** argv) {
    using namespace keldmarch_mail;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

#if defined(__GLIBC__)
    // A message list is parsed, converted and written through buffers of a
    // few hundred kilobytes each. With glibc's defaults those come from
    // fresh mappings (or the freed heap is trimmed) and every request faults
    // its pages in again; kept in the heap they are reused. Request bodies
    // of megabytes get mappings of their own, handed back as they are let go:
    // kept, they would stay in the heap of each loop thread that read one,
    // and bodies read on the different loops would add up far past the
    // memory that the server holds for bodies at once.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    auto runtime = Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "%s\n", runtime.error().joined().c_str());
        return 1;
    }
    Result<void> ended = (*runtime)->block_on(run_startup(**runtime, std::move(args)));
    if (ended) return 0;
    const std::string text = "Error: " + ended.error().describe() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    // Worker threads may still hold coroutines bound to the runtime; leave at once.
    std::_Exit(1);
}
