// kyo_authd [-s SOCKET] [-u UID] [REPLY...]: the stand-in authentication
// service for by-hand tries (pamtester). REPLY is ok, refused, garbage,
// split, delayed, closed, trickle or trickle_silent, one per connection, the
// last repeating. Runs until interrupted.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kyo_authd.h"

int main(int argc, char **argv) {
    kyo::authd::Options options;
    options.script.clear();
    int c;
    while ((c = ::getopt(argc, argv, "s:u:")) != -1) {
        if (c == 's') {
            options.path = optarg;
        } else if (c == 'u') {
            options.uid = static_cast<uid_t>(std::strtoul(optarg, nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: %s [-s SOCKET] [-u UID] [REPLY...]\n", argv[0]);
            return 2;
        }
    }
    for (int i = optind; i < argc; ++i) {
        kyo::authd::Reply r;
        if (!kyo::authd::parse_reply(argv[i], &r)) {
            std::fprintf(stderr, "%s: unknown reply %s\n", argv[0], argv[i]);
            return 2;
        }
        options.script.push_back(r);
    }
    return kyo::authd::serve(options, -1, -1, -1);
}
