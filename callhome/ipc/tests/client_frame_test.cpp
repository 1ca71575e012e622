// The client frame: one start, requests refused until it has succeeded,
// hand-built requests (missing and short blobs, bad counts, unknown codes)
// and the event server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "client_api_fixture.h"
#include <wob/ch_em.h>

#include "em/lock.h"
#include "handler.h"

namespace wob::test {
namespace {

using doubles::last_service_call;
using doubles::service_calls;

// Limit starts at -5 and reply at a non-null address because the two refusals differ: a typed read
// leaves its output alone, while a raw request sets reply to null. The made-up reply address is
// never dereferenced.
TEST(ClientFrame, RequestsBeforeStartReachNothing) {
    EXPECT_IN_CHILD({
        int32_t limit = -5;
        EXPECT_EQ(ch_lib_get_rate_limit(&limit), 1u);
        EXPECT_EQ(limit, -5);
        ch_event e{};
        EXPECT_EQ(ch_lib_event_publish(&e), 1u);
        ch_ipc_obj req{};
        req.req_code = 1011;
        ch_ipc_data_pak *reply = reinterpret_cast<ch_ipc_data_pak *>(&req);
        EXPECT_EQ(ch_lib_cli_request(&req, &reply), 1u);
        EXPECT_EQ(reply, nullptr);
        EXPECT_TRUE(service_calls().empty());
    });
}

// Setting the double's result to 0 before the second call means a real retry would return 0.
// Getting 7 again with a start count of 1 shows that the first result is kept, and requests stay
// refused after it.
TEST(ClientFrame, FailedStartKeepsRefusingAndIsNotRetried) {
    EXPECT_IN_CHILD({
        doubles::set_start_result(7);
        EXPECT_EQ(ch_lib_start(), 7u);
        doubles::set_start_result(0);
        EXPECT_EQ(ch_lib_start(), 7u);
        EXPECT_EQ(doubles::start_count(), 1);
        int32_t limit = -5;
        EXPECT_EQ(ch_lib_get_rate_limit(&limit), 1u);
        EXPECT_EQ(limit, -5);
    });
}

// All eight callers must see 0, whether they ran the start, arrived during it or came after it.
// Reading the limit as 20 then shows that requests are answered once the shared start has
// finished.
TEST(ClientFrame, ConcurrentStartsStartOnceAndShareTheResult) {
    EXPECT_IN_CHILD({
        std::vector<std::thread> threads;
        std::atomic<int> zero{0};
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                if (ch_lib_start() == 0) ++zero;
            });
        for (auto &t : threads) t.join();
        EXPECT_EQ(zero.load(), 8);
        EXPECT_EQ(doubles::start_count(), 1);
        int32_t limit = 0;
        EXPECT_EQ(ch_lib_get_rate_limit(&limit), 0u);
        EXPECT_EQ(limit, 20);
    });
}

// While the first start runs, requests answer 1 and a second start waits
// for the first one's result.
TEST(ClientFrame, RequestsDuringTheStartAnswerOne) {
    EXPECT_IN_CHILD({
        std::atomic<bool> in_start{false}, release{false};
        doubles::set_start_hook([&] {
            // Setting in_start tells the main thread that the start is now inside the hook, which
            // then holds it there until release is set. Both flags are captured by reference, so
            // the threads must be joined before they leave scope.
            in_start = true;
            while (!release) std::this_thread::yield();
        });
        std::thread first([] { EXPECT_EQ(ch_lib_start(), 0u); });
        while (!in_start) std::this_thread::yield();
        int32_t limit = -5;
        EXPECT_EQ(ch_lib_get_rate_limit(&limit), 1u);
        EXPECT_EQ(limit, -5);
        std::atomic<bool> second_done{false};
        std::thread second([&] {
            EXPECT_EQ(ch_lib_start(), 0u);
            // Set after ch_lib_start has returned, so it stays false for as long as the hook holds
            // the first start.
            second_done = true;
        });
        EXPECT_FALSE(second_done.load());
        release = true;
        first.join();
        second.join();
        EXPECT_TRUE(second_done.load());
        EXPECT_EQ(doubles::start_count(), 1);
        EXPECT_EQ(ch_lib_get_rate_limit(&limit), 0u);
    });
}

// A request whose blob is missing or shorter than its record is answered
// 26 and its operation is not called.
TEST(ClientFrame, MissingOrShortBlobsAnswerInvalidParameter) {
    struct Case {
        int32_t code;
        int32_t size;
    };
    // Each code is paired with the byte size its blob must reach, so 1012 is tried with 71 bytes
    // and 3205 with 399. Code 3204 is absent because its size depends on a count, which the next
    // test covers.
    const Case cases[] = {{1012, 72},  {1212, 72},  {2010, 456}, {2212, 456}, {1016, 112},
                          {2011, 112}, {3203, 144}, {3205, 400}, {4006, 352}};
    in_started_service([&] {
        // Larger than the biggest size in the table (456), so each length tried describes memory
        // that exists.
        static char bytes[4096];
        for (const Case &c : cases)
            for (int32_t len : {-1, 0, c.size - 1}) {
                ch_ipc_obj req{};
                req.req_code = c.code;
                // A profile that exists, so the profile codes cannot fail on the name and the 26
                // must come from the blob.
                req.strs[0] = "ZarvoDUV-1";
                // A length of -1 means no blob at all: data and len keep their zero values. A
                // length of 0 still passes a real pointer, so the two cases differ.
                if (len >= 0) {
                    req.blobs[0].data = bytes;
                    req.blobs[0].len = len;
                }
                doubles::clear_service_calls();
                ch_ipc_data_pak *reply = nullptr;
                // The call itself succeeds, and the refusal travels in the reply's result_code.
                // The caller owns that reply and frees it.
                ASSERT_EQ(ch_lib_cli_request(&req, &reply), 0u);
                EXPECT_EQ(reply->obj.result_code, 26) << c.code << " len " << len;
                EXPECT_TRUE(service_calls().empty()) << c.code << ": " << last_service_call();
                std::free(reply);
            }
    });
}

TEST(ClientFrame, PromptListCountsAreChecked) {
    in_started_service([] {
        static ds_prompt_value_t two[2];
        struct Case {
            int64_t count;
            const void *data;
            int32_t len;
            int rc;
        };
        // The two huge counts would slip through in 32 bits: 1 << 40 is cut to 0, which looks like
        // an empty list, and 0x40000000 x 400 is 100 x 2^32, whose low 32 bits are also 0. The
        // last row shows that a blob of exactly 2 x 400 bytes is enough.
        const Case cases[] = {
            {-1, two, 800, 26},                 // negative count
            {2, two, 799, 26},                  // blob shorter than 2 records
            {2, nullptr, 0, 26},                // no blob
            {int64_t{1} << 40, two, 800, 26},   // count beyond 32 bits
            {int64_t{0x40000000}, two, 800, 26},  // count x 400 beyond the blob, in 64 bits
            {0, nullptr, 0, 0},                 // nothing to set
            {2, two, 800, 0},
        };
        for (const Case &c : cases) {
            ch_ipc_obj req{};
            req.req_code = 3204;
            req.ints[0] = c.count;
            req.strs[0] = "7";
            req.blobs[0].data = c.data;
            req.blobs[0].len = c.len;
            ch_ipc_data_pak *reply = nullptr;
            ASSERT_EQ(ch_lib_cli_request(&req, &reply), 0u);
            EXPECT_EQ(reply->obj.result_code, c.rc) << c.count << " " << c.len;
            std::free(reply);
        }
    });
}

// Unlike a bad blob, an unknown code gives return value 1 and a null reply, so there is nothing to
// free. The list takes gaps inside the code ranges (1015, 1017, 4005) as well as values outside
// them; 1000 belongs to the event server.
TEST(ClientFrame, UnknownCodesGiveNoReply) {
    in_started_service([] {
        for (int32_t code : {0, 999, 1000, 1015, 1017, 2012, 4005, 5000, -1}) {
            ch_ipc_obj req{};
            req.req_code = code;
            ch_ipc_data_pak *reply = nullptr;
            EXPECT_EQ(ch_lib_cli_request(&req, &reply), 1u) << code;
            EXPECT_EQ(reply, nullptr);
        }
        char kept[8] = "kept";
        EXPECT_EQ(ch_lib_get_str_by_code(5000, kept, 7), 1u);
        EXPECT_STREQ(kept, "kept");
        EXPECT_EQ(ch_lib_send_code(1000), 1u);
        EXPECT_TRUE(service_calls().empty());
    });
}

TEST(ClientFrame, EventServer) {
    in_started_service([] {
        ch_event e{};
        std::strcpy(e.type, "test");
        std::strcpy(e.subtype, "one");
        EXPECT_EQ(ch_lib_event_publish(&e), 0u);
        EXPECT_EQ(ch_lib_event_publish(&e), 0u);  // the record is the caller's again at once
        // With matching held, the type's dispatcher slot fills: 60.
        const ch_event_spec s = event_spec("test", "one");
        ASSERT_NE(ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "s"), 0u);
        // Holding this lock stops the matching of queued events, so published ones pile up until a
        // publish answers 60. The loop's bound of 1000 ends it even if that never happens.
        em_database_lock();
        uint32_t rc = 0;
        for (int i = 0; i < 1000 && rc == 0; ++i) rc = ch_lib_event_publish(&e);
        em_database_unlock();
        EXPECT_EQ(rc, 60u);
        ch_ipc_obj req{};
        req.req_code = 1000;
        ch_ipc_data_pak *reply = nullptr;
        ASSERT_EQ(ch_lib_event_request(&req, &reply), 0u);  // no event: refused
        EXPECT_EQ(reply->obj.result_code, 26);
        std::free(reply);
        // Code 1001 is a client request and unknown to the event server. Reply still holds the
        // address just freed, so finding null afterwards shows that the call itself cleared it.
        req.req_code = 1001;
        EXPECT_EQ(ch_lib_event_request(&req, &reply), 1u);
        EXPECT_EQ(reply, nullptr);
    });
}

TEST(ClientFrame, TextRepliesAreCutToTheLength) {
    in_started_service([] {
        const std::string mail(120, 'm');
        ASSERT_EQ(ch_lib_set_contact_email(mail.c_str()), 0u);
        char out[16];
        std::memset(out, 'x', sizeof out);
        // The length leaves out the terminator: 10 characters fill out[0] to out[9] and the zero
        // goes to out[10], so out[11] must still be the marker. A caller's buffer needs length + 1
        // bytes.
        EXPECT_EQ(ch_lib_get_str_by_code(1003, out, 10), 0u);
        EXPECT_EQ(std::string(out), std::string(10, 'm'));
        EXPECT_EQ(out[11], 'x');
    });
}

TEST(ClientFrame, TheTableHasOneRowPerCode) {
    const auto table = ch_ipc_cli_handler_table();
    EXPECT_EQ(table.size(), 109u);
    // Strictly rising codes prove both the order and the absence of duplicates. The loop starts at
    // 1 because each row is compared with the one before it.
    for (size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(table[i - 1].req_code, table[i].req_code);
    EXPECT_EQ(ch_ipc_init(), 0);
    EXPECT_EQ(ch_ipc_init_cli_server(), 0);
    EXPECT_EQ(ch_ipc_init_event_server(), 0);
}

}  // namespace
}  // namespace wob::test
