// The state-word protocol that lets exactly one process initialise a shared
// segment while every other opener waits for it. The safe open and the
// error-code map use it with their own state values, sleep and bound.
#pragma once

#include <cstdint>
#include <optional>

namespace qel::shm {

struct StateValues {
    uint32_t fresh;                  // as created: nobody has claimed it
    uint32_t busy;                   // claimed, being initialised
    uint32_t ready;                  // initialised
    std::optional<uint32_t> failed;  // initialisation gave up, if the format has it
};

struct WaitPolicy {
    uint32_t sleep_ms;   // between two looks at a busy word
    uint32_t max_waits;  // sleeps before giving up; 0 gives up at the first busy look
    // A caller that may initialise claims a fresh word and takes over from a
    // dead initialiser; any other caller only waits.
    bool may_initialise;
};

enum class StateOutcome {
    kReady,       // someone finished it: use it as it is
    kInitialise,  // this caller owns the initialisation now
    kTakenOver,   // as kInitialise, but a dead initialiser may have left debris
    kFailed,      // its initialiser reported failure
    kTimedOut,    // still busy after the bound
    kCorrupt,     // the word holds none of the known values
};

// Looks at *state until it is settled. owner, when given, is the word in which
// the initialiser records its pid: a busy word whose owner is gone is claimed by
// a compare-and-swap of the owner word, so that only one waiter takes over.
StateOutcome acquire_state(volatile uint32_t *state, volatile uint32_t *owner,
                           const StateValues &values, const WaitPolicy &wait);

// Ends an initialisation: clears the owner word (when given) and then stores
// value, so that nobody who sees the new state misses what was written before,
// and nobody takes over a segment whose initialiser finished.
void settle_state(volatile uint32_t *state, volatile uint32_t *owner, uint32_t value);

uint32_t load_state(const volatile uint32_t *state);

// True when pid names no process any more (never for 0 or the caller's own
// pid): what the pid words of shared segments are checked with.
bool process_gone(uint32_t pid) noexcept;

}  // namespace qel::shm
