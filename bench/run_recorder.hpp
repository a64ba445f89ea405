// Shared by the benches: the console output as usual, plus what each
// benchmark measured, kept for the ratios a bench prints at the end against
// its reference. With --benchmark_repetitions the median replaces the
// single runs.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

struct RunFigures {
    double real_time = 0;  // per iteration, in the benchmark's time unit
    double cpu_time = 0;
    double bytes_per_second = 0;  // 0 when the benchmark counts no bytes
};

class RunRecorder : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal, so saved output stays plain text.
    RunRecorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            const std::string name = run.run_name.str();
            if (!median && medians_.contains(name)) continue;
            RunFigures& figures = figures_[name];
            figures.real_time = run.GetAdjustedRealTime();
            figures.cpu_time = run.GetAdjustedCPUTime();
            const auto rate = run.counters.find("bytes_per_second");
            figures.bytes_per_second = rate != run.counters.end() ? double(rate->second) : 0;
            if (median) medians_.insert(name);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The figures of benchmark `name` ("BM_X", also matching "BM_X/arg");
    // nullptr when it did not run.
    const RunFigures* find(std::string_view name) const {
        for (const auto& [run_name, figures] : figures_) {
            if (run_name.starts_with(name) &&
                (run_name.size() == name.size() || run_name[name.size()] == '/'))
                return &figures;
        }
        return nullptr;
    }

    // Bytes per second of `name`; 0 when it did not run or counts no bytes.
    double rate(std::string_view name) const {
        const RunFigures* figures = find(name);
        return figures != nullptr ? figures->bytes_per_second : 0;
    }

  private:
    std::map<std::string, RunFigures> figures_;
    std::set<std::string> medians_;
};

// Reads the command line and runs the selected benchmarks through
// `recorder`; false when an argument was not understood.
inline bool run_benchmarks(int& argc, char** argv, RunRecorder& recorder) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    return true;
}

// A bench's main: its benchmarks, then `print_ratios` over what they
// measured. 1 for arguments the library does not know, else 0.
template <typename PrintRatios>
int run_and_print_ratios(int argc, char** argv, PrintRatios print_ratios) {
    RunRecorder recorder;
    if (!run_benchmarks(argc, argv, recorder)) return 1;
    print_ratios(recorder);
    benchmark::Shutdown();
    return 0;
}

// Prints "label: A MB/s / B MB/s = ratio" for two benchmarks of the run, or
// that they were not measured.
inline void print_rate_ratio(const RunRecorder& recorder, const char* label, const char* a,
                             const char* b) {
    const double ra = recorder.rate(a), rb = recorder.rate(b);
    if (ra <= 0 || rb <= 0) {
        std::printf("%s: not measured\n", label);
        return;
    }
    std::printf("%s: %.0f MB/s / %.0f MB/s = %.2f\n", label, ra / 1e6, rb / 1e6, ra / rb);
}

}  // namespace velmora::bench
