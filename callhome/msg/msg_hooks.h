// The two things a message reads from the process besides its notify info:
// the wall clock and the id counter. Tests replace them; not exported.
#pragma once

#include <cstdint>
#include <ctime>

extern "C" {

// Reads the wall clock into t; 0 on success.
typedef int (*ch_msg_clock_fn)(struct timespec *t);

// Replaces the clock (null: the real-time clock again).
void ch_msg_set_clock(ch_msg_clock_fn fn);
// Sets the value the next id carries.
void ch_msg_set_id_counter(uint32_t next);

int ch_msg_now(struct timespec *t);

// "%c%X:%s:%08X": letter, counter, serial, low 32 bits of the seconds now;
// a new string (free it) or null when the clock cannot be read or without
// memory.
char *generate_xml_id(char letter, const char *serial);
}
