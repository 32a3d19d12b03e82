//   build/release/bin/bench_service_list [google-benchmark options]
// Feeds N service entries and "END" through the management protocol in 32 KiB chunks, as the
// management loop reads them from its channel, until message 502.
#include "common/mgt/mgt_protocol.h"
#include "common/runtime/runtime.h"
#include "tests/support/service_list.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>

namespace {

// Builds one text stream of service entries and times how long the protocol takes to consume it.
// Each iteration resets the protocol, puts it in the service list state and feeds the stream in
// slices. The callback runs during that feeding and sets listed, which is checked afterwards.
constexpr size_t kChunk = 32768; // what the management loop reads at once

// The name's length precedes it, zero-padded to 12 digits, and must follow the number: service7
// gives 000000000008, service12 gives 000000000009.
std::string entry(int i) {
    const std::string name = "service" + std::to_string(i);
    char out[256];
    snprintf(out, sizeof out,
             "00000004004name%012zu%s004type000000000004http009remote_ip00000000000910.0.0.10"
             "011remote_port00000000000280\r\n",
             name.size(), name.c_str());
    return out;
}

bool listed = false;

int onMessage(sshhandler_callback_passover_struct *message) {
    listed = listed || message->type == SSHHANDLER_MSG_SERVICELIST;
    sshhandler_callback_passover_free(message);
    return 0;
}

void listServices(benchmark::State &state) {
    std::string stream;
    for (int i = 0; i < state.range(0); ++i)
        stream += entry(i);
    stream += "END\r\n";
    sshhandler_start_data_struct start;
    start.callback = onMessage;
    sshhandler_start_data.store(&start);
    for (auto _ : state) {
        sshhandler_mgt_protocol_reset({});
        sshhandler_mgt_state = SSHHANDLER_MGT_SERVICELIST;
        listed = false;
        for (size_t at = 0; at < stream.size(); at += kChunk) {
            // The last slice is shorter, and an entry may straddle two slices.
            const size_t length = std::min(kChunk, stream.size() - at);
            sshhandler_mgt_channel_data(stream.data() + at, static_cast<long>(length), false);
        }
        if (!listed)
            state.SkipWithError("no message 502");
        // Freeing the list is kept out of the time, yet needed before the next iteration builds
        // another.
        state.PauseTiming();
        testsupport::freeServiceList();
        state.ResumeTiming();
    }
    // start is a local, so the global must let go of it before return.
    sshhandler_start_data.store(nullptr);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(listServices)->Arg(1000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
