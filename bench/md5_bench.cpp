// Times the library beside its peers in one process: OpenSSL's libcrypto for
// MD5 and libsodium for hex decoding. After the usual table it prints, for
// each pair, the peer's median time divided by the library's (above 1 means
// the library is faster).
//
// Suggested run (alternates the benchmarks so that both see the same noise):
//   md5_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
#include <sodium.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "md5.h"
#include "openssl_peer.h"

namespace {

std::string random_text(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string text(size, '\0');
    for (char& c : text)
        c = static_cast<char>(generator());
    return text;
}

std::string hex_of(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Long messages: 1 MiB per update into one running context.
const std::size_t long_size = 1 << 20;

void long_library(benchmark::State& state)
{
    const std::string data = random_text(long_size, 1);
    MD5 context;
    for (auto _ : state)
        context.update(data.data(), static_cast<MD5::size_type>(data.size()));
    benchmark::DoNotOptimize(context.finalize().hexdigest());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(long_size));
}

void long_openssl(benchmark::State& state)
{
    const std::string data = random_text(long_size, 1);
    OpenSslStream context;
    for (auto _ : state)
        context.update(data.data(), data.size());
    context.finish();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(long_size));
}

// Short messages: text in, 32 hex characters out, in one call.
void short_library(benchmark::State& state)
{
    const std::string text = random_text(static_cast<std::size_t>(state.range(0)), 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(md5(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void short_openssl(benchmark::State& state)
{
    const std::string text = random_text(static_cast<std::size_t>(state.range(0)), 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(openssl_md5_text(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Hex decoding: a 16-byte key and 1 MiB of bytes from 2 MiB of text.
void hex_library(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::string text = hex_of(random_text(size, 3));
    std::vector<unsigned char> out(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(hex2bin(out.data(), static_cast<unsigned int>(size), text.c_str()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void hex_sodium(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::string text = hex_of(random_text(size, 3));
    std::vector<unsigned char> out(size);
    for (auto _ : state) {
        std::size_t decoded = 0;
        benchmark::DoNotOptimize(sodium_hex2bin(out.data(), out.size(), text.c_str(), text.size(),
                                                nullptr, &decoded, nullptr));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(long_library)->Name("long_1MiB/library");
BENCHMARK(long_openssl)->Name("long_1MiB/openssl");
BENCHMARK(short_library)->Name("short_md5/library")->Arg(16)->Arg(32)->Arg(55);
BENCHMARK(short_openssl)->Name("short_md5/openssl")->Arg(16)->Arg(32)->Arg(55);
BENCHMARK(hex_library)->Name("hex2bin/library")->Arg(16)->Arg(1 << 20);
BENCHMARK(hex_sodium)->Name("hex2bin/libsodium")->Arg(16)->Arg(1 << 20);

// Collects the median (or, without repetitions, the single) time of every
// benchmark, to print the library-to-peer ratios at the end. Benchmarks are
// named "case/implementation[/argument]".
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && !(run.run_type == Run::RT_Iteration && run.repetitions <= 1))
                continue;
            const std::string name = run.run_name.str();
            const auto first = name.find('/');
            const auto second = name.find('/', first + 1);
            const std::string implementation = name.substr(first + 1, second - first - 1);
            const std::string variant =
                name.substr(0, first) + (second == std::string::npos ? "" : name.substr(second));
            times_[variant][implementation] = run.GetAdjustedRealTime();
        }
    }

    void PrintRatios() const
    {
        std::printf("\n%-28s %-12s %s\n", "case", "peer", "peer time / library time");
        for (const auto& variant : times_) {
            const auto library = variant.second.find("library");
            if (library == variant.second.end())
                continue;
            for (const auto& peer : variant.second)
                if (peer.first != "library")
                    std::printf("%-28s %-12s %.3f\n", variant.first.c_str(), peer.first.c_str(),
                                peer.second / library->second);
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> times_;
};

} // namespace

int main(int argc, char** argv)
{
    if (sodium_init() < 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
