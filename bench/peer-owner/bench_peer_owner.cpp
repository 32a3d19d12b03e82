// What the owner check adds to each accepted local connection: the lookup alone on an open
// loopback connection, both ways (sock_diag, and the /proc/net/tcp fallback, whose cost grows
// with the machine's TCP sockets), beside a whole connect, accept and close without it.
#include "common/net/peer_owner.h"
#include "tests/support/tcp.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <vector>

namespace {

struct Pair {
    testsupport::Fd client, accepted;
};

Pair connectedPair(int listener, uint16_t port) {
    Pair pair;
    pair.client = testsupport::connectLoopback(port);
    pair.accepted = testsupport::Fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    return pair;
}

// Extra open connections make the socket table as large as a busy machine's.
void lookup(benchmark::State &state, long long (*find)(int)) {
    uint16_t port = 0;
    testsupport::Fd listener = testsupport::listenLoopback(port);
    std::vector<Pair> others;
    for (int64_t k = 0; k < state.range(0); ++k)
        others.push_back(connectedPair(listener.get(), port));
    Pair pair = connectedPair(listener.get(), port);
    for (auto _ : state)
        benchmark::DoNotOptimize(find(pair.accepted.get()));
}

void BM_LookupSockDiag(benchmark::State &state) {
    lookup(state, &sshhandler_peer_uid);
}
void BM_LookupProcNetTcp(benchmark::State &state) {
    lookup(state, &sshhandler_peer_uid_from_table);
}

// For scale: one connection's whole life on loopback, with and without the check.
void acceptCycle(benchmark::State &state, bool check) {
    uint16_t port = 0;
    testsupport::Fd listener = testsupport::listenLoopback(port);
    for (auto _ : state) {
        Pair pair = connectedPair(listener.get(), port);
        if (check)
            benchmark::DoNotOptimize(sshhandler_peer_uid(pair.accepted.get()));
    }
}
void BM_AcceptWithoutCheck(benchmark::State &state) {
    acceptCycle(state, false);
}
void BM_AcceptWithCheck(benchmark::State &state) {
    acceptCycle(state, true);
}

} // namespace

BENCHMARK(BM_LookupSockDiag)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupProcNetTcp)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AcceptWithoutCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AcceptWithCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
