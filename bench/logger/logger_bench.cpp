// Cost per event: disabled, to the file (console off), to one live subscription.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "logger/core.hpp"

namespace mlog = morvane::log;
namespace rt = morvane::rt;
namespace fs = std::filesystem;

namespace {

struct Installed {
  explicit Installed(mlog::LoggerCore& c) : core(c) { mlog::add_sink(&core); }
  ~Installed() { mlog::remove_sink(&core); }
  mlog::LoggerCore& core;
};

mlog::TargetFilter filter() { return *mlog::target_filter_from(nullptr, nullptr, "Morvane"); }

void BM_DisabledEvent(benchmark::State& state) {
  mlog::LoggerCore core(filter(), rt::SystemClock::instance(), [](std::string_view) {});
  core.set_console_level(mlog::Level::Info);
  Installed inst(core);
  int i = 0;
  for (auto _ : state) {
    MV_DEBUG("Morvane::read_request", mlog::no_span, "Reading", mlog::field("tag", "T"), mlog::field("n", i));
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_DisabledEvent);

void BM_FileEvent(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("mv_bench_" + std::to_string(::getpid()));
  mlog::FileOutputOptions o;
  o.log_dir = dir.string();
  o.host = "h";
  o.instance = "I";
  mlog::LoggerCore core(filter(), rt::SystemClock::instance(), [](std::string_view) {});
  core.set_file(mlog::FileLogger::open(o, mlog::Level::Info, 7));
  Installed inst(core);
  mlog::Span span = MV_INFO_SPAN("Morvane::block_manager", mlog::no_span, "BlockManager");
  int i = 0;
  for (auto _ : state) {
    MV_INFO("Morvane::block_manager", span, "Reading", mlog::field("tag", "Program:Main.Tag"), mlog::field("n", ++i));
  }
  const std::string name = core.file()->current_file_name();
  core.set_file(nullptr);  // drains and flushes
  std::ifstream in(dir / name);
  std::int64_t lines = -3;  // header
  for (std::string l; std::getline(in, l);) ++lines;
  state.counters["written_ratio"] = static_cast<double>(lines) / static_cast<double>(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_FileEvent);

void BM_SubscriptionEvent(benchmark::State& state) {
  mlog::LoggerCore core(filter(), rt::SystemClock::instance(), [](std::string_view) {});
  auto [tx, rx] = rt::unbounded_channel<mlog::LogEvent>();
  core.add_subscription({1, mlog::Level::Info, nullptr, *mlog::compile_filter("BlockManager"), tx});
  Installed inst(core);
  mlog::Span span = MV_INFO_SPAN("Morvane::block_manager", mlog::no_span, "BlockManager");
  int i = 0;
  for (auto _ : state) {
    MV_INFO("Morvane::block_manager", span, "Reading", mlog::field("tag", "Program:Main.Tag"), mlog::field("n", ++i));
    if ((i & 4095) == 0)
      while (rx.try_recv()) {
      }
  }
  core.drop_subscriptions();
}
BENCHMARK(BM_SubscriptionEvent);

}  // namespace

BENCHMARK_MAIN();
