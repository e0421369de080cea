#pragma once
// A console reporter that also remembers each run's bytes per second, so that a
// benchmark program can print the ratios of its runs at the end.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kbo::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end() && run.iterations > 0) rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace kbo::bench
