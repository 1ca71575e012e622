// A network service for tests and benchmarks of the asynchronous layer and
// the clients' job queues, with a scriptable provider.
//
// Clients bind with a dispatch manager (their completions and events then
// run there as jobs) or without one (called back on the reporting thread).
// Each operation goes to the provider's asynchronous handler, when one is
// set, on the caller's thread; otherwise its synchronous handler runs on the
// sync worker and the service provides its result. The provider provides
// with provide() from any thread. The service counts what it records.
//
// One service per process (its hooks are plain functions); start the
// asynchronous layer before the first operation.
#pragma once

#include <qel/qel_async.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace qel::nettest {

// Job kinds of the test service beside the completion (kind 0).
inline constexpr qel_client_job_kind kEventJob = 1;
// Opcode of the test service's operations (no service uses it).
inline constexpr uint32_t kTestOpcode = 901;

// Called for an event job: (value, user).
using EventCallback = void (*)(uint64_t value, void *user);

// What the service recorded through its hooks.
struct Counts {
    std::atomic<uint32_t> no_client{0};
    std::atomic<uint32_t> mutex_failed{0};
    std::atomic<uint32_t> dispatching{0};
    std::atomic<uint32_t> dropped{0};
    std::atomic<uint32_t> drain_no_client{0};
    std::atomic<uint32_t> unknown_job{0};
    std::atomic<uint32_t> drained{0};  // jobs taken by unbind drains
    std::atomic<uint32_t> already_provided{0};
    std::atomic<uint32_t> async_ended{0};
    std::atomic<uint32_t> submit_failed{0};
    std::atomic<uint32_t> events_dropped{0};  // event jobs freed unrun
};

class TestService {
public:
    static TestService &instance();

    // A client served on qdm (0: none); its handle, 0 on failure.
    uint32_t bind(qel_dm_handle qdm);
    // Ends the client's binding: its operations end (a waiter wakes), its
    // queued jobs are dropped. 0, or 0xa0000002 for an unknown client.
    // Without end_ops the binding just goes, as a service that forgot its
    // operations would let it.
    cerrno unbind(uint32_t client, bool end_ops = true);

    // Starts an operation of the client.
    cerrno op_async(uint32_t client, const qel_async_req *req, qel_async_handle *handle);
    // The provider provides status for op_id (between guard and yield).
    cerrno provide(uint32_t op_id, uint32_t status);
    // Fetches an operation's result: its op status into *status.
    cerrno get_result(const qel_async_handle *handle, uint32_t *status);

    // Reports an event to the client (kind 1; kind is for tests of unknown
    // kinds).
    cerrno report_event(uint32_t client, uint64_t value, EventCallback cb, void *user,
                        qel_client_job_kind kind = kEventJob);

    // The provider's handlers: with async set, each operation is handed to
    // it (op id) on the caller's thread and its result is what the handler
    // returns; else sync gives the status on the sync worker.
    void set_async(std::function<cerrno(uint32_t op_id)> handler);
    void set_sync(std::function<uint32_t(uint32_t op_id)> handler);

    Counts &counts() { return counts_; }
    const qel_client_service &hooks() const;

private:
    TestService() = default;
    friend struct ServiceHooks;

    using AsyncHandler = std::function<cerrno(uint32_t)>;
    using SyncHandler = std::function<uint32_t(uint32_t)>;
    std::shared_ptr<const AsyncHandler> async_handler();
    std::shared_ptr<const SyncHandler> sync_handler();

    std::mutex mu_;  // guards the handlers; each call runs on a snapshot
    std::shared_ptr<const AsyncHandler> async_;
    std::shared_ptr<const SyncHandler> sync_;
    Counts counts_;
};

}  // namespace qel::nettest
