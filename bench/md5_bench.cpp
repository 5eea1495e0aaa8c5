// Times the library beside its peers in one process: OpenSSL's libcrypto for
// MD5 and libsodium for hex decoding. After the usual table it prints, for
// each pair, the peer's median time divided by the library's (above 1 means
// the library is faster).
//
// Suggested run (alternates the benchmarks so that both see the same noise):
//   md5_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
// With --cpu_time, the ratios come from each benchmark's CPU time instead of
// its wall-clock time: on a machine shared with other work, preemption
// stretches the wall clock of whichever side it happens to hit.
#include <sodium.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lanes.h"
#include "md5.h"
#include "median_times.h"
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

// Many messages at once, set against OpenSSL hashing the same messages one
// after another. The library runs at the widest lane width the CPU has and
// at each narrower one; the implementation's name says which.
// A B C … A B C …, or A A … B B …; or, for one piece a message, the
// longest first.
enum class listing { by_round, by_message, longest_first };
struct many_case {
    std::string name;
    std::size_t messages;
    std::size_t pieces_per_message;
    std::size_t piece_size;   // the largest, with random_lengths
    listing order;
    bool random_lengths;      // 1 to piece_size bytes, one piece a message
    std::size_t granule;      // lengths rounded up to a multiple of this
};

std::vector<many_case> many_cases()
{
    std::vector<many_case> cases;
    // The scaling of one size of message with the number of messages, in
    // cache (1 to 128 × 64 KiB; bench/plot_scaling.py draws it) and beyond.
    for (std::size_t n : {1, 2, 4, 8, 16, 32, 48, 64, 80, 96, 112, 128})
        cases.push_back({"many_" + std::to_string(n) + "x64KiB", n, 1, 64 << 10, listing::by_round, false, 1});
    cases.push_back({"many_64x1MiB", 64, 1, 1 << 20, listing::by_round, false, 1});
    // The same pieces listed two ways.
    cases.push_back({"many_64x8x16KiB_by_round", 64, 8, 16 << 10, listing::by_round, false, 1});
    cases.push_back({"many_64x8x16KiB_by_message", 64, 8, 16 << 10, listing::by_message, false, 1});
    // Equal and mixed lengths of about the same total.
    cases.push_back({"many_1024x2KiB", 1024, 1, 2 << 10, listing::by_round, false, 1});
    cases.push_back({"many_1024x1to4096B", 1024, 1, 4096, listing::by_round, true, 1});
    // The same with a quarter of the messages, 512 KiB in all, which the
    // second-level cache holds where the 2 MiB above outgrow it (Zen 5's
    // 1 MiB): the mixed lengths' rounds of a block or two there wait on no
    // memory, and what they lose is their instructions alone.
    cases.push_back({"many_256x2KiB", 256, 1, 2 << 10, listing::by_round, false, 1});
    cases.push_back({"many_256x1to4096B", 256, 1, 4096, listing::by_round, true, 1});
    // The same mixed lengths listed longest first, which the lanes then end
    // in bunches: what is left of the gap to equal lengths is the cost of
    // the lengths themselves (a round per lane that ends, and the last,
    // narrower rounds); what this closes is the cost of lanes ending apart.
    cases.push_back({"many_1024x1to4096B_longest_first", 1024, 1, 4096, listing::longest_first, true, 1});
    cases.push_back({"many_256x1to4096B_longest_first", 256, 1, 4096, listing::longest_first, true, 1});
    // What the mixed lengths cost, apart: short rounds alone (whole blocks of
    // mixed lengths), and bytes left waiting in the contexts alone (a length
    // that is not a multiple of 64, all equal).
    cases.push_back({"many_1024x64to4096B_whole_blocks", 1024, 1, 4096, listing::by_round, true, 64});
    cases.push_back({"many_1024x2049B", 1024, 1, 2049, listing::by_round, false, 1});
    return cases;
}

// Where each piece of a case lies in its data: (message, offset, length).
struct piece_at {
    std::size_t message, offset, length;
};

std::vector<piece_at> layout(const many_case& shape, std::size_t& total)
{
    std::vector<piece_at> pieces;
    std::mt19937 generator(11);
    total = 0;
    const std::size_t rounds = shape.pieces_per_message, messages = shape.messages;
    for (std::size_t k = 0; k < rounds * messages; ++k) {
        const std::size_t message = shape.order == listing::by_message ? k / rounds : k % messages;
        std::size_t length = shape.random_lengths ? 1 + generator() % shape.piece_size : shape.piece_size;
        length = (length + shape.granule - 1) / shape.granule * shape.granule;
        pieces.push_back({message, total, length});
        total += length;
    }
    if (shape.order == listing::longest_first)
        std::stable_sort(pieces.begin(), pieces.end(),
                         [](const piece_at& a, const piece_at& b) { return a.length > b.length; });
    return pieces;
}

void many_library(benchmark::State& state, many_case shape, md5_detail::lane_width width)
{
    md5_detail::cap_lane_width(width);
    std::size_t total;
    const std::vector<piece_at> where = layout(shape, total);
    const std::string data = random_text(total, 4);
    std::vector<MD5> contexts(shape.messages);
    std::vector<MD5::Piece> pieces;
    for (const piece_at& at : where)
        pieces.push_back({&contexts[at.message], reinterpret_cast<const unsigned char*>(data.data()) + at.offset,
                          static_cast<MD5::size_type>(at.length)});
    for (auto _ : state) {
        MD5::update_many(pieces.data(), static_cast<unsigned>(pieces.size()));
        benchmark::ClobberMemory();
    }
    md5_detail::cap_lane_width(md5_detail::lane_width::widest);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
}

void many_openssl(benchmark::State& state, many_case shape)
{
    std::size_t total;
    const std::vector<piece_at> where = layout(shape, total);
    const std::string data = random_text(total, 4);
    std::vector<OpenSslStream> contexts(shape.messages);
    for (auto _ : state)
        for (const piece_at& at : where)
            contexts[at.message].update(data.data() + at.offset, at.length);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
}

// Tiny pieces: a million of 0 to 4 bytes for 500 contexts in random order,
// through update_many and through the loop of update calls it stands for.
// Few pieces complete a block, so this is what the scheduler costs per piece.
const std::size_t tiny_count = 1000000, tiny_contexts = 500;

struct tiny_pieces {
    std::string data = random_text(tiny_count * 4, 7);
    std::vector<MD5> contexts = std::vector<MD5>(tiny_contexts);
    std::vector<MD5::Piece> pieces;

    tiny_pieces()
    {
        std::mt19937 generator(13);
        std::size_t offset = 0;
        for (std::size_t i = 0; i < tiny_count; ++i) {
            const std::size_t length = generator() % 5;
            pieces.push_back({&contexts[generator() % tiny_contexts],
                              reinterpret_cast<const unsigned char*>(data.data()) + offset,
                              static_cast<MD5::size_type>(length)});
            offset += length;
        }
    }
};

void tiny_library(benchmark::State& state, md5_detail::lane_width width)
{
    md5_detail::cap_lane_width(width);
    tiny_pieces tiny;
    for (auto _ : state) {
        MD5::update_many(tiny.pieces.data(), static_cast<unsigned>(tiny.pieces.size()));
        benchmark::ClobberMemory();
    }
    md5_detail::cap_lane_width(md5_detail::lane_width::widest);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tiny_count));
}

void tiny_update_loop(benchmark::State& state)
{
    tiny_pieces tiny;
    for (auto _ : state) {
        for (const MD5::Piece& piece : tiny.pieces)
            piece.context->update(piece.input, piece.length);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tiny_count));
}

// 1,024 messages of 40 bytes to raw digests: update each, finalize all at once.
const std::size_t small_count = 1024, small_size = 40;

// The contexts of that case, and the caller's own part of it: init and
// update each.
struct small_messages {
    std::string data = random_text(small_count * small_size, 5);
    std::vector<MD5> contexts = std::vector<MD5>(small_count);
    std::vector<MD5*> pointers;

    small_messages()
    {
        for (MD5& context : contexts)
            pointers.push_back(&context);
    }

    void open()
    {
        for (std::size_t i = 0; i < small_count; ++i) {
            contexts[i].init();
            contexts[i].update(data.data() + i * small_size, small_size);
        }
    }

    void finalize_all() { MD5::finalize_many(pointers.data(), static_cast<unsigned>(pointers.size())); }
};

void small_library(benchmark::State& state, md5_detail::lane_width width)
{
    md5_detail::cap_lane_width(width);
    small_messages messages;
    std::vector<unsigned char> digests(16 * small_count);
    for (auto _ : state) {
        messages.open();
        messages.finalize_all();
        for (std::size_t i = 0; i < small_count; ++i)
            std::memcpy(&digests[16 * i], messages.contexts[i].bytes(), 16);
        benchmark::ClobberMemory();
    }
    md5_detail::cap_lane_width(md5_detail::lane_width::widest);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(small_count));
}

// finalize_many alone in the case above: how much of it is the library's
// and how much the caller's own init and update.
void small_finalize_only(benchmark::State& state, md5_detail::lane_width width)
{
    md5_detail::cap_lane_width(width);
    small_messages messages;
    for (auto _ : state) {
        state.PauseTiming();
        messages.open();
        state.ResumeTiming();
        messages.finalize_all();
        benchmark::ClobberMemory();
    }
    md5_detail::cap_lane_width(md5_detail::lane_width::widest);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(small_count));
}

// The caller's own part of that case alone: init and update each.
void small_caller_only(benchmark::State& state)
{
    small_messages messages;
    for (auto _ : state) {
        messages.open();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(small_count));
}

void small_openssl(benchmark::State& state)
{
    const std::string data = random_text(small_count * small_size, 5);
    std::vector<unsigned char> digests(16 * small_count);
    for (auto _ : state) {
        for (std::size_t i = 0; i < small_count; ++i)
            openssl_md5_raw(data.data() + i * small_size, small_size, &digests[16 * i]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(small_count));
}

// One kernel on its own: 3,072 lane-blocks an iteration (each engine runs as
// many blocks as that takes with all its lanes: 3,072 is a multiple of every
// engine's lanes), so that OpenSSL's time for 3,072 blocks divided by an
// engine's is its speed per lane. The lanes' data
// lie `stride` bytes apart: a block more than their length, or exactly
// their length, as equal buffers often do, which puts all their lines into
// one cache set at a time.
const std::size_t kernel_lane_blocks = 3072;

void kernel_library(benchmark::State& state, md5_detail::lane_engine engine, std::size_t lane_bytes, bool aliased)
{
    const std::size_t blocks = kernel_lane_blocks / engine.lanes, stride = lane_bytes + (aliased ? 0 : 64);
    const std::string data = random_text(stride * engine.lanes, 6);
    md5_detail::lane_batch batch{};
    for (auto _ : state) {
        for (std::size_t done = 0; done < blocks; done += lane_bytes / 64) {
            for (unsigned i = 0; i < engine.lanes; ++i) {
                batch.first[i] = reinterpret_cast<const unsigned char*>(data.data()) + stride * i;
                batch.data[i] = batch.first[i] + 64;
            }
            engine.compress(batch, std::min(lane_bytes / 64, blocks - done));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kernel_lane_blocks));
}

void kernel_openssl(benchmark::State& state)
{
    const std::string data = random_text(64 * kernel_lane_blocks, 6);
    OpenSslStream context;
    for (auto _ : state)
        context.update(data.data(), data.size());
    context.finish();
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kernel_lane_blocks));
}

// The widths this build holds and this CPU runs, widest first, the portable
// one left out: capped at a width the build left out, the library runs the
// next narrower set, which the list names once.
std::vector<md5_detail::lane_width> widths_to_time()
{
    using md5_detail::lane_width;
    std::vector<lane_width> widths;
    for (unsigned w = static_cast<unsigned>(lane_width::widest); w > static_cast<unsigned>(lane_width::portable); --w) {
        md5_detail::cap_lane_width(lane_width(w));
        if (md5_detail::lane_width_in_use() == lane_width(w))
            widths.push_back(lane_width(w));
    }
    md5_detail::cap_lane_width(lane_width::widest);
    return widths;
}

// Every engine this CPU runs, and no other: a build holds kernels for sets
// the CPU may lack.
void register_kernels()
{
    md5_detail::cap_lane_width(md5_detail::lane_width::widest);
    const md5_detail::lane_engines engines = md5_detail::engines_for(md5_detail::lane_width_in_use());
    // 1 KiB a lane keeps every kernel's data in the first-level cache; 16 KiB
    // puts it in the second. 64 bytes a lane is one block a call, as short
    // messages run.
    const struct {
        const char* name;
        std::size_t lane_bytes;
        bool aliased;
    } layouts[] = {{"kernel_64B", 64, false},
                   {"kernel_1KiB", 1 << 10, false},
                   {"kernel_16KiB", 16 << 10, false},
                   {"kernel_16KiB_aliased", 16 << 10, true}};
    for (const auto& layout : layouts) {
        const std::string name = layout.name;
        for (unsigned e = 0; e < engines.count; ++e) {
            const md5_detail::lane_engine& engine = engines.first[e];
            benchmark::RegisterBenchmark((name + "/library-" + md5_detail::lane_width_name(engine.set) + "x" +
                                          std::to_string(engine.lanes))
                                             .c_str(),
                                         kernel_library, engine, layout.lane_bytes, layout.aliased);
        }
        benchmark::RegisterBenchmark((name + "/openssl").c_str(), kernel_openssl);
    }
}

void register_many()
{
    const std::vector<md5_detail::lane_width> widths = widths_to_time();
    for (const many_case& shape : many_cases()) {
        for (md5_detail::lane_width width : widths)
            benchmark::RegisterBenchmark(
                (std::string(shape.name) + "/library-" + md5_detail::lane_width_name(width)).c_str(),
                many_library, shape, width)->UseRealTime();
        benchmark::RegisterBenchmark((std::string(shape.name) + "/openssl").c_str(), many_openssl, shape)
            ->UseRealTime();
    }
    for (md5_detail::lane_width width : widths)
        benchmark::RegisterBenchmark(
            (std::string("many_1024x40B/library-") + md5_detail::lane_width_name(width)).c_str(),
            small_library, width)->UseRealTime();
    benchmark::RegisterBenchmark("many_1024x40B/openssl", small_openssl)->UseRealTime();
    for (md5_detail::lane_width width : widths)
        benchmark::RegisterBenchmark(
            (std::string("many_1024x40B_finalize_only/library-") + md5_detail::lane_width_name(width)).c_str(),
            small_finalize_only, width)->UseRealTime();
    benchmark::RegisterBenchmark("many_1024x40B_caller_only/library", small_caller_only)->UseRealTime();
    for (md5_detail::lane_width width : widths)
        benchmark::RegisterBenchmark(
            (std::string("many_1M_tiny_pieces/library-") + md5_detail::lane_width_name(width)).c_str(),
            tiny_library, width)->UseRealTime();
    benchmark::RegisterBenchmark("many_1M_tiny_pieces/update_loop", tiny_update_loop)->UseRealTime();
}

BENCHMARK(long_library)->Name("long_1MiB/library");
BENCHMARK(long_openssl)->Name("long_1MiB/openssl");
BENCHMARK(short_library)->Name("short_md5/library")->Arg(16)->Arg(32)->Arg(55);
BENCHMARK(short_openssl)->Name("short_md5/openssl")->Arg(16)->Arg(32)->Arg(55);
BENCHMARK(hex_library)->Name("hex2bin/library")->Arg(16)->Arg(1 << 20);
BENCHMARK(hex_sodium)->Name("hex2bin/libsodium")->Arg(16)->Arg(1 << 20);

// The library-to-peer ratios of every case that both ran.
void print_ratios(const MedianTimes& medians)
{
    std::printf("\n%-28s %-12s %s\n", "case", "peer", "peer time / library time");
    for (const auto& shape : medians.times()) {
        for (const auto& library : shape.second) {
            if (library.first.compare(0, 7, "library") != 0)
                continue;
            for (const auto& peer : shape.second)
                if (peer.first.compare(0, 7, "library") != 0)
                    std::printf("%-28s %-12s %.3f%s\n", shape.first.c_str(), peer.first.c_str(),
                                peer.second / library.second,
                                library.first == "library" ? "" : ("  (" + library.first + ")").c_str());
        }
    }
}

// Peer time over library time for each library width that ran the case
// beside OpenSSL.
std::map<std::string, double> against_openssl(const MedianTimes& medians, const std::string& shape)
{
    std::map<std::string, double> ratios;
    const auto found = medians.times().find(shape);
    if (found == medians.times().end() || found->second.count("openssl") == 0)
        return ratios;
    for (const auto& library : found->second)
        if (library.first.compare(0, 7, "library") == 0)
            ratios[library.first] = found->second.at("openssl") / library.second;
    return ratios;
}

// The scheduler's shape: each N x 64 KiB figure over the best at fewer
// messages (OpenSSL's serial time grows with N, so the figures compare as
// throughputs), and mixed lengths over equal ones of about the same total.
void print_scheduler_shape(const MedianTimes& medians)
{
    std::map<unsigned, std::map<std::string, double>> by_count;
    // Cases timed by the wall clock carry "/real_time" in their names.
    const std::string prefix = "many_", suffix = "x64KiB/real_time";
    for (const auto& shape : medians.times()) {
        const std::string& name = shape.first;
        if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            by_count[static_cast<unsigned>(std::stoul(name.substr(prefix.size())))] =
                against_openssl(medians, name);
    }
    std::map<std::string, double> best;
    for (const auto& count : by_count)
        for (const auto& width : count.second) {
            const auto before = best.find(width.first);
            if (before != best.end())
                std::printf("%-28s %-16s %.2f of the best at fewer messages\n",
                            ("many_" + std::to_string(count.first) + "x64KiB").c_str(), width.first.c_str(),
                            width.second / before->second);
            if (before == best.end() || width.second > before->second)
                best[width.first] = width.second;
        }
    for (const char* messages : {"1024", "256"})
        for (const char* listed : {"", "_longest_first"}) {
            const std::string mixed_name = std::string("many_") + messages + "x1to4096B" + listed,
                              equal_name = std::string("many_") + messages + "x2KiB";
            const std::map<std::string, double> mixed = against_openssl(medians, mixed_name + "/real_time"),
                                                equal = against_openssl(medians, equal_name + "/real_time");
            for (const auto& width : mixed)
                if (equal.count(width.first) != 0)
                    std::printf("%-28s %-16s %.2f of equal lengths (%s)\n", mixed_name.c_str(),
                                width.first.c_str(), width.second / equal.at(width.first), equal_name.c_str());
        }
}

} // namespace

int main(int argc, char** argv)
{
    if (sodium_init() < 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    char** const kept_end = std::remove_if(argv + 1, argv + argc,
                                           [](const char* argument) { return std::strcmp(argument, "--cpu_time") == 0; });
    const MedianTimes::Clock clock = kept_end == argv + argc ? MedianTimes::Clock::real : MedianTimes::Clock::cpu;
    argc = static_cast<int>(kept_end - argv);
    register_many();
    register_kernels();
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    MedianTimes medians(clock);
    benchmark::RunSpecifiedBenchmarks(&medians);
    print_ratios(medians);
    std::printf("\n");
    print_scheduler_shape(medians);
    benchmark::Shutdown();
    return 0;
}
