// Console reporter that also keeps each benchmark's rate (iterations per
// second of real time), so that a program can print ratios between the
// benchmarks of one run. With --benchmark_repetitions=N each benchmark's best
// repetition counts: on a shared machine the others' load only slows a run
// down, so the best of several is the figure least bent by it.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.real_accumulated_time <= 0) continue;
      keepBest(rates_, r.benchmark_name(), static_cast<double>(r.iterations) / r.real_accumulated_time);
      if (r.cpu_accumulated_time > 0)
        keepBest(cpuRates_, r.benchmark_name(), static_cast<double>(r.iterations) / r.cpu_accumulated_time);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Runs the benchmarks the command line selects (all by default) through
  // this reporter.
  void run(int* argc, char** argv) {
    benchmark::Initialize(argc, argv);
    benchmark::RunSpecifiedBenchmarks(this);
    benchmark::Shutdown();
  }

  // The rate of the first benchmark whose name holds part; 0 when none ran.
  double rateOf(const std::string& part) const { return find(rates_, part); }
  // The same per second of this process's processor time: the figure that
  // holds for work done in this process when the machine is shared and loaded.
  double cpuRateOf(const std::string& part) const { return find(cpuRates_, part); }

 private:
  static void keepBest(std::map<std::string, double>& rates, const std::string& name, double rate) {
    double& best = rates[name];
    if (rate > best) best = rate;
  }
  static double find(const std::map<std::string, double>& rates, const std::string& part) {
    for (const auto& [name, rate] : rates)
      if (name.find(part) != std::string::npos) return rate;
    return 0;
  }
  std::map<std::string, double> rates_, cpuRates_;
};
