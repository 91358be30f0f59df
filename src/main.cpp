// keldmarch-mail: the webmail gateway process.
#include <cstdio>

int main() {
    std::fputs("Error: the gateway is not assembled yet\n", stderr);
    return 1;
}
