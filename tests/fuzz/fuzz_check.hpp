#pragma once
// The fuzz targets' property check: ends the run, naming the line of the
// property that failed.
#include <cstdio>
#include <cstdlib>

#define check(ok)                                                           \
    do {                                                                    \
        if (!(ok)) {                                                        \
            std::fprintf(stderr, "property failed at line %d\n", __LINE__); \
            std::abort();                                                   \
        }                                                                   \
    } while (false)
