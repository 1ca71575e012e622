// Holds the reference a lookup took on a handle's record and drops it when
// the holder goes, so no exit path forgets it. Each service names its own
// (Retained<its record, its release>).
#pragma once

#include <cstdint>
#include <utility>

namespace qel {

template <class T, void (*Release)(uint32_t) noexcept>
class Retained {
public:
    Retained() noexcept = default;
    // Takes over the reference the caller holds on record (none when null).
    Retained(uint32_t handle, T *record) noexcept : handle_(handle), record_(record) {}
    ~Retained() { reset(); }
    Retained(const Retained &) = delete;
    Retained &operator=(const Retained &) = delete;
    Retained(Retained &&other) noexcept : handle_(other.handle_), record_(std::exchange(other.record_, nullptr)) {}
    Retained &operator=(Retained &&other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            record_ = std::exchange(other.record_, nullptr);
        }
        return *this;
    }

    T *get() const noexcept { return record_; }
    T *operator->() const noexcept { return record_; }
    explicit operator bool() const noexcept { return record_ != nullptr; }
    uint32_t handle() const noexcept { return handle_; }

    // Drops the reference now.
    void reset() noexcept {
        if (record_ != nullptr) {
            record_ = nullptr;
            Release(handle_);
        }
    }
    // The reference is gone some other way (a withdraw dropped it) or is
    // handed on: nothing to drop.
    T *release() noexcept { return std::exchange(record_, nullptr); }

private:
    uint32_t handle_ = 0;
    T *record_ = nullptr;
};

}  // namespace qel
