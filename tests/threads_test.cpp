// Several threads at once, each with its own contexts, plus concurrent md5()
// and output-operator calls: every result must match the oracle. Run under
// ThreadSanitizer this also shows that the library shares no written state
// but the lane width, which the first callers of update_many find together.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "md5.h"
#include "oracle.h"

namespace {

// Eight threads hash the same prefixes of one read-only buffer, and compare hexdigest(),
// operator<< and md5() with digests computed before any thread starts.
TEST(Threads, IndependentContextsAndConveniencesAgreeWithTheOracle)
{
    const unsigned thread_count = 8;
    const auto bytes = random_bytes(4096, 99);
    // Entry i belongs to length i * 61, which the threads recompute: 68 entries, from 0 to 4087
    // bytes.
    std::vector<std::string> expected;
    for (std::size_t length = 0; length <= bytes.size(); length += 61)
        expected.push_back(oracle_md5(bytes.data(), length));

    // One counter per thread, so the threads need no lock to count mismatches.
    std::vector<int> failures(thread_count, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < thread_count; ++t) {
        // t is copied because the loop goes on changing it; the rest is held by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    const std::size_t length = i * 61;
                    MD5 context;
                    // Each thread cuts at its own ninth of the length: for 61 bytes, thread 0
                    // splits at 6 and thread 7 at 54. Length 0 gives two empty updates.
                    const std::size_t split = (length * (t + 1)) / (thread_count + 1);
                    context.update(bytes.data(), static_cast<MD5::size_type>(split));
                    context.update(bytes.data() + split, static_cast<MD5::size_type>(length - split));
                    context.finalize();

                    std::ostringstream out;
                    out << context;
                    const std::string text(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
                    if (context.hexdigest() != expected[i] || out.str() != expected[i] ||
                        md5(text) != expected[i])
                        ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (unsigned t = 0; t < thread_count; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// The batch calls run in eight threads at once, each on its own 40 contexts; only the message
// bytes and expected digests are shared. At 100 bytes, a message is one full 64-byte block and 36
// bytes left for finalize_many.
TEST(Threads, ManyMessagesAtOnceFromEveryThread)
{
    const unsigned thread_count = 8;
    const auto bytes = random_bytes(40 * 100, 98);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 40; ++i)
        expected.push_back(oracle_md5(&bytes[100 * i], 100));

    std::vector<int> failures(thread_count, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Sized up front and not grown afterwards, since pieces and pointers keep the
                // addresses of its elements. Each round starts with new contexts.
                std::vector<MD5> contexts(expected.size());
                std::vector<MD5::Piece> pieces;
                std::vector<MD5*> pointers;
                for (std::size_t i = 0; i < contexts.size(); ++i) {
                    pieces.push_back({&contexts[i], &bytes[100 * i], 100});
                    pointers.push_back(&contexts[i]);
                }
                MD5::update_many(pieces.data(), static_cast<unsigned>(pieces.size()));
                MD5::finalize_many(pointers.data(), static_cast<unsigned>(pointers.size()));
                for (std::size_t i = 0; i < contexts.size(); ++i)
                    if (contexts[i].hexdigest() != expected[i])
                        ++failures[t];
            }
        });
    }
    // The counters are read only after every thread has ended.
    for (auto& thread : threads)
        thread.join();
    for (unsigned t = 0; t < thread_count; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace
