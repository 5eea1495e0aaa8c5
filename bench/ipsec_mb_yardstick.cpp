// The library's AVX2 lanes beside Intel's multi-buffer library (ipsec-mb),
// whose AVX2 manager hashes many HMAC-MD5 jobs side by side: both on AVX2
// (the library is capped there where the CPU has more), on the same
// messages, each message hashed whole from a fresh context to its digest.
//
// An HMAC job costs what the MD5 of its message costs plus the outer hash,
// one block; the two key blocks are hashed once, before any job is timed,
// as ipsec-mb's callers do. So for a message of `size` bytes ipsec-mb
// compresses blocks(size) + 1 blocks where the library compresses
// blocks(size): the table at the end gives the plain time ratio and the
// ratio per compressed block, which takes that block off ipsec-mb's side.
//
// Suggested run (alternates the cases so that both sides see the same
// noise):
//   md5_bench_ipsec_mb --benchmark_repetitions=11 --benchmark_enable_random_interleaving=true
// Without this, the header defines MD5 (and other names) as a macro.
#define NO_COMPAT_IMB_API_053
#include <intel-ipsec-mb.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lanes.h"
#include "md5.h"
#include "median_times.h"

namespace {

struct yardstick_case {
    const char* name;
    std::size_t messages;
    std::size_t size;
};

// ipsec-mb's MD5 lanes take jobs under 64 KiB.
const yardstick_case cases[] = {
    {"16x63KiB", 16, 63 << 10},
    {"64x63KiB", 64, 63 << 10},
    {"2048x16KiB", 2048, 16 << 10},
};

// Blocks the MD5 of `size` bytes compresses: the message, 0x80 and the
// 8-byte bit count.
std::size_t md5_blocks(std::size_t size)
{
    return (size + 9 + 63) / 64;
}

// The messages one after another, each starting a block more than the one
// before it ends, so that they do not all share first-level cache sets.
struct messages {
    std::size_t count, size, stride;
    std::vector<unsigned char> data;

    explicit messages(const yardstick_case& shape)
        : count(shape.messages), size(shape.size), stride(shape.size + 64), data(count * stride)
    {
        std::mt19937 generator(7);
        for (unsigned char& byte : data)
            byte = static_cast<unsigned char>(generator());
    }

    const unsigned char* at(std::size_t i) const { return data.data() + i * stride; }
};

void library(benchmark::State& state, yardstick_case shape)
{
    md5_detail::cap_lane_width(md5_detail::lane_width::avx2);
    if (md5_detail::lane_width_in_use() != md5_detail::lane_width::avx2) {
        state.SkipWithError("the library cannot run AVX2 lanes here");
        return;
    }
    const messages input(shape);
    std::vector<MD5> contexts(input.count);
    std::vector<MD5*> pointers;
    std::vector<MD5::Piece> pieces;
    for (std::size_t i = 0; i < input.count; ++i) {
        pointers.push_back(&contexts[i]);
        pieces.push_back({&contexts[i], input.at(i), static_cast<MD5::size_type>(input.size)});
    }
    for (auto _ : state) {
        for (MD5& context : contexts)
            context.init();
        MD5::update_many(pieces.data(), static_cast<unsigned>(pieces.size()));
        MD5::finalize_many(pointers.data(), static_cast<unsigned>(pointers.size()));
        benchmark::DoNotOptimize(contexts.back().bytes());
    }
    md5_detail::cap_lane_width(md5_detail::lane_width::widest);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.count * input.size));
}

// Set where ipsec-mb fails a job, so that the run exits with an error.
bool jobs_failed = false;

struct free_manager {
    void operator()(IMB_MGR* manager) const { free_mb_mgr(manager); }
};

void ipsec_mb(benchmark::State& state, yardstick_case shape)
{
    const std::unique_ptr<IMB_MGR, free_manager> owner(alloc_mb_mgr(0));
    IMB_MGR* const manager = owner.get();
    if (manager == nullptr || (imb_get_feature_flags() & IMB_FEATURE_AVX2) == 0) {
        state.SkipWithError("no ipsec-mb AVX2 manager here");
        return;
    }
    init_mb_mgr_avx2(manager);
    const messages input(shape);
    // The key's two padded blocks, hashed once.
    alignas(16) unsigned char inner_key[16], outer_key[16];
    unsigned char padded[64];
    std::memset(padded, 0x36, sizeof padded);
    IMB_MD5_ONE_BLOCK(manager, padded, inner_key);
    std::memset(padded, 0x5c, sizeof padded);
    IMB_MD5_ONE_BLOCK(manager, padded, outer_key);
    std::vector<unsigned char> tags(12 * input.count);
    std::size_t failed = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < input.count; ++i) {
            IMB_JOB* job = IMB_GET_NEXT_JOB(manager);
            job->chain_order = IMB_ORDER_HASH_CIPHER;
            job->cipher_mode = IMB_CIPHER_NULL;
            job->cipher_direction = IMB_DIR_ENCRYPT;
            job->hash_alg = IMB_AUTH_MD5;
            job->src = input.at(i);
            job->hash_start_src_offset_in_bytes = 0;
            job->msg_len_to_hash_in_bytes = input.size;
            job->u.HMAC._hashed_auth_key_xor_ipad = inner_key;
            job->u.HMAC._hashed_auth_key_xor_opad = outer_key;
            job->auth_tag_output = &tags[12 * i];
            job->auth_tag_output_len_in_bytes = 12;
            job = IMB_SUBMIT_JOB(manager);
            for (; job != nullptr; job = IMB_GET_COMPLETED_JOB(manager))
                failed += job->status != IMB_STATUS_COMPLETED;
        }
        for (IMB_JOB* job = IMB_FLUSH_JOB(manager); job != nullptr; job = IMB_FLUSH_JOB(manager))
            failed += job->status != IMB_STATUS_COMPLETED;
        benchmark::DoNotOptimize(tags.data());
    }
    if (failed != 0) {
        jobs_failed = true;
        state.SkipWithError("ipsec-mb failed jobs");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.count * input.size));
}

// Both sides run on one thread: their CPU times are compared, which other
// processes on a shared machine do not stretch as they do the wall clock.
void print_ratios(const MedianTimes& medians)
{
    std::printf("\n%-12s %-22s %s\n", "case", "ipsec-mb / library", "per compressed block");
    for (const yardstick_case& shape : cases) {
        const auto times = medians.times().find(shape.name);
        if (times == medians.times().end() || times->second.count("library-avx2") == 0 ||
            times->second.count("ipsec-mb-avx2") == 0)
            continue;
        const double ratio = times->second.at("ipsec-mb-avx2") / times->second.at("library-avx2");
        const double blocks = static_cast<double>(md5_blocks(shape.size));
        std::printf("%-12s %-22.3f %.3f\n", shape.name, ratio, ratio * blocks / (blocks + 1));
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (const yardstick_case& shape : cases) {
        benchmark::RegisterBenchmark((std::string(shape.name) + "/library-avx2").c_str(), library, shape);
        benchmark::RegisterBenchmark((std::string(shape.name) + "/ipsec-mb-avx2").c_str(), ipsec_mb, shape);
    }
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    MedianTimes medians(MedianTimes::Clock::cpu);
    benchmark::RunSpecifiedBenchmarks(&medians);
    print_ratios(medians);
    benchmark::Shutdown();
    return jobs_failed ? 1 : 0;
}
