// Whether some thread holds the database lock, by trylock: the doubles call
// it to record that a hook ran inside the lock. In a test where only the
// calling thread takes the lock, true means the caller holds it.
#pragma once

namespace wob::doubles {

bool database_lock_held();

}  // namespace wob::doubles
