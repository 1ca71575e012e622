// Test double of the platform's store of the configuration document (the
// three ch_pf_ config-file names), kept in memory: saves are recorded in
// order, one may be held on a latch, and a result may be forced. Tests only.
#pragma once

#include <string>
#include <vector>

namespace wob::doubles {

// Forgets the stored document and the saves; nothing held, saves succeed.
void store_reset();
// The document the last finished save left ("" before any).
std::string stored_document();
// Saves begun so far, and those still in progress.
int saves_begun();
int saves_in_progress();
// The next save waits in the store, its document taken, until released.
void hold_next_save();
void release_held_save();
// What the saves answer (0 stored; else nothing is kept).
void set_store_result(int rc);

}  // namespace wob::doubles
