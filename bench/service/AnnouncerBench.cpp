// The announcer's share of start-up and shut-down: from qelsysapiInit to the
// registration reaching the DNS-SD daemon (the tests' recording daemon, a
// locator that answers at once), and qelsysapiFinalize in each state the
// announcer can be in. Every iteration loads the plug-in afresh; only the
// entry point itself is timed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "foundation/osdep/Socket.h"
#include "service/FakeDnsSd.h"
#include "service/PluginHost.h"

namespace {

using qel::testing::Announcer;
using qel::testing::DefaultDeviceModel;
using qel::testing::DnsSdDaemon;
using qel::testing::PluginHost;
using qel::testing::RuntimeVariant;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void InitToRegistration(benchmark::State& state) {
    const std::string model = DefaultDeviceModel();
    for (auto _ : state) {
        // The host's wait for the announcer ends when the daemon sees the call.
        const auto start = Clock::now();
        PluginHost host(RuntimeVariant::kAll, model);
        state.SetIterationTime(Since(start));
    }
}
BENCHMARK(InitToRegistration)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

enum class State { kFinished, kWaitingForLocator, kWaitingForReply, kStuckInDnsSd };

void FinalizeWhile(benchmark::State& state) {
    const auto announcer = static_cast<State>(state.range(0));
    const std::string model = DefaultDeviceModel();
    const DnsSdDaemon daemon = announcer == State::kWaitingForReply ? DnsSdDaemon::kSilent
                              : announcer == State::kStuckInDnsSd  ? DnsSdDaemon::kStuck
                                                                   : DnsSdDaemon::kAccepts;
    qel::fnd::osdep::Socket silent;
    if (!silent.Create() || !silent.Bind(0)) state.SkipWithError("no listening socket");
    const std::string silentPort = std::to_string(silent.localPort);
    for (auto _ : state) {
        qel::testing::SetDnsSdDaemon(daemon);  // a stuck daemon is stuck again
        std::optional<PluginHost> host;
        if (announcer == State::kWaitingForLocator) {
            setenv("QELLOCATORPORT", silentPort.c_str(), 1);
            host.emplace(RuntimeVariant::kAll, model, Announcer::kAsSetUp);
            silent.WaitReadable(10000);  // the announcer's probe is on its way
        } else {
            host.emplace(RuntimeVariant::kAll, model);
        }
        if (announcer == State::kFinished)
            while (qel::testing::AnnouncerThreadRuns()) benchmark::DoNotOptimize(Clock::now());
        const auto start = Clock::now();
        host->Finalize();
        state.SetIterationTime(Since(start));
        if (announcer == State::kStuckInDnsSd) qel::testing::UnblockDnsSd();
        qel::testing::WaitForDnsSdWithdrawals(10000);
        // Drains the silent locator's backlog for the next round.
        while (auto accepted = silent.Accept(0)) {
        }
    }
    unsetenv("QELLOCATORPORT");
    qel::testing::SetDnsSdDaemon(DnsSdDaemon::kAccepts);
}
BENCHMARK(FinalizeWhile)
    ->ArgName("state")
    ->Arg(static_cast<int>(State::kFinished))
    ->Arg(static_cast<int>(State::kWaitingForLocator))
    ->Arg(static_cast<int>(State::kWaitingForReply))
    ->Arg(static_cast<int>(State::kStuckInDnsSd))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
