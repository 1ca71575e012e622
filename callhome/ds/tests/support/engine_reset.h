// The engine put back to its state before start-up, between tests and
// benchmark runs: never in the shipped library.
#pragma once

namespace wob::ds {

// Frees every record the engine holds, drains and destroys its queues and
// puts every value back to the state before start-up.
void reset_engine();
// Frees what both command queues hold and destroys them.
void command_queues_destroy();

}  // namespace wob::ds
