/*
 * Keeps one configuration document in memory behind a mutex, so that a test can watch and steer
 * saves. A save counts itself as begun and in progress, waits if a hold was armed, then keeps its
 * text or answers the forced result. The wait gives up the mutex, so the test can still read the
 * counts and release the save.
 */
#include "config_store.h"

#include <wob/ch_pf_config.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace wob::doubles {
namespace {

struct Store {
    std::mutex mu;
    std::condition_variable cv;
    std::string document;
    int begun = 0;
    int in_progress = 0;
    bool hold_next = false;
    bool held = false;
    int rc = 0;
};

// Never deleted, so a thread still saving at process exit finds a live mutex.
Store &store() {
    static Store *s = new Store;
    return *s;
}

}  // namespace

void store_reset() {
    Store &s = store();
    std::lock_guard g(s.mu);
    s.document.clear();
    s.begun = s.in_progress = 0;
    s.hold_next = s.held = false;
    s.rc = 0;
}

std::string stored_document() {
    std::lock_guard g(store().mu);
    return store().document;
}

int saves_begun() {
    std::lock_guard g(store().mu);
    return store().begun;
}

int saves_in_progress() {
    std::lock_guard g(store().mu);
    return store().in_progress;
}

void hold_next_save() {
    std::lock_guard g(store().mu);
    store().hold_next = true;
}

void release_held_save() {
    Store &s = store();
    {
        std::lock_guard g(s.mu);
        s.held = false;
    }
    s.cv.notify_all();
}

void set_store_result(int rc) {
    std::lock_guard g(store().mu);
    store().rc = rc;
}

}  // namespace wob::doubles

int ch_pf_save_config_rc(const char *text) {
    using wob::doubles::store;
    if (text == nullptr) return 26;
    const std::string document = text;
    std::unique_lock g(store().mu);
    ++store().begun;
    ++store().in_progress;
    if (store().hold_next) {
        // Disarmed at once: a later save passes the held one, whose text then replaces it on
        // release.
        store().hold_next = false;
        store().held = true;
        store().cv.notify_all();
        store().cv.wait(g, [] { return !store().held; });
    }
    --store().in_progress;
    // Read after the wait, so a result set during the hold applies to the held save.
    if (store().rc != 0) return store().rc;
    store().document = document;
    return 0;
}

void ch_pf_save_config(const char *text) { ch_pf_save_config_rc(text); }

void ch_pf_load_config(char **text) {
    using wob::doubles::store;
    std::lock_guard g(store().mu);
    // With nothing stored *text stays as it was; otherwise the caller frees the copy.
    if (text != nullptr && !store().document.empty()) *text = strdup(store().document.c_str());
}
