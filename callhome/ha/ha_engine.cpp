/*
 * Keeps the engine table's pointer in one atomic; release on store and acquire on load let a
 * reader of the pointer also see the table's contents.
 */
#include "ha_engine.h"

#include <atomic>

namespace {

std::atomic<const ch_ha_engine *> g_engine{nullptr};

}  // namespace

void ch_ha_set_engine(const ch_ha_engine *engine) { g_engine.store(engine, std::memory_order_release); }

const ch_ha_engine *wob::ha::engine() { return g_engine.load(std::memory_order_acquire); }
